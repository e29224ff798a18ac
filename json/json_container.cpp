// json_container.cpp - arrays and objects. Elements (and keys) are collected in
// pointer vectors, then copied into blocks of exactly the final count; the
// vectors never outlive the call.
#include <cstring>

#include "json/json_internal.h"
#include "runtime/mem.h"
#include "runtime/ptr_vector.h"

// The slots a collection holds in the parser's own stack frame.
constexpr uint32_t JSON_VECTOR_FIRST = 16;

// What a container collects (its elements, or its keys or values): a pointer
// vector whose first JSON_VECTOR_FIRST slots lie in the parser's frame, so
// that most containers take no block for it at all. A bigger one moves to a
// block from MemAlloc that then doubles as it fills: a container of n elements
// moves fewer than 2n slots in all, and time stays linear in n. Used in place
// only: the vector points into the record.
struct JSON_COLLECTION {
    PTR_VECTOR vector;
    void* first[JSON_VECTOR_FIRST];
};

static void JsonCollectionInit(JSON_COLLECTION* collection) {
    PtrVectorInit(&collection->vector, collection->first, sizeof collection->first);
}

// A full collection made bigger (see JsonCollectionRoom); out of line, as
// few containers get here.
__attribute__((noinline)) static bool JsonCollectionGrow(JSON_COLLECTION* collection) {
    PTR_VECTOR* vector = &collection->vector;
    uint32_t capacity = PtrVectorCapacity(vector);
    uint64_t next = uint64_t(capacity) * 2;
    if (next > 0xFFFFFFFFu / PTR_VECTOR_SLOT) next = 0xFFFFFFFFu / PTR_VECTOR_SLOT;
    if (next <= capacity) return false;
    if (vector->items != collection->first) return PtrVectorGrow(vector, uint32_t(next));
    // Off the stack: the vector adopts a block, and the frame's slots are not released.
    uint32_t size = uint32_t(next) * PTR_VECTOR_SLOT;
    void** storage = static_cast<void**>(MemAlloc(size));
    if (storage == nullptr) return false;
    PtrVectorMoveTo(vector, storage, size);
    return true;
}

// Makes room for one more slot. False when the capacity cannot grow within 32
// bits or no block can be had; the collection is then as it was.
static inline bool JsonCollectionRoom(JSON_COLLECTION* collection) {
    if (collection->vector.count < collection->vector.capacity) return true;
    return JsonCollectionGrow(collection);
}

// Appends to a collection that JsonCollectionRoom made room in. The slot is
// written here, not through PtrVectorAppend, which would test the room again
// for every element.
static inline void JsonCollectionAdd(JSON_COLLECTION* collection, void* item) {
    collection->vector.items[collection->vector.count++] = item;
}

// Releases the collection's block, if it has one; the items stay the caller's.
static void JsonCollectionFree(JSON_COLLECTION* collection) {
    if (collection->vector.items == collection->first) {
        PtrVectorInit(&collection->vector, nullptr, 0);
        return;
    }
    PtrVectorFree(&collection->vector);
}

// Releases every collected element, last first, and the collection's block.
static void JsonDropElements(JSON_COLLECTION* elements) {
    for (;;) {
        JSON_VALUE* element = static_cast<JSON_VALUE*>(PtrVectorPop(&elements->vector));
        if (element == nullptr) break;
        JsonFree(&element);
    }
    JsonCollectionFree(elements);
}

// The finished array record, with its items (exactly `count` pointers) in the
// same block right behind it: one allocation and one release per array.
JSON_RESULT JsonFinishArray(const PTR_VECTOR* elements, JSON_ARRAY** array) {
    uint32_t count = PtrVectorCount(elements);
    uint64_t size = sizeof(JSON_ARRAY) + uint64_t(count) * sizeof(JSON_VALUE*);
    if (size > 0xFFFFFFFF) return JSON_ERROR_INSUFFICIENT_MEMORY;  // the allocators take 32-bit sizes
    JSON_ARRAY* record = static_cast<JSON_ARRAY*>(MemAlloc(uint32_t(size)));
    if (record == nullptr) return JSON_ERROR_INSUFFICIENT_MEMORY;
    record->count = count;
    record->items = nullptr;
    if (count > 0) {
        record->items = reinterpret_cast<JSON_VALUE**>(record + 1);
        memcpy(record->items, elements->items, size_t(count) * sizeof(JSON_VALUE*));
    }
    *array = record;
    return JSON_ERROR_SUCCESS;
}

JSON_RESULT JsonParseArray(const char16_t* text, const char16_t** end, JSON_ARRAY** array, uint32_t levels) {
    const char16_t* bracket = JsonSkipWhitespace(text);
    if (*bracket != u'[') {
        *end = bracket;
        return JSON_ERROR_ARRAY_BEGIN_EXPECTED;
    }
    if (levels == 0) {  // deeper would only risk the stack
        *end = bracket;
        return JSON_ERROR_INSUFFICIENT_MEMORY;
    }
    JSON_COLLECTION elements;
    JsonCollectionInit(&elements);

    const char16_t* first = JsonSkipWhitespace(bracket + 1);
    const char16_t* at = first;
    JSON_VALUE* element = nullptr;
    JSON_RESULT result = JsonParseValue(first, &at, &element, levels - 1);
    if (result < 0) {
        if (*first == u']') {
            *end = JsonSkipWhitespace(first + 1);
            result = JsonFinishArray(&elements.vector, array);
        } else {
            *end = at;
        }
        JsonCollectionFree(&elements);
        return result;
    }
    // [1 2], the count passing 32 bits: both stop the loop with a code.
    // (Each element reaches the vector or is released before the next.)
    for (;;) {
        if (!JsonCollectionRoom(&elements)) {
            JsonFree(&element);
            *end = at;
            result = JSON_ERROR_INSUFFICIENT_MEMORY;
            break;
        }
        JsonCollectionAdd(&elements, element);
        element = nullptr;
        const char16_t* token = JsonSkipWhitespace(at);
        if (*token == u',') {
            result = JsonParseValue(JsonSkipWhitespace(token + 1), &at, &element, levels - 1);
            if (result < 0) {
                *end = at;
                break;
            }
            continue;
        }
        if (*token == u']') {
            *end = JsonSkipWhitespace(token + 1);
            result = JsonFinishArray(&elements.vector, array);
            if (result < 0) break;
            JsonCollectionFree(&elements);
            return result;
        }
        *end = token;
        result = JSON_ERROR_ARRAY_TOKEN_EXPECTED;
        break;
    }
    JsonDropElements(&elements);
    return result;
}

