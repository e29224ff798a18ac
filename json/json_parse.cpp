// json_parse.cpp - the document entry, the value dispatch, literals and numbers.
#include <fast_float/fast_float.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cfloat>

#include "json/json_internal.h"
#include "runtime/mem.h"

static inline bool JsonIsDigit(char16_t unit) {
    return unit >= u'0' && unit <= u'9';
}

// Four spaces as JsonUnitsWord reads them.
constexpr uint64_t JSON_FOUR_SPACES = 0x0020002000200020;

JSON_READS_PAST_TEXT const char16_t* JsonSkipSpacesWords(const char16_t* at) {
    while ((reinterpret_cast<uintptr_t>(at) & 7) != 0) {
        if (*at != u' ') return at;
        at++;
    }
    while (JsonUnitsWord(at) == JSON_FOUR_SPACES)
        at += 4;
    while (*at == u' ')
        at++;
    return at;
}

#if defined(__SSE2__)
JSON_READS_PAST_TEXT const char16_t* JsonSkipSpacesSse2(const char16_t* at) {
    // The aligned block that holds `at`, its units before `at` masked off.
    uint32_t offset = uint32_t(reinterpret_cast<uintptr_t>(at) & 15);
    const __m128i* block = reinterpret_cast<const __m128i*>(reinterpret_cast<uintptr_t>(at) - offset);
    const __m128i spaces = _mm_set1_epi16(u' ');
    uint32_t others =
        (uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(block), spaces))) ^ 0xFFFF) >> offset;
    if (others != 0) return at + (__builtin_ctz(others) >> 1);
    for (;;) {
        block++;
        others = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(block), spaces))) ^ 0xFFFF;
        if (others != 0) return reinterpret_cast<const char16_t*>(block) + (__builtin_ctz(others) >> 1);
    }
}
#endif

const char16_t* JsonSkipSpaces(const char16_t* at) {
#if defined(__SSE2__)
    return JsonSkipSpacesSse2(at);
#else
    return JsonSkipSpacesWords(at);
#endif
}

const char16_t* JsonSkipWhitespaceRun(const char16_t* text) {
    // One space (after a colon), or a line break and the next line's
    // indentation, a run of spaces taken a block at a time.
    for (;;) {
        char16_t unit = *text;
        if (unit > u' ') return text;
        if (unit == u' ') {
            text = text[1] == u' ' ? JsonSkipSpaces(text + 2) : text + 1;
        } else if (unit == u'\n' || unit == u'\r' || unit == u'\t') {
            text++;
        } else {
            return text;
        }
    }
}

JSON_RESULT JsonParse(const char16_t* text, JSON_VALUE** root) {
    return JsonParseWithin(text, JSON_MAX_DEPTH, root);
}

JSON_RESULT JsonParseWithin(const char16_t* text, uint32_t levels, JSON_VALUE** root) {
    if (levels > JSON_MAX_DEPTH) levels = JSON_MAX_DEPTH;
    const char16_t* end = text;
    JSON_RESULT result = JsonParseValue(text, &end, root, levels);
    if (result < 0) return result;
    if (*JsonSkipWhitespace(end) == u'\0') return JSON_ERROR_SUCCESS;
    JsonFree(root);
    return JSON_ERROR_EOF_EXPECTED;
}

