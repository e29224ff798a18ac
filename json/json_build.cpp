// json_build.cpp - the serializer. JsonMeasure and JsonWrite are twins: the
// same cases in the same order, the same rule per piece; change both together.
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/json_internal.h"
#include "platform/platform.h"
#include "runtime/mem.h"

// Sums of counts are taken in 64 bits and folded back to 32 with the answers
// that are no count.
static uint32_t JsonMeasureFold(uint64_t count) {
    return count >= JSON_MEASURE_NOT_FINITE ? JSON_MEASURE_OVERFLOW : uint32_t(count);
}

static inline bool JsonIsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
static inline bool JsonIsLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

static const char16_t JSON_HEX_DIGITS[] = u"0123456789abcdef";

static inline char16_t* JsonWriteUnicodeEscape(char16_t* out, char16_t unit) {
    out[0] = u'\\';
    out[1] = u'u';
    out[2] = JSON_HEX_DIGITS[(unit >> 12) & 0xF];
    out[3] = JSON_HEX_DIGITS[(unit >> 8) & 0xF];
    out[4] = JSON_HEX_DIGITS[(unit >> 4) & 0xF];
    out[5] = JSON_HEX_DIGITS[unit & 0xF];
    return out + 6;
}

// Whether a unit stands for itself in the text: no control unit, quote,
// backslash, U+007F or surrogate, and nothing from U+0080 on when those are
// escaped.
static inline bool JsonIsPlainUnit(char16_t unit, bool escapeNonAscii) {
    return !(unit < 0x20 || unit == u'"' || unit == u'\\' || unit == 0x7F || (unit & 0xF800) == 0xD800 ||
             (escapeNonAscii && unit >= 0x80));
}

uint32_t JsonPlainRunUnits(const char16_t* string, uint32_t length, bool escapeNonAscii) {
    uint32_t run = 0;
    while (run < length && JsonIsPlainUnit(string[run], escapeNonAscii))
        run++;
    return run;
}

#if defined(__SSE2__)
// The byte mask (two bits a unit) of the units of a block that do not stand
// for themselves.
static inline uint32_t JsonPlainStops(__m128i units, bool escapeNonAscii) {
    const __m128i lastControl = _mm_set1_epi16(0x1F);
    const __m128i quote = _mm_set1_epi16(u'"');
    const __m128i backslash = _mm_set1_epi16(u'\\');
    const __m128i deleteUnit = _mm_set1_epi16(0x7F);
    const __m128i surrogateBits = _mm_set1_epi16(short(0xF800));
    const __m128i surrogate = _mm_set1_epi16(short(0xD800));
    const __m128i nonAscii = _mm_set1_epi16(escapeNonAscii ? short(0xFF80) : 0);
    const __m128i zero = _mm_setzero_si128();
    __m128i care =
        _mm_or_si128(_mm_cmpeq_epi16(_mm_subs_epu16(units, lastControl), zero),
                     _mm_or_si128(_mm_cmpeq_epi16(units, quote), _mm_cmpeq_epi16(units, backslash)));
    care = _mm_or_si128(care, _mm_cmpeq_epi16(units, deleteUnit));
    care = _mm_or_si128(care, _mm_cmpeq_epi16(_mm_and_si128(units, surrogateBits), surrogate));
    // With escapeNonAscii off, the mask is 0 and every unit passes here.
    care = _mm_or_si128(care, _mm_andnot_si128(_mm_cmpeq_epi16(_mm_and_si128(units, nonAscii), zero),
                                               _mm_cmpeq_epi16(zero, zero)));
    return uint32_t(_mm_movemask_epi8(care));
}

