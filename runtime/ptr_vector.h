// ptr_vector.h - a growable array of pointer slots with an explicit capacity.
// The vector owns its slot storage, never the items: clearing, shrinking or
// freeing it releases no item. Only PtrVectorGrow allocates; a failed grow
// returns false and leaves items, count and capacity untouched. A slot is as
// wide as a pointer, and sizes in bytes are counted in that width.
#pragma once

#include <cstdint>

struct PTR_VECTOR {
    void** items;  // storage from MemAlloc, or null
    uint32_t count;
    uint32_t capacity;
};

constexpr uint32_t PTR_VECTOR_SLOT = sizeof(void*);

// Adopts `storage` (null, or a block from MemAlloc) of `size` bytes, empty.
void PtrVectorInit(PTR_VECTOR* vector, void** storage, uint32_t size);
uint32_t PtrVectorCount(const PTR_VECTOR* vector);
uint32_t PtrVectorCapacity(const PTR_VECTOR* vector);
// Forgets the live slots; storage and capacity stay.
void PtrVectorClear(PTR_VECTOR* vector);
// The address of slot `index`, or null past the live slots.
void** PtrVectorAt(const PTR_VECTOR* vector, uint32_t index);
// Requires count < capacity and index <= count; the slots from `index` move up.
void PtrVectorInsert(PTR_VECTOR* vector, uint32_t index, void* item);
void PtrVectorAppend(PTR_VECTOR* vector, void* item);
// Requires index < count; returns the item, the slots behind it move down.
void* PtrVectorRemove(PTR_VECTOR* vector, uint32_t index);
// The last item, removed; null when empty.
void* PtrVectorPop(PTR_VECTOR* vector);
// Copies the live slots that fit into `storage` of `size` bytes and adopts it;
// the old storage stays the caller's.
void PtrVectorMoveTo(PTR_VECTOR* vector, void** storage, uint32_t size);
// Reallocates to exactly `capacity` slots (possibly fewer than count, which
// drops the rest without releasing them). False when no block can be had,
// including for 0 slots.
bool PtrVectorGrow(PTR_VECTOR* vector, uint32_t capacity);
// Releases the storage; the vector is empty with no storage and may be reused.
void PtrVectorFree(PTR_VECTOR* vector);