// The forms that take a record: a number, a string, an array or an object,
// chosen by the unit at `start` (no whitespace before it). The payload and
// then the type are written into `*record` only on success; every other unit
// gives JSON_ERROR_VALUE_EXPECTED. A number refuses at the start itself only
// what begins no number ("-x" fails one unit further on, as a number).
__attribute__((always_inline)) static inline JSON_RESULT JsonParseForm(const char16_t* start,
                                                                       const char16_t** end,
                                                                       JSON_VALUE* record, uint32_t levels) {
    JSON_RESULT result;
    JSON_TYPE type;
    switch (*start) {
        case u'-':
        case u'0':
        case u'1':
        case u'2':
        case u'3':
        case u'4':
        case u'5':
        case u'6':
        case u'7':
        case u'8':
        case u'9':
            result = JsonParseNumber(start, end, &record->number);
            type = JSON_TYPE_NUMBER;
            break;
        case u'"':
            result = JsonParseString(start, end, &record->string);
            type = JSON_TYPE_STRING;
            break;
        case u'[':
            result = JsonParseArray(start, end, &record->array, levels);
            type = JSON_TYPE_ARRAY;
            break;
        case u'{':
            result = JsonParseObject(start, end, &record->object, levels);
            type = JSON_TYPE_OBJECT;
            break;
        default:
            return JSON_ERROR_VALUE_EXPECTED;  // no form begins here
    }
    if (result == JSON_ERROR_SUCCESS) record->type = type;
    return result;
}

JSON_RESULT JsonParseValue(const char16_t* text, const char16_t** end, JSON_VALUE** value, uint32_t levels) {
    const char16_t* start = JsonSkipWhitespace(text);
    // Only the form that the first unit can begin is asked: every other would
    // refuse that unit with its begin-expected answer, leave *end at the start
    // and allocate nothing.
    *end = start;  // where a refused form leaves it
    if (*start == u'n') {
        if (JsonParseNull(start, end) == JSON_ERROR_SUCCESS) return JsonMakeNull(value);
    } else if (*start == u't' || *start == u'f') {
        uint8_t flag;
        if (JsonParseBoolean(start, end, &flag) == JSON_ERROR_SUCCESS) return JsonMakeBoolean(flag, value);
    }

    // Every other value takes a record, before its form is known.
    JSON_VALUE* record = nullptr;
    if (JsonAllocValue(&record) < 0) {
        *end = start;
        return JSON_ERROR_INSUFFICIENT_MEMORY;
    }
    JSON_RESULT result = JsonParseForm(start, end, record, levels);
    if (result != JSON_ERROR_SUCCESS) {
        MemFreeAt(&record);  // its payload was never set
        return result;
    }
    *value = record;
    return JSON_ERROR_SUCCESS;
}

JSON_RESULT JsonParseElement(const char16_t* text, const char16_t** end, JSON_VALUE* element,
                             uint32_t levels) {
    const char16_t* start = JsonSkipWhitespace(text);
    *end = start;  // where a refused form leaves it, as in JsonParseValue
    if (*start == u'n') {
        if (JsonParseNull(start, end) == JSON_ERROR_SUCCESS) {
            *element = JSON_NULL_VALUE;
            return JSON_ERROR_SUCCESS;
        }
    } else if (*start == u't' || *start == u'f') {
        uint8_t flag;
        if (JsonParseBoolean(start, end, &flag) == JSON_ERROR_SUCCESS) {
            *element = flag != 0 ? JSON_TRUE_VALUE : JSON_FALSE_VALUE;
            return JSON_ERROR_SUCCESS;
        }
    }
    return JsonParseForm(start, end, element, levels);
}

JSON_RESULT JsonParseNull(const char16_t* text, const char16_t** end) {
    const char16_t* at = JsonSkipWhitespace(text);
    // Unit by unit, so a short text stops at its NUL.
    if (at[0] == u'n' && at[1] == u'u' && at[2] == u'l' && at[3] == u'l') {
        *end = JsonSkipWhitespace(at + 4);
        return JSON_ERROR_SUCCESS;
    }
    *end = at;
    return JSON_ERROR_NULL_EXPECTED;
}

