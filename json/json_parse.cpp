// json_parse.cpp - the document entry, the value dispatch, literals and numbers.
#include <charconv>
#include <cstring>
#include <limits>

#include "json/json_internal.h"
#include "runtime/mem.h"

static inline bool JsonIsWhitespace(char16_t unit) {
    return unit == u' ' || unit == u'\n' || unit == u'\r' || unit == u'\t';
}

static inline bool JsonIsDigit(char16_t unit) {
    return unit >= u'0' && unit <= u'9';
}

const char16_t* JsonSkipWhitespace(const char16_t* text) {
    while (JsonIsWhitespace(*text))
        text++;
    return text;
}

JSON_RESULT JsonParse(const char16_t* text, JSON_VALUE** root) {
    const char16_t* end = text;
    JSON_RESULT result = JsonParseValue(text, &end, root, 0);
    if (result < 0) return result;
    if (*JsonSkipWhitespace(end) == u'\0') return JSON_ERROR_SUCCESS;
    JsonFree(root);
    return JSON_ERROR_EOF_EXPECTED;
}

// A record whose form parser succeeded: typed and handed out.
static inline JSON_RESULT JsonKeepRecord(JSON_VALUE* record, JSON_TYPE type, JSON_VALUE** value) {
    record->type = type;
    *value = record;
    return JSON_ERROR_SUCCESS;
}

// A record no form took: released (its payload was never set), `result` passed on.
static inline JSON_RESULT JsonDropRecord(JSON_VALUE** record, JSON_RESULT result) {
    MemFreeAt(record);
    return result;
}