JSON_READS_PAST_TEXT uint32_t JsonPlainRunSse2(const char16_t* string, uint32_t length, bool escapeNonAscii) {
    if (length == 0) return 0;
    // Aligned blocks that each hold a unit of the string: the first with its
    // units before the string masked off, and none past the last unit, so no
    // unit-by-unit start or tail (most keys are shorter than a block).
    uint32_t offset = uint32_t(reinterpret_cast<uintptr_t>(string) & 15);
    const __m128i* block = reinterpret_cast<const __m128i*>(reinterpret_cast<uintptr_t>(string) - offset);
    const char16_t* end = string + length;
    uint32_t stops = JsonPlainStops(_mm_load_si128(block), escapeNonAscii) >> offset;
    const char16_t* found = string + (__builtin_ctz(stops | 0x10000) >> 1);
    while (stops == 0) {
        block++;
        if (reinterpret_cast<const char16_t*>(block) >= end) return length;
        stops = JsonPlainStops(_mm_load_si128(block), escapeNonAscii);
        found = reinterpret_cast<const char16_t*>(block) + (__builtin_ctz(stops | 0x10000) >> 1);
    }
    return found < end ? uint32_t(found - string) : length;  // a stop past the string is none
}
#endif

// How many units from string[0] on, of at most `length`, stand for themselves.
static inline uint32_t JsonPlainRun(const char16_t* string, uint32_t length, bool escapeNonAscii) {
#if defined(__SSE2__)
    return JsonPlainRunSse2(string, length, escapeNonAscii);
#else
    return JsonPlainRunUnits(string, length, escapeNonAscii);
#endif
}

uint32_t JsonEscapeString(char16_t* out, const char16_t* string, uint32_t length, uint32_t flags) {
    bool escapeNonAscii = (flags & JSON_BUILD_ESCAPE_NON_ASCII) != 0;
    uint64_t count = 0;
    for (uint32_t i = 0; i < length; i++) {
        // A run that stands for itself, copied whole; then one unit by the rules.
        uint32_t run = JsonPlainRun(string + i, length - i, escapeNonAscii);
        if (run > 0) {
            if (out != nullptr) memcpy(out + count, string + i, size_t(run) * 2);
            count += run;
            i += run;
            if (i >= length) break;
        }
        // The run stopped at a unit that does not stand for itself: a control
        // unit, a quote, a backslash, U+007F, a surrogate, or one from U+0080
        // on that is to be escaped.
        char16_t unit = string[i];
        char16_t shortEscape = 0;
        switch (unit) {
            case 0x08:
                shortEscape = u'b';
                break;
            case 0x09:
                shortEscape = u't';
                break;
            case 0x0A:
                shortEscape = u'n';
                break;
            case 0x0C:
                shortEscape = u'f';
                break;
            case 0x0D:
                shortEscape = u'r';
                break;
            case u'"':
                shortEscape = u'"';
                break;
            case u'\\':
                shortEscape = u'\\';
                break;
            default:
                break;
        }
        if (shortEscape != 0) {
            if (out != nullptr) {
                out[count] = u'\\';
                out[count + 1] = shortEscape;
            }
            count += 2;
        } else if (JsonIsHighSurrogate(unit) && i + 1 < length && JsonIsLowSurrogate(string[i + 1])) {
            // A well-formed pair: two escapes, or the character itself.
            if (escapeNonAscii) {
                if (out != nullptr) {
                    JsonWriteUnicodeEscape(out + count, unit);
                    JsonWriteUnicodeEscape(out + count + 6, string[i + 1]);
                }
                count += 12;
            } else {
                if (out != nullptr) {
                    out[count] = unit;
                    out[count + 1] = string[i + 1];
                }
                count += 2;
            }
            i++;
        } else {
            // Any other control unit, U+007F, a lone surrogate (always escaped,
            // so no encoding has to replace it), or an escaped non-ASCII unit.
            if (out != nullptr) JsonWriteUnicodeEscape(out + count, unit);
            count += 6;
        }
    }
    return JsonMeasureFold(count);
}

static uint32_t JsonMeasureNumber(double number) {
    if (!std::isfinite(number)) return JSON_MEASURE_NOT_FINITE;
    return JsonNumberLength(number);
}

// Kept out of line: JsonWrite recurses once per nesting level, and the
// formatter's locals inlined into it would sit in every one of those frames.
__attribute__((noinline)) static char16_t* JsonWriteNumber(char16_t* out, double number) {
    return out + JsonNumberFormatWide(number, out);
}

static inline bool JsonIsContainer(const JSON_VALUE* value) {
    return value->type == JSON_TYPE_ARRAY || value->type == JSON_TYPE_OBJECT;
}

