// json_value.cpp - value records, the shared literals and their release.
#include <cstring>

#include "json/json_internal.h"
#include "runtime/mem.h"

const JSON_VALUE JSON_NULL_VALUE = {JSON_TYPE_NULL, {0.0}};
const JSON_VALUE JSON_TRUE_VALUE = {JSON_TYPE_BOOLEAN, {.boolean = 1}};
const JSON_VALUE JSON_FALSE_VALUE = {JSON_TYPE_BOOLEAN, {0.0}};

JSON_RESULT JsonMakeNull(JSON_VALUE** value) {
    *value = const_cast<JSON_VALUE*>(&JSON_NULL_VALUE);  // borrowed, never written
    return JSON_ERROR_SUCCESS;
}

JSON_RESULT JsonMakeBoolean(uint8_t flag, JSON_VALUE** value) {
    *value = const_cast<JSON_VALUE*>(flag != 0 ? &JSON_TRUE_VALUE : &JSON_FALSE_VALUE);
    return JSON_ERROR_SUCCESS;
}

JSON_RESULT JsonAllocValue(JSON_VALUE** value) {
    JSON_VALUE* record = static_cast<JSON_VALUE*>(MemAlloc(sizeof(JSON_VALUE)));
    if (record == nullptr) return JSON_ERROR_INSUFFICIENT_MEMORY;
    record->type = JSON_TYPE_NULL;
    *value = record;
    return JSON_ERROR_SUCCESS;
}

// A string block is the length word, the units and a NUL unit; the string
// pointer points at the units, so it reads as an ordinary wide string too.
constexpr uint32_t JSON_STRING_PREFIX = sizeof(uint32_t);

bool JsonStringAlloc(uint32_t length, char16_t** string) {
    if (length > (0xFFFFFFFFu - JSON_STRING_PREFIX) / 2 - 1) return false;  // the size must not wrap
    char* block = static_cast<char*>(MemAlloc(JSON_STRING_PREFIX + (length + 1) * 2));
    if (block == nullptr) return false;
    memcpy(block, &length, sizeof length);
    *string = reinterpret_cast<char16_t*>(block + JSON_STRING_PREFIX);
    return true;
}

void JsonStringFree(char16_t** string) {
    if (*string == nullptr) return;
    char* block = reinterpret_cast<char*>(*string) - JSON_STRING_PREFIX;
    *string = nullptr;
    MemFreeAt(&block);
}

uint32_t JsonStringLength(const char16_t* string) {
    uint32_t length;
    memcpy(&length, reinterpret_cast<const char*>(string) - JSON_STRING_PREFIX, sizeof length);
    return length;
}

// Whether a record of this type may own a block: a test made in line, so
// that the elements that own nothing (numbers, literals) cost no call.
static inline bool JsonOwnsPayload(JSON_TYPE type) {
    return type == JSON_TYPE_STRING || type == JSON_TYPE_ARRAY || type == JSON_TYPE_OBJECT;
}

void JsonFreePayload(JSON_VALUE* value) {
    switch (value->type) {
        case JSON_TYPE_STRING:
            JsonStringFree(&value->string);
            break;
        case JSON_TYPE_ARRAY: {
            // Each element's record lies in the array's block, or is a shared
            // literal, which owns nothing: only what the records own goes here.
            JSON_ARRAY* array = value->array;
            for (uint32_t i = 0; i < array->count; i++) {
                if (JsonOwnsPayload(array->items[i]->type)) JsonFreePayload(array->items[i]);
                array->items[i] = nullptr;
            }
            MemFreeAt(&value->array);  // the items and their records lie in the record's block
            break;
        }
        case JSON_TYPE_OBJECT: {
            JSON_OBJECT* object = value->object;
            for (uint32_t i = 0; i < object->count; i++) {
                // each member's value before its key
                if (JsonOwnsPayload(object->values[i]->type)) JsonFreePayload(object->values[i]);
                object->values[i] = nullptr;
                JsonStringFree(&object->keys[i]);
            }
            MemFreeAt(&value->object);  // the keys, values and records lie in the record's block
            break;
        }
        default:  // numbers, literals and unknown types own nothing we could name
            break;
    }
}

void JsonFree(JSON_VALUE** slot) {
    JSON_VALUE* value = *slot;
    *slot = nullptr;
    if (value == nullptr) return;
    if (value == &JSON_NULL_VALUE || value == &JSON_TRUE_VALUE || value == &JSON_FALSE_VALUE) return;
    JsonFreePayload(value);
    MemFreeAt(&value);
}
