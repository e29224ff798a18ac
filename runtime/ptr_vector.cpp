// ptr_vector.cpp - the pointer vector.
#include "runtime/ptr_vector.h"

#include <cstring>

#include "platform/platform.h"
#include "runtime/mem.h"

void PtrVectorInit(PTR_VECTOR* vector, void** storage, uint32_t size) {
    vector->items = storage;
    vector->count = 0;
    vector->capacity = size / PTR_VECTOR_SLOT;
}

uint32_t PtrVectorCount(const PTR_VECTOR* vector) {
    return vector->count;
}

uint32_t PtrVectorCapacity(const PTR_VECTOR* vector) {
    return vector->capacity;
}

void PtrVectorClear(PTR_VECTOR* vector) {
    vector->count = 0;
}

// Returns the slot's address rather than its item, so a caller can overwrite the slot in place;
// any index at or past count yields null.
void** PtrVectorAt(const PTR_VECTOR* vector, uint32_t index) {
    return index < vector->count ? &vector->items[index] : nullptr;
}

void PtrVectorInsert(PTR_VECTOR* vector, uint32_t index, void* item) {
    // The full check comes first, so a full vector refuses even an append.
    if (vector->count >= vector->capacity) {
        PlatformDebugBreak();  // a full vector: the caller must grow first
        return;
    }
    if (index < vector->count) {
        // The ranges overlap, so memmove is needed. Inserting at 1 with count 3 moves slots 1 and
        // 2 up to 2 and 3.
        memmove(&vector->items[index + 1], &vector->items[index],
                size_t(vector->count - index) * PTR_VECTOR_SLOT);
    }
    vector->items[index] = item;
    vector->count += 1;
}

void PtrVectorAppend(PTR_VECTOR* vector, void* item) {
    PtrVectorInsert(vector, vector->count, item);
}

void* PtrVectorRemove(PTR_VECTOR* vector, uint32_t index) {
    if (index >= vector->count) {
        PlatformDebugBreak();  // no such slot
        return nullptr;
    }
    void* item = vector->items[index];
    // Count drops first, so count - index is the number of slots behind the removed one. Removing
    // index 1 of 4 moves 2 slots.
    vector->count -= 1;
    if (index < vector->count) {
        memmove(&vector->items[index], &vector->items[index + 1],
                size_t(vector->count - index) * PTR_VECTOR_SLOT);
    }
    return item;
}

void* PtrVectorPop(PTR_VECTOR* vector) {
    // An empty vector returns null here without the debug break that PtrVectorRemove would give.
    if (vector->count == 0) return nullptr;
    return PtrVectorRemove(vector, vector->count - 1);
}

void PtrVectorMoveTo(PTR_VECTOR* vector, void** storage, uint32_t size) {
    vector->capacity = size / PTR_VECTOR_SLOT;
    // Items past the new capacity are dropped, not released.
    if (vector->count > vector->capacity) vector->count = vector->capacity;
    if (vector->count > 0) memcpy(storage, vector->items, size_t(vector->count) * PTR_VECTOR_SLOT);
    vector->items = storage;
}

bool PtrVectorGrow(PTR_VECTOR* vector, uint32_t capacity) {
    // The old pointer is saved because PtrVectorMoveTo replaces items.
    void** old = vector->items;
    if (capacity > 0xFFFFFFFFu / PTR_VECTOR_SLOT) return false;  // the byte size must not wrap
    uint32_t size = capacity * PTR_VECTOR_SLOT;
    void** storage = static_cast<void**>(MemAlloc(size));
    // A failed allocation returns before PtrVectorMoveTo, so the vector is unchanged.
    if (storage == nullptr) return false;
    PtrVectorMoveTo(vector, storage, size);
    if (old != nullptr) MemFreeAt(&old);
    return true;
}

void PtrVectorFree(PTR_VECTOR* vector) {
    vector->count = 0;
    vector->capacity = 0;
    if (vector->items != nullptr) MemFreeAt(&vector->items);
}