JSON_RESULT JsonParseValue(const char16_t* text, const char16_t** end, JSON_VALUE** value, uint32_t depth) {
    const char16_t* start = JsonSkipWhitespace(text);
    if (JsonParseNull(start, end) == JSON_ERROR_SUCCESS) return JsonMakeNull(value);
    uint8_t flag;
    if (JsonParseBoolean(start, end, &flag) == JSON_ERROR_SUCCESS) return JsonMakeBoolean(flag, value);

    // Every other value takes a record, before its form is known.
    JSON_VALUE* record = nullptr;
    if (JsonAllocValue(&record) < 0) {
        *end = start;
        return JSON_ERROR_INSUFFICIENT_MEMORY;
    }
    // Each form in turn; only its begin-expected answer lets the next one try.
    // A number's is JSON_ERROR_DIGIT_EXPECTED at the start itself ("-x" fails
    // one unit further on, as a number).
    JSON_RESULT result = JsonParseNumber(start, end, &record->number);
    if (result == JSON_ERROR_SUCCESS) return JsonKeepRecord(record, JSON_TYPE_NUMBER, value);
    if (result != JSON_ERROR_DIGIT_EXPECTED || *end != start) return JsonDropRecord(&record, result);

    result = JsonParseString(start, end, &record->string);
    if (result == JSON_ERROR_SUCCESS) return JsonKeepRecord(record, JSON_TYPE_STRING, value);
    if (result != JSON_ERROR_STRING_BEGIN_EXPECTED) return JsonDropRecord(&record, result);

    result = JsonParseArray(start, end, &record->array, depth);
    if (result == JSON_ERROR_SUCCESS) return JsonKeepRecord(record, JSON_TYPE_ARRAY, value);
    if (result != JSON_ERROR_ARRAY_BEGIN_EXPECTED) return JsonDropRecord(&record, result);

    result = JsonParseObject(start, end, &record->object, depth);
    if (result == JSON_ERROR_SUCCESS) return JsonKeepRecord(record, JSON_TYPE_OBJECT, value);
    if (result != JSON_ERROR_OBJECT_BEGIN_EXPECTED) return JsonDropRecord(&record, result);

    return JsonDropRecord(&record, JSON_ERROR_VALUE_EXPECTED);  // no form begins here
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

// The digits of a numeral as the scan collects them: up to 19 significant
// digits in `digits` (more set `overflow`), and the power of ten they carry.
struct JSON_NUMBER_SCAN {
    uint64_t digits;
    int32_t significant;
    int32_t exponent;
    bool overflow;
};

static inline void JsonNumberDigit(JSON_NUMBER_SCAN* scan, char16_t unit) {
    if (scan->digits == 0 && unit == u'0') return;  // leading zeros carry no value
    if (++scan->significant > 19) {
        scan->overflow = true;
        return;
    }
    scan->digits = scan->digits * 10 + uint64_t(unit - u'0');
}

// What an out-of-range numeral rounds to: an infinity when its magnitude is
// huge, zero when tiny. Out of range means at least about 1.8e308 or below
// about 2.5e-324, so the sign of the decimal exponent of its first significant
// digit tells the two apart: the scan's digits carry 10^exponent at their
// last digit, so the first one stands at exponent + significant - 1.
static double JsonOutOfRange(const JSON_NUMBER_SCAN* scan, bool negative) {
    int64_t first = int64_t(scan->exponent) + scan->significant - 1;
    double magnitude = first > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

// The value when one correctly rounded operation gives it: at most 2^53 in
// significant digits and an exact power of ten (10^22 at most), so
// w * 10^e or w / 10^e rounds once, exactly as a full conversion would.
static inline bool JsonNumberQuick(const JSON_NUMBER_SCAN* scan, bool negative, double* number) {
    if (scan->overflow) return false;
    double result = 0.0;
    if (scan->digits != 0) {
        if (scan->digits > (uint64_t(1) << 53) || scan->exponent < -22 || scan->exponent > 22) return false;
        result = scan->exponent >= 0 ? double(scan->digits) * JSON_POWERS_OF_TEN[scan->exponent]
                                     : double(scan->digits) / JSON_POWERS_OF_TEN[-scan->exponent];
    }
    *number = negative ? -result : result;
    return true;
}

JSON_RESULT JsonParseNumber(const char16_t* text, const char16_t** end, double* number) {
    JSON_NUMBER_SCAN scan = {0, 0, 0, false};
    const char16_t* at = text;
    bool negative = *at == u'-';
    if (negative) at++;
    if (*at == u'0') {
        at++;
    } else if (*at >= u'1' && *at <= u'9') {
        while (JsonIsDigit(*at))
            JsonNumberDigit(&scan, *at++);
    } else {
        *end = at;
        return JSON_ERROR_DIGIT_EXPECTED;
    }
    if (*at == u'.') {
        at++;
        if (!JsonIsDigit(*at)) {
            *end = at;
            return JSON_ERROR_DIGIT_EXPECTED;
        }
        while (JsonIsDigit(*at)) {
            JsonNumberDigit(&scan, *at++);
            scan.exponent--;
        }
    }
    if (*at == u'e' || *at == u'E') {
        at++;
        bool exponentNegative = *at == u'-';
        if (*at == u'+' || *at == u'-') at++;
        if (!JsonIsDigit(*at)) {
            *end = at;
            return JSON_ERROR_DIGIT_EXPECTED;
        }
        int32_t exponent = 0;
        while (JsonIsDigit(*at)) {
            if (exponent < 100000) exponent = exponent * 10 + (*at - u'0');  // far past any double
            at++;
        }
        scan.exponent += exponentNegative ? -exponent : exponent;
    }
    uint32_t length = uint32_t(at - text);
    if (length >= JSON_NUMBER_SCRATCH) return JSON_ERROR_UNEXPECTED;

    double value = 0.0;
    if (!JsonNumberQuick(&scan, negative, &value)) {
        // The accepted units are ASCII; the conversion reads them as bytes
        // and ignores the process locale.
        char16_t wide[JSON_NUMBER_SCRATCH];
        WideCopyN(wide, text, length + 1);
        char digits[JSON_NUMBER_SCRATCH];
        for (uint32_t i = 0; i < length; i++)
            digits[i] = char(wide[i]);
        std::from_chars_result converted = std::from_chars(digits, digits + length, value);
        if (converted.ptr != digits + length) {
            *end = text;
            return JSON_ERROR_UNEXPECTED;
        }
        if (converted.ec == std::errc::result_out_of_range) {
            value = JsonOutOfRange(&scan, negative);
        } else if (converted.ec != std::errc()) {
            *end = text;
            return JSON_ERROR_UNEXPECTED;
        }
    }
    *end = at;
    *number = value;
    return JSON_ERROR_SUCCESS;
}