// Folds a child's answer into a running 64-bit sum; false when the sum is
// already an answer that is no count. Whichever special answer comes first in
// document order wins: the container's loop stops there and passes it up, so
// an infinity behind a count that already passed 32 bits is never looked at.
static inline bool JsonMeasureAdd(uint64_t* sum, uint32_t child) {
    if (child == JSON_MEASURE_NOT_FINITE || child == JSON_MEASURE_OVERFLOW) {
        *sum = child;
        return false;
    }
    *sum += child;
    if (*sum >= JSON_MEASURE_NOT_FINITE) {
        *sum = JSON_MEASURE_OVERFLOW;
        return false;
    }
    return true;
}

// A container's answer: its sum, or the answer that ended its loop.
static inline uint32_t JsonMeasureTotal(uint64_t sum) {
    return sum == JSON_MEASURE_NOT_FINITE ? JSON_MEASURE_NOT_FINITE : JsonMeasureFold(sum);
}

// The pretty layout's line break before a piece at `depth`: a line feed, then
// JSON_BUILD_INDENT spaces per level. Both passes take it from here.
constexpr uint32_t JSON_BUILD_INDENT = 4;

static inline uint64_t JsonBreakUnits(uint32_t depth) {
    return 1 + uint64_t(depth) * JSON_BUILD_INDENT;
}

static inline char16_t* JsonWriteBreak(char16_t* out, uint32_t depth) {
    *out++ = u'\n';
    for (uint64_t i = 0; i < uint64_t(depth) * JSON_BUILD_INDENT; i++)
        *out++ = u' ';
    return out;
}

uint32_t JsonMeasure(const JSON_VALUE* value, uint32_t flags, uint32_t depth) {
    bool pretty = (flags & JSON_BUILD_PRETTY) != 0;
    switch (value->type) {
        case JSON_TYPE_NULL:
            return 4;
        case JSON_TYPE_BOOLEAN:
            return value->boolean != 0 ? 4 : 5;
        case JSON_TYPE_NUMBER:
            return JsonMeasureNumber(value->number);
        case JSON_TYPE_STRING: {
            uint32_t escaped =
                JsonEscapeString(nullptr, value->string, JsonStringLength(value->string), flags);
            uint64_t sum = 2;
            JsonMeasureAdd(&sum, escaped);
            return JsonMeasureTotal(sum);
        }
        case JSON_TYPE_ARRAY: {
            const JSON_ARRAY* array = value->array;
            uint64_t sum = 2;                                                      // brackets
            if (pretty) sum += JsonBreakUnits(depth + 1) + JsonBreakUnits(depth);  // after "[", before "]"
            for (uint32_t i = 0; i < array->count; i++) {
                if (i > 0) sum += 1 + (pretty ? JsonBreakUnits(depth + 1) : 0);  // "," and its break
                if (!JsonMeasureAdd(&sum, JsonMeasure(array->items[i], flags, depth + 1))) break;
            }
            return JsonMeasureTotal(sum);
        }
        case JSON_TYPE_OBJECT: {
            const JSON_OBJECT* object = value->object;
            uint64_t sum = 2;                                                      // braces
            if (pretty) sum += JsonBreakUnits(depth + 1) + JsonBreakUnits(depth);  // after "{", before "}"
            for (uint32_t i = 0; i < object->count; i++) {
                if (i > 0) sum += 1 + (pretty ? JsonBreakUnits(depth + 1) : 0);  // "," and its break
                uint32_t key =
                    JsonEscapeString(nullptr, object->keys[i], JsonStringLength(object->keys[i]), flags);
                if (!JsonMeasureAdd(&sum, key)) break;
                if (pretty) {
                    sum += 4;  // the opening quote and "\" :"
                    // a container on a line of its own, anything else after a space
                    sum += JsonIsContainer(object->values[i]) ? JsonBreakUnits(depth + 1) : 1;
                } else {
                    sum += 3;  // the quotes and ":"
                }
                if (!JsonMeasureAdd(&sum, JsonMeasure(object->values[i], flags, depth + 1))) break;
            }
            return JsonMeasureTotal(sum);
        }
        default:
            PlatformDebugBreak();  // no parsed tree holds another type
            return 0;
    }
}

