// json_string.cpp - the string scanner: a counting pass, one exact allocation,
// a copying pass. Both passes decode with JsonScanStringChar, so they agree.
// Runs of units that stand for themselves are found a block at a time
// (JsonSkipRawUnits) and copied whole.
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/json_internal.h"

JSON_RESULT JsonParseHexDigit(const char16_t* text, const char16_t** end, uint8_t* digit) {
    char16_t unit = *text;
    uint8_t value;
    if (unit >= u'0' && unit <= u'9') {
        value = uint8_t(unit - u'0');
    } else if (unit >= u'A' && unit <= u'F') {
        value = uint8_t(unit - u'A' + 10);
    } else if (unit >= u'a' && unit <= u'f') {
        value = uint8_t(unit - u'a' + 10);
    } else {
        *end = text;
        return JSON_ERROR_HEX_DIGIT_EXPECTED;
    }
    *digit = value;
    *end = text + 1;
    return JSON_ERROR_SUCCESS;
}

// A unit that may stand unescaped inside a string.
static inline bool JsonIsRawUnit(char16_t unit) {
    return unit >= 0x20 && unit != u'"' && unit != u'\\' && unit != 0x7F;
}

// Four units (JsonUnitsWord) a step: a word holds a unit that cannot stand
// raw when one of its lanes is below 0x20, or equal to '"', '\\' or U+007F.
// Each test below is the classic one for "some lane is zero" or "some lane is
// below n": a borrow may also mark a lane above a true one, never a word
// without one, so the word's answer is exact and its units are then taken one
// by one, in order.
constexpr uint64_t JSON_LANE_ONES = 0x0001000100010001;
constexpr uint64_t JSON_LANE_HIGH_BITS = 0x8000800080008000;

static inline uint64_t JsonWordLaneBelow(uint64_t word, uint16_t bound) {
    return (word - JSON_LANE_ONES * bound) & ~word & JSON_LANE_HIGH_BITS;
}

static inline uint64_t JsonWordLaneEquals(uint64_t word, uint16_t unit) {
    return JsonWordLaneBelow(word ^ (JSON_LANE_ONES * unit), 1);
}

JSON_READS_PAST_TEXT const char16_t* JsonSkipRawUnitsWords(const char16_t* at) {
    while ((reinterpret_cast<uintptr_t>(at) & 7) != 0) {
        if (!JsonIsRawUnit(*at)) return at;
        at++;
    }
    for (;;) {
        uint64_t word = JsonUnitsWord(at);
        if ((JsonWordLaneBelow(word, 0x20) | JsonWordLaneEquals(word, u'"') |
             JsonWordLaneEquals(word, u'\\') | JsonWordLaneEquals(word, 0x7F)) != 0)
            break;
        at += 4;
    }
    while (JsonIsRawUnit(*at))
        at++;
    return at;
}

#if defined(__SSE2__)
// The byte mask (two bits a unit) of the units of a block that cannot stand raw.
static inline uint32_t JsonRawStops(__m128i units) {
    const __m128i quote = _mm_set1_epi16(u'"');
    const __m128i backslash = _mm_set1_epi16(u'\\');
    const __m128i deleteUnit = _mm_set1_epi16(0x7F);
    const __m128i lastControl = _mm_set1_epi16(0x1F);
    __m128i control =
        _mm_cmpeq_epi16(_mm_subs_epu16(units, lastControl), _mm_setzero_si128());  // at most 0x1F
    __m128i special = _mm_or_si128(_mm_cmpeq_epi16(units, quote), _mm_cmpeq_epi16(units, backslash));
    return uint32_t(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(control, special), _mm_cmpeq_epi16(units, deleteUnit))));
}

JSON_READS_PAST_TEXT const char16_t* JsonSkipRawUnitsSse2(const char16_t* at) {
    // The aligned block that holds `at`, its units before `at` masked off:
    // no unit-by-unit start, which most strings, being short, would pay for.
    uint32_t offset = uint32_t(reinterpret_cast<uintptr_t>(at) & 15);
    const __m128i* block = reinterpret_cast<const __m128i*>(reinterpret_cast<uintptr_t>(at) - offset);
    uint32_t stops = JsonRawStops(_mm_load_si128(block)) >> offset;
    if (stops != 0) return at + (__builtin_ctz(stops) >> 1);
    for (;;) {
        block++;
        stops = JsonRawStops(_mm_load_si128(block));
        if (stops != 0) return reinterpret_cast<const char16_t*>(block) + (__builtin_ctz(stops) >> 1);
    }
}
#endif