// Releases every collected value, last first, then every key, last first, and
// the blocks of both collections.
static void JsonDropMembers(JSON_COLLECTION* keys, JSON_COLLECTION* values) {
    JsonDropElements(values);
    for (;;) {
        char16_t* key = static_cast<char16_t*>(PtrVectorPop(&keys->vector));
        if (key == nullptr) break;
        JsonStringFree(&key);
    }
    JsonCollectionFree(keys);
}

// The finished object record, with its keys and then its values (exactly
// `count` pointers each) in the same block right behind it.
JSON_RESULT JsonFinishObject(const PTR_VECTOR* keys, const PTR_VECTOR* values, JSON_OBJECT** object) {
    uint32_t count = PtrVectorCount(keys);
    uint64_t size = sizeof(JSON_OBJECT) + uint64_t(count) * (sizeof(char16_t*) + sizeof(JSON_VALUE*));
    if (size > 0xFFFFFFFF) return JSON_ERROR_INSUFFICIENT_MEMORY;  // the allocators take 32-bit sizes
    JSON_OBJECT* record = static_cast<JSON_OBJECT*>(MemAlloc(uint32_t(size)));
    if (record == nullptr) return JSON_ERROR_INSUFFICIENT_MEMORY;
    record->count = count;
    record->keys = nullptr;
    record->values = nullptr;
    if (count > 0) {
        record->keys = reinterpret_cast<char16_t**>(record + 1);
        record->values = reinterpret_cast<JSON_VALUE**>(record->keys + count);
        memcpy(record->keys, keys->items, size_t(count) * sizeof(char16_t*));
        memcpy(record->values, values->items, size_t(count) * sizeof(JSON_VALUE*));
    }
    *object = record;
    return JSON_ERROR_SUCCESS;
}

JSON_RESULT JsonParseObject(const char16_t* text, const char16_t** end, JSON_OBJECT** object,
                            uint32_t levels) {
    const char16_t* brace = JsonSkipWhitespace(text);
    if (*brace != u'{') {
        *end = brace;
        return JSON_ERROR_OBJECT_BEGIN_EXPECTED;
    }
    if (levels == 0) {  // deeper would only risk the stack
        *end = brace;
        return JSON_ERROR_INSUFFICIENT_MEMORY;
    }
    JSON_COLLECTION keys;
    JSON_COLLECTION values;
    JsonCollectionInit(&keys);
    JsonCollectionInit(&values);

    const char16_t* first = JsonSkipWhitespace(brace + 1);
    const char16_t* at = first;
    char16_t* key = nullptr;
    JSON_RESULT result = JsonParseString(first, &at, &key);
    if (result < 0) {
        if (*first == u'}') {
            *end = JsonSkipWhitespace(first + 1);
            result = JsonFinishObject(&keys.vector, &values.vector, object);
        } else {
            *end = at;
        }
        JsonCollectionFree(&values);
        JsonCollectionFree(&keys);
        return result;
    }
    for (;;) {
        const char16_t* colon = JsonSkipWhitespace(at);
        if (*colon != u':') {
            JsonStringFree(&key);
            *end = colon;
            result = JSON_ERROR_OBJECT_COLON_EXPECTED;
            break;
        }
        JSON_VALUE* value = nullptr;
        result = JsonParseValue(JsonSkipWhitespace(colon + 1), &at, &value, levels - 1);
        if (result < 0) {
            JsonStringFree(&key);
            *end = at;
            break;
        }
        // Keys and values always have the same count, so they grow together.
        if (!JsonCollectionRoom(&keys) || !JsonCollectionRoom(&values)) {
            JsonFree(&value);
            JsonStringFree(&key);
            *end = at;
            result = JSON_ERROR_INSUFFICIENT_MEMORY;
            break;
        }
        JsonCollectionAdd(&keys, key);
        JsonCollectionAdd(&values, value);
        key = nullptr;
        const char16_t* token = JsonSkipWhitespace(at);
        if (*token == u',') {
            result = JsonParseString(JsonSkipWhitespace(token + 1), &at, &key);
            if (result < 0) {
                *end = at;
                break;
            }
            continue;
        }
        if (*token == u'}') {
            *end = JsonSkipWhitespace(token + 1);
            result = JsonFinishObject(&keys.vector, &values.vector, object);
            if (result < 0) break;
            JsonCollectionFree(&values);
            JsonCollectionFree(&keys);
            return result;
        }
        *end = token;
        result = JSON_ERROR_OBJECT_TOKEN_EXPECTED;
        break;
    }
    JsonDropMembers(&keys, &values);
    return result;
}
