// json_container.cpp - arrays and objects. Elements (and keys) are collected,
// records by value, then copied into the container's one block of exactly the
// final count; the collections never outlive the call.
#include <cstring>

#include "json/json_internal.h"
#include "runtime/mem.h"

// The records a collection holds in the parser's own stack frame.
constexpr uint32_t JSON_COLLECTION_FIRST = 16;

// What a container collects: its elements (or its values) as records by
// value, and for an object its keys, the first JSON_COLLECTION_FIRST of each
// in the parser's frame, so that most containers take no block for them. A
// bigger one moves to a block from MemAlloc that then doubles as it fills: a
// container of n elements moves fewer than 2n records in all, and time stays
// linear in n. Used in place only: `records` and `keys` may point into it.
struct JSON_COLLECTION {
    JSON_VALUE* records;
    char16_t** keys;  // null for an array
    uint32_t count;
    uint32_t capacity;
    JSON_VALUE firstRecords[JSON_COLLECTION_FIRST];
};

// An array's collection: no keys.
static void JsonCollectionInit(JSON_COLLECTION* collection) {
    collection->records = collection->firstRecords;
    collection->keys = nullptr;
    collection->count = 0;
    collection->capacity = JSON_COLLECTION_FIRST;
}

// Bytes of one collected element (its record, and its key when `keyed`).
static inline uint32_t JsonCollectionSlot(bool keyed) {
    return uint32_t(sizeof(JSON_VALUE) + (keyed ? sizeof(char16_t*) : 0));
}

// A full collection made bigger (see JsonCollectionRoom): one block holds the
// records, then the keys. Out of line, as few containers get here.
__attribute__((noinline)) static bool JsonCollectionGrow(JSON_COLLECTION* collection) {
    bool keyed = collection->keys != nullptr;
    uint32_t slot = JsonCollectionSlot(keyed);
    uint32_t capacity = collection->capacity;
    uint64_t next = uint64_t(capacity) * 2;
    if (next > 0xFFFFFFFFu / slot) next = 0xFFFFFFFFu / slot;
    if (next <= capacity) return false;
    char* block = static_cast<char*>(MemAlloc(uint32_t(next) * slot));
    if (block == nullptr) return false;
    JSON_VALUE* records = reinterpret_cast<JSON_VALUE*>(block);
    memcpy(records, collection->records, size_t(collection->count) * sizeof(JSON_VALUE));
    char16_t** keys = nullptr;
    if (keyed) {
        keys = reinterpret_cast<char16_t**>(records + next);
        memcpy(keys, collection->keys, size_t(collection->count) * sizeof(char16_t*));
    }
    // The frame's records are not released; a block is, its keys with it.
    if (collection->records != collection->firstRecords) MemFreeAt(&collection->records);
    collection->records = records;
    collection->keys = keys;
    collection->capacity = uint32_t(next);
    return true;
}

// Makes room for one more element. False when the capacity cannot grow within
// 32 bits or no block can be had; the collection is then as it was.
static inline bool JsonCollectionRoom(JSON_COLLECTION* collection) {
    if (collection->count < collection->capacity) return true;
    return JsonCollectionGrow(collection);
}

// Releases the collection's block, if it has one; the items stay the caller's.
static void JsonCollectionFree(JSON_COLLECTION* collection) {
    if (collection->records != collection->firstRecords) MemFreeAt(&collection->records);
    collection->records = nullptr;
    collection->keys = nullptr;
    collection->count = 0;
    collection->capacity = 0;
}

// Releases what every collected record owns, last first, each key after its
// value, and the collection's block.
static void JsonDropElements(JSON_COLLECTION* collection) {
    for (uint32_t i = collection->count; i-- > 0;) {
        JsonFreePayload(&collection->records[i]);
        if (collection->keys != nullptr) JsonStringFree(&collection->keys[i]);
    }
    JsonCollectionFree(collection);
}

// Copies `count` collected records to `records` and points `pointers` at
// them, but where a null or boolean record stands for a shared literal (the
// parser makes no other such record): the pointer is then the literal's. One
// loop, without a call to memcpy, which costs most containers (two or three
// elements) more than the copy.
static inline void JsonPlaceRecords(JSON_VALUE** pointers, JSON_VALUE* records, const JSON_VALUE* collected,
                                    uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        const JSON_VALUE* element = &collected[i];
        if (element->type > JSON_TYPE_BOOLEAN) {
            records[i] = *element;
            pointers[i] = &records[i];
        } else if (element->type == JSON_TYPE_NULL) {
            pointers[i] = const_cast<JSON_VALUE*>(&JSON_NULL_VALUE);
        } else {
            pointers[i] =
                const_cast<JSON_VALUE*>(element->boolean != 0 ? &JSON_TRUE_VALUE : &JSON_FALSE_VALUE);
        }
    }
}

// Where a container's value records lie in its block: behind its pointers,
// aligned for a record.
static inline JSON_VALUE* JsonRecordsBehind(void* pointersEnd) {
    uintptr_t at = reinterpret_cast<uintptr_t>(pointersEnd);
    return reinterpret_cast<JSON_VALUE*>((at + alignof(JSON_VALUE) - 1) &
                                         ~uintptr_t(alignof(JSON_VALUE) - 1));
}