JSON_RESULT JsonParseBoolean(const char16_t* text, const char16_t** end, uint8_t* flag) {
    const char16_t* at = JsonSkipWhitespace(text);
    if (at[0] == u't' && at[1] == u'r' && at[2] == u'u' && at[3] == u'e') {
        *flag = 1;
        *end = JsonSkipWhitespace(at + 4);
        return JSON_ERROR_SUCCESS;
    }
    if (at[0] == u'f' && at[1] == u'a' && at[2] == u'l' && at[3] == u's' && at[4] == u'e') {
        *flag = 0;
        *end = JsonSkipWhitespace(at + 5);
        return JSON_ERROR_SUCCESS;
    }
    return JSON_ERROR_BOOLEAN_EXPECTED;
}

char16_t* WideCopyN(char16_t* destination, const char16_t* source, uint32_t n) {
    if (n == 0) return destination;  // no room even for the terminator
    uint32_t copied = 0;
    while (copied + 1 < n && source[copied] != u'\0') {
        destination[copied] = source[copied];
        copied++;
    }
    destination[copied] = u'\0';
    return destination;
}

static const double JSON_POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The most significant digits a uint64_t always holds.
constexpr uint32_t JSON_NUMBER_KEPT_DIGITS = 19;

// A numeral's value as its scan leaves it: `digits` (its first 19 significant
// digits at most) times 10^exponent, and whether digits were dropped past those.
struct JSON_NUMBER_SCAN {
    uint64_t digits;
    int32_t exponent;
    bool truncated;
};

// A numeral of more than 19 digits, whose running sum may have wrapped: the
// leading zeros (and the point among them) are skipped, and when more than 19
// significant digits remain, the first 19 are read again and the others only
// scale the exponent. `mantissaEnd` is just past the last digit before any
// exponent; `count` is how many digits the scan passed. Out of line and by
// value: the common path then takes no address of its locals.
__attribute__((noinline)) static JSON_NUMBER_SCAN JsonNumberKeepDigits(JSON_NUMBER_SCAN scan,
                                                                       const char16_t* digitsStart,
                                                                       const char16_t* mantissaEnd,
                                                                       uint32_t count) {
    const char16_t* at = digitsStart;
    for (; at < mantissaEnd && (*at == u'0' || *at == u'.'); at++)
        count -= *at == u'0';
    if (count <= JSON_NUMBER_KEPT_DIGITS) return scan;  // zeros add nothing, so the sum never wrapped
    uint64_t digits = 0;
    for (uint32_t kept = 0; kept < JSON_NUMBER_KEPT_DIGITS; at++) {
        if (*at == u'.') continue;
        digits = digits * 10 + uint64_t(*at - u'0');
        kept++;
    }
    return {digits, scan.exponent + int32_t(count - JSON_NUMBER_KEPT_DIGITS), true};
}

// Whether a double operation rounds once, to the double: not where doubles
// are computed in wider registers (the x87 unit of 32-bit x86 without SSE2,
// FLT_EVAL_METHOD 2), which round to 64 bits first and to 53 on the store.
constexpr bool JSON_DOUBLE_ROUNDS_ONCE = FLT_EVAL_METHOD == 0 || FLT_EVAL_METHOD == 1;

// The correctly rounded double of the scan. A short numeral takes one exact
// operation where a double operation rounds once (at most 2^53 in its digits
// and an exact power of ten up to 10^22, so w * 10^e or w / 10^e rounds once);
// the others take fast_float's
// Eisel-Lemire step on the same digits and exponent, which rounds exactly or
// says it cannot. It cannot when the product lies too close to a halfway point
// between two doubles, and, for a truncated numeral, when the digits and the
// next 19-digit mantissa up round apart, so the dropped digits decide: false
// then, and the caller converts the whole text.
static inline bool JsonNumberConvert(const JSON_NUMBER_SCAN* scan, bool negative, double* number) {
    if (scan->digits == 0) {  // every digit zero: never truncated, any exponent
        *number = negative ? -0.0 : 0.0;
        return true;
    }
    if (JSON_DOUBLE_ROUNDS_ONCE && !scan->truncated && scan->digits <= (uint64_t(1) << 53) &&
        scan->exponent >= -22 && scan->exponent <= 22) {
        double result = scan->exponent >= 0 ? double(scan->digits) * JSON_POWERS_OF_TEN[scan->exponent]
                                            : double(scan->digits) / JSON_POWERS_OF_TEN[-scan->exponent];
        *number = negative ? -result : result;
        return true;
    }
    using DOUBLE_FORMAT = fast_float::binary_format<double>;
    fast_float::adjusted_mantissa rounded =
        fast_float::compute_float<DOUBLE_FORMAT>(scan->exponent, scan->digits);
    if (rounded.power2 < 0) return false;
    if (scan->truncated &&
        rounded != fast_float::compute_float<DOUBLE_FORMAT>(scan->exponent, scan->digits + 1))
        return false;
    // Out of range comes out as an infinity or a zero, with the sign.
    fast_float::to_float(negative, rounded, *number);
    return true;
}