static inline char16_t* JsonWriteAscii(char16_t* out, const char* text, uint32_t length) {
    for (uint32_t i = 0; i < length; i++)
        out[i] = char16_t(text[i]);
    return out + length;
}

char16_t* JsonWrite(char16_t* out, const JSON_VALUE* value, uint32_t flags, uint32_t depth) {
    bool pretty = (flags & JSON_BUILD_PRETTY) != 0;
    switch (value->type) {
        case JSON_TYPE_NULL:
            out = JsonWriteAscii(out, "null", 4);
            break;
        case JSON_TYPE_BOOLEAN:
            out = value->boolean != 0 ? JsonWriteAscii(out, "true", 4) : JsonWriteAscii(out, "false", 5);
            break;
        case JSON_TYPE_NUMBER:
            out = JsonWriteNumber(out, value->number);
            break;
        case JSON_TYPE_STRING:
            *out++ = u'"';
            out += JsonEscapeString(out, value->string, JsonStringLength(value->string), flags);
            *out++ = u'"';
            break;
        case JSON_TYPE_ARRAY: {
            const JSON_ARRAY* array = value->array;
            *out++ = u'[';
            if (pretty) out = JsonWriteBreak(out, depth + 1);
            for (uint32_t i = 0; i < array->count; i++) {
                if (i > 0) {
                    *out++ = u',';
                    if (pretty) out = JsonWriteBreak(out, depth + 1);
                }
                out = JsonWrite(out, array->items[i], flags, depth + 1);
            }
            if (pretty) out = JsonWriteBreak(out, depth);
            *out++ = u']';
            break;
        }
        case JSON_TYPE_OBJECT: {
            const JSON_OBJECT* object = value->object;
            *out++ = u'{';
            if (pretty) out = JsonWriteBreak(out, depth + 1);
            for (uint32_t i = 0; i < object->count; i++) {
                if (i > 0) {
                    *out++ = u',';
                    if (pretty) out = JsonWriteBreak(out, depth + 1);
                }
                *out++ = u'"';
                out += JsonEscapeString(out, object->keys[i], JsonStringLength(object->keys[i]), flags);
                if (pretty) {
                    out = JsonWriteAscii(out, "\" :", 3);
                    if (JsonIsContainer(object->values[i])) {
                        out = JsonWriteBreak(out, depth + 1);
                    } else {
                        *out++ = u' ';
                    }
                } else {
                    out = JsonWriteAscii(out, "\":", 2);
                }
                out = JsonWrite(out, object->values[i], flags, depth + 1);
            }
            if (pretty) out = JsonWriteBreak(out, depth);
            *out++ = u'}';
            break;
        }
        default:
            PlatformDebugBreak();  // no parsed tree holds another type
            break;
    }
    *out = u'\0';
    return out;
}

JSON_RESULT JsonBuild(const JSON_VALUE* root, uint32_t flags, char16_t** text) {
    uint32_t units;
    return JsonBuildCounted(root, flags, text, &units);
}

JSON_RESULT JsonBuildCounted(const JSON_VALUE* root, uint32_t flags, char16_t** text, uint32_t* counted) {
    uint32_t units = JsonMeasure(root, flags, 0);
    if (units == 0 || units == JSON_MEASURE_NOT_FINITE) return JSON_ERROR_UNKNOWN;
    // The block of (units + 1) * 2 bytes must fit 32 bits as well.
    if (units == JSON_MEASURE_OVERFLOW || units > 0xFFFFFFFFu / 2 - 1) return JSON_ERROR_INSUFFICIENT_MEMORY;
    char16_t* block = static_cast<char16_t*>(MemAlloc((units + 1) * 2));
    if (block == nullptr) return JSON_ERROR_INSUFFICIENT_MEMORY;
    char16_t* end = JsonWrite(block, root, flags, 0);
    if (uint32_t(end - block) != units) PlatformDebugBreak();  // the passes must agree
    *text = block;
    *counted = units;
    return JSON_ERROR_SUCCESS;
}