// The size of a container's block: the record, `pointers` pointers, padding
// to a record's alignment and `count` records; above 32 bits when it would not
// fit the allocators' sizes.
static inline uint64_t JsonContainerSize(uint64_t head, uint64_t pointers, uint32_t count) {
    uint64_t records = head + pointers * sizeof(void*);
    records = (records + alignof(JSON_VALUE) - 1) & ~uint64_t(alignof(JSON_VALUE) - 1);
    return records + uint64_t(count) * sizeof(JSON_VALUE);
}

JSON_RESULT JsonFinishArray(const JSON_VALUE* elements, uint32_t count, JSON_ARRAY** array) {
    uint64_t size = JsonContainerSize(sizeof(JSON_ARRAY), count, count);
    if (size > 0xFFFFFFFF) return JSON_ERROR_INSUFFICIENT_MEMORY;  // the allocators take 32-bit sizes
    JSON_ARRAY* record = static_cast<JSON_ARRAY*>(MemAlloc(uint32_t(size)));
    if (record == nullptr) return JSON_ERROR_INSUFFICIENT_MEMORY;
    record->count = count;
    record->items = nullptr;
    if (count > 0) {
        record->items = reinterpret_cast<JSON_VALUE**>(record + 1);
        JsonPlaceRecords(record->items, JsonRecordsBehind(record->items + count), elements, count);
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
    JSON_VALUE element;
    JSON_RESULT result = JsonParseElement(first, &at, &element, levels - 1);
    if (result < 0) {
        if (*first == u']') {
            *end = JsonSkipWhitespace(first + 1);
            result = JsonFinishArray(elements.records, 0, array);
        } else {
            *end = at;
        }
        JsonCollectionFree(&elements);
        return result;
    }
    // [1 2], the count passing 32 bits: both stop the loop with a code.
    // (Each element reaches the collection or is released before the next.)
    for (;;) {
        if (!JsonCollectionRoom(&elements)) {
            JsonFreePayload(&element);
            *end = at;
            result = JSON_ERROR_INSUFFICIENT_MEMORY;
            break;
        }
        elements.records[elements.count++] = element;
        const char16_t* token = JsonSkipWhitespace(at);
        if (*token == u',') {
            result = JsonParseElement(JsonSkipWhitespace(token + 1), &at, &element, levels - 1);
            if (result < 0) {
                *end = at;
                break;
            }
            continue;
        }
        if (*token == u']') {
            *end = JsonSkipWhitespace(token + 1);
            result = JsonFinishArray(elements.records, elements.count, array);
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

JSON_RESULT JsonFinishObject(char16_t* const* keys, const JSON_VALUE* values, uint32_t count,
                             JSON_OBJECT** object) {
    uint64_t size = JsonContainerSize(sizeof(JSON_OBJECT), 2 * uint64_t(count), count);
    if (size > 0xFFFFFFFF) return JSON_ERROR_INSUFFICIENT_MEMORY;  // the allocators take 32-bit sizes
    JSON_OBJECT* record = static_cast<JSON_OBJECT*>(MemAlloc(uint32_t(size)));
    if (record == nullptr) return JSON_ERROR_INSUFFICIENT_MEMORY;
    record->count = count;
    record->keys = nullptr;
    record->values = nullptr;
    if (count > 0) {
        record->keys = reinterpret_cast<char16_t**>(record + 1);
        record->values = reinterpret_cast<JSON_VALUE**>(record->keys + count);
        memcpy(record->keys, keys, size_t(count) * sizeof(char16_t*));
        JsonPlaceRecords(record->values, JsonRecordsBehind(record->values + count), values, count);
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
    JSON_COLLECTION members;
    char16_t* firstKeys[JSON_COLLECTION_FIRST];
    JsonCollectionInit(&members);
    members.keys = firstKeys;

    const char16_t* first = JsonSkipWhitespace(brace + 1);
    const char16_t* at = first;
    char16_t* key = nullptr;
    JSON_RESULT result = JsonParseString(first, &at, &key);
    if (result < 0) {
        if (*first == u'}') {
            *end = JsonSkipWhitespace(first + 1);
            result = JsonFinishObject(members.keys, members.records, 0, object);
        } else {
            *end = at;
        }
        JsonCollectionFree(&members);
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
        JSON_VALUE value;
        result = JsonParseElement(JsonSkipWhitespace(colon + 1), &at, &value, levels - 1);
        if (result < 0) {
            JsonStringFree(&key);
            *end = at;
            break;
        }
        if (!JsonCollectionRoom(&members)) {
            JsonFreePayload(&value);
            JsonStringFree(&key);
            *end = at;
            result = JSON_ERROR_INSUFFICIENT_MEMORY;
            break;
        }
        members.keys[members.count] = key;
        members.records[members.count++] = value;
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
            result = JsonFinishObject(members.keys, members.records, members.count, object);
            if (result < 0) break;
            JsonCollectionFree(&members);
            return result;
        }
        *end = token;
        result = JSON_ERROR_OBJECT_TOKEN_EXPECTED;
        break;
    }
    JsonDropElements(&members);
    return result;
}