// The exact conversion of a whole numeral of `length` (< JSON_NUMBER_SCRATCH)
// units that the grammar scan accepted, for the few its digits cannot decide.
// fast_float reads narrow characters, so the units (all ASCII) are narrowed
// into a scratch first; its grammar takes every numeral the scan accepts. Kept
// out of line, so the common path carries no scratch array on its stack.
__attribute__((noinline)) static double JsonNumberConvertText(const char16_t* text, uint32_t length) {
    char narrow[JSON_NUMBER_SCRATCH];
    for (uint32_t i = 0; i < length; i++)
        narrow[i] = char(text[i]);
    double number = 0.0;
    fast_float::from_chars(narrow, narrow + length, number);
    return number;
}

#if defined(__SSE2__)
// 5^-k modulo 2^32 for k = 0 to 8: a multiple of 5^k below 2^32 times it is
// the exact quotient (5 is odd, so it has an inverse; Newton's steps double
// the correct bits from 3).
struct JSON_INVERSE_FIVES_TABLE {
    uint32_t inverse[9];
};

static constexpr JSON_INVERSE_FIVES_TABLE JsonInverseFives() {
    JSON_INVERSE_FIVES_TABLE table = {};
    uint32_t power = 1;
    for (uint32_t& entry : table.inverse) {
        uint32_t inverse = power;  // right in the low 3 bits, as for every odd number
        for (int step = 0; step < 5; step++)
            inverse *= 2 - power * inverse;
        entry = inverse;
        power *= 5;
    }
    return table;
}

static constexpr JSON_INVERSE_FIVES_TABLE JSON_INVERSE_FIVES = JsonInverseFives();
static const uint32_t JSON_DIGIT_SCALES[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

// The digits at `at` into the running sum `digits` (mod 2^64, as digit by
// digit) eight units a step; returns where it stopped, after the run of
// digits unless near a page boundary, where the caller's unit loop goes on.
// An unaligned block of 16 bytes that does not cross a 4 KiB boundary crosses
// no page (every page size is a multiple of 4 KiB), so reading past the
// text's terminator there is safe.
JSON_READS_PAST_TEXT static inline const char16_t* JsonScanDigits(const char16_t* at, uint64_t* digits) {
    uint64_t sum = *digits;
    while ((reinterpret_cast<uintptr_t>(at) & 4095) <= 4096 - 16) {
        __m128i values =
            _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), _mm_set1_epi16(u'0'));
        // A unit below '0' wraps far above 9.
        __m128i isDigit = _mm_cmpeq_epi16(_mm_subs_epu16(values, _mm_set1_epi16(9)), _mm_setzero_si128());
        uint32_t stops = uint32_t(_mm_movemask_epi8(isDigit)) ^ 0xFFFF;
        uint32_t run = stops == 0 ? 8 : uint32_t(__builtin_ctz(stops)) >> 1;
        // The units from the first that is no digit on count as zeros.
        values = _mm_and_si128(
            values, _mm_cmpgt_epi16(_mm_set1_epi16(short(run)), _mm_set_epi16(7, 6, 5, 4, 3, 2, 1, 0)));
        // Pairs of digits, then pairs of pairs: two numbers of four digits.
        __m128i pairs = _mm_madd_epi16(values, _mm_set_epi16(1, 10, 1, 10, 1, 10, 1, 10));
        __m128i quads =
            _mm_madd_epi16(_mm_packs_epi32(pairs, pairs), _mm_set_epi16(1, 100, 1, 100, 1, 100, 1, 100));
        uint32_t eight = uint32_t(_mm_cvtsi128_si32(quads)) * 10000 +
                         uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(quads, 4)));
        if (run == 8) {
            sum = sum * 100000000 + eight;
            at += 8;
            continue;
        }
        // The run's value times 10^(8 - run), an exact multiple: divided by
        // the power of two by a shift, by the power of five by its inverse.
        uint32_t scale = 8 - run;
        uint32_t value = (eight >> scale) * JSON_INVERSE_FIVES.inverse[scale];
        sum = sum * JSON_DIGIT_SCALES[run] + value;
        at += run;
        break;
    }
    *digits = sum;
    return at;
}
#endif