const char16_t* JsonSkipRawUnits(const char16_t* at) {
#if defined(__SSE2__)
    return JsonSkipRawUnitsSse2(at);
#else
    return JsonSkipRawUnitsWords(at);
#endif
}

JSON_RESULT JsonScanStringChar(const char16_t* text, const char16_t** end, char16_t* unit) {
    char16_t first = text[0];
    if (first != u'\\') {
        if (!JsonIsRawUnit(first)) {
            *end = text;
            return JSON_ERROR_INVALID_CHARACTER;
        }
        if (unit != nullptr) *unit = first;
        *end = text + 1;
        return JSON_ERROR_SUCCESS;
    }
    char16_t decoded;
    switch (text[1]) {
        case u'"':
            decoded = u'"';
            break;
        case u'/':
            decoded = u'/';
            break;
        case u'\\':
            decoded = u'\\';
            break;
        case u'b':
            decoded = 0x08;
            break;
        case u'f':
            decoded = 0x0C;
            break;
        case u'n':
            decoded = 0x0A;
            break;
        case u'r':
            decoded = 0x0D;
            break;
        case u't':
            decoded = 0x09;
            break;
        case u'u': {
            uint16_t value = 0;
            const char16_t* at = text + 2;
            for (int i = 0; i < 4; i++) {
                uint8_t digit;
                if (JsonParseHexDigit(at, &at, &digit) < 0) {
                    *end = at;
                    return JSON_ERROR_HEX_DIGIT_EXPECTED;
                }
                value = uint16_t(value * 16 + digit);
            }
            if (unit != nullptr) *unit = char16_t(value);
            *end = text + 6;
            return JSON_ERROR_SUCCESS;
        }
        default:
            *end = text + 1;
            return JSON_ERROR_INVALID_ESCAPE_CHARACTER;
    }
    if (unit != nullptr) *unit = decoded;
    *end = text + 2;
    return JSON_ERROR_SUCCESS;
}

JSON_RESULT JsonParseString(const char16_t* text, const char16_t** end, char16_t** string) {
    const char16_t* quote = JsonSkipWhitespace(text);
    if (*quote != u'"') {
        *end = quote;
        return JSON_ERROR_STRING_BEGIN_EXPECTED;
    }

    // Counting pass. It ends on the closing quote because JsonScanStringChar
    // refuses a raw '"' (JSON_ERROR_INVALID_CHARACTER, *end at the quote);
    // any other refusal is checked for below.
    // Runs of raw units decode one for one.
    const char16_t* at = JsonSkipRawUnits(quote + 1);
    uint32_t count = uint32_t(at - (quote + 1));
    JSON_RESULT result;
    for (;;) {
        result = JsonScanStringChar(at, &at, nullptr);
        if (result < 0) break;
        count++;
        if (JsonIsRawUnit(*at)) {  // not another escape at once, which needs no block
            const char16_t* run = JsonSkipRawUnits(at);
            count += uint32_t(run - at);
            at = run;
        }
    }
    const char16_t* stop = at;
    if (result != JSON_ERROR_INVALID_CHARACTER) {
        *end = stop;
        return result;
    }
    if (*stop != u'"') {
        *end = stop;
        return JSON_ERROR_STRING_END_EXPECTED;
    }

    char16_t* copy = nullptr;
    if (!JsonStringAlloc(count, &copy)) {
        *end = stop;
        return JSON_ERROR_INSUFFICIENT_MEMORY;
    }

    // Without an escape every unit stands for itself: one copy.
    if (count == uint32_t(stop - (quote + 1))) {
        memcpy(copy, quote + 1, size_t(count) * 2);
        copy[count] = u'\0';
        *end = stop + 1;
        *string = copy;
        return JSON_ERROR_SUCCESS;
    }

    // Copying pass, with the same decoding.
    at = quote + 1;
    uint32_t written = 0;
    for (;;) {
        const char16_t* run = JsonIsRawUnit(*at) ? JsonSkipRawUnits(at) : at;
        uint32_t length = uint32_t(run - at);
        if (length > count - written) length = count - written;  // never past the counted units
        memcpy(copy + written, at, size_t(length) * 2);
        written += length;
        at += length;
        if (written >= count) break;
        if (JsonScanStringChar(at, &at, &copy[written]) < 0) break;
        written++;
    }
    const char16_t* copyStop = at;
    if (JsonScanStringChar(at, &copyStop, nullptr) == JSON_ERROR_SUCCESS || copyStop != stop) {
        // The two passes disagree; they never do for any text.
        JsonStringFree(&copy);
        *end = stop;
        return JSON_ERROR_UNEXPECTED;
    }
    copy[written] = u'\0';
    *end = stop + 1;
    *string = copy;
    return JSON_ERROR_SUCCESS;
}