JSON_RESULT JsonParseNumber(const char16_t* text, const char16_t** end, double* number) {
    const char16_t* at = text;
    bool negative = *at == u'-';
    if (negative) at++;
    const char16_t* digitsStart = at;
    // Every digit goes into one running sum; past 19 digits it may wrap, and
    // JsonNumberKeepDigits reads the numeral's first ones again.
    uint64_t digits = 0;
    if (*at == u'0') {
        at++;
    } else if (*at >= u'1' && *at <= u'9') {
        for (uint32_t digit; (digit = uint32_t(*at) - u'0') <= 9; at++)
            digits = digits * 10 + digit;
    } else {
        *end = at;
        return JSON_ERROR_DIGIT_EXPECTED;
    }
    const char16_t* fractionStart = at;  // the fraction's first digit, when it has one
    if (*at == u'.') {
        at++;
        if (!JsonIsDigit(*at)) {
            *end = at;
            return JSON_ERROR_DIGIT_EXPECTED;
        }
        fractionStart = at;
#if defined(__SSE2__)
        at = JsonScanDigits(at, &digits);
#endif
        for (uint32_t digit; (digit = uint32_t(*at) - u'0') <= 9; at++)
            digits = digits * 10 + digit;
    }
    const char16_t* mantissaEnd = at;
    int32_t written = 0;  // the exponent as written, with its sign
    if (*at == u'e' || *at == u'E') {
        at++;
        bool exponentNegative = *at == u'-';
        if (*at == u'+' || *at == u'-') at++;
        if (!JsonIsDigit(*at)) {
            *end = at;
            return JSON_ERROR_DIGIT_EXPECTED;
        }
        do {
            if (written < 100000) written = written * 10 + (*at - u'0');  // far past any double
            at++;
        } while (JsonIsDigit(*at));
        if (exponentNegative) written = -written;
    }
    uint32_t length = uint32_t(at - text);
    if (length >= JSON_NUMBER_SCRATCH) return JSON_ERROR_UNEXPECTED;

    // Short now, so every count below is small.
    int32_t fractionDigits = int32_t(mantissaEnd - fractionStart);
    uint32_t count = uint32_t(mantissaEnd - digitsStart) - (fractionDigits != 0);  // not the point
    JSON_NUMBER_SCAN scan = {digits, written - fractionDigits, false};
    if (count > JSON_NUMBER_KEPT_DIGITS) scan = JsonNumberKeepDigits(scan, digitsStart, mantissaEnd, count);
    if (!JsonNumberConvert(&scan, negative, number)) *number = JsonNumberConvertText(text, length);
    *end = at;
    return JSON_ERROR_SUCCESS;
}
