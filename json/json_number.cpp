// json_number.cpp - the "%.99g" text of a double, with exact decimal digits.
// Most numbers in documents are integers below 2^64 or fractions of at most
// 17 significant bits' worth of binary places at or above 1e-4. Their "%.99g"
// text is the exact value in fixed notation, which is found here directly
// from the binary fraction: a value m / 2^k (m odd) has exactly k fraction
// digits, the last of them a 5, so there are no trailing zeros to strip.
// Everything else (integers of 2^64 and more, magnitudes below 10^-4) takes
// the exact decimal value in base 10^9 and rounds it to 99 digits as printf
// does: slower, and rare in documents.
#include <bit>
#include <cmath>
#include <cstring>

#include "json/json_internal.h"

// Sign, odd mantissa and binary exponent of a finite, non-zero double.
struct JSON_NUMBER_PARTS {
    bool negative;
    uint64_t mantissa;  // odd
    int32_t exponent;   // value = mantissa * 2^exponent
};

static JSON_NUMBER_PARTS JsonNumberSplit(double number) {
    uint64_t bits = std::bit_cast<uint64_t>(number);
    JSON_NUMBER_PARTS parts;
    parts.negative = (bits >> 63) != 0;
    uint64_t field = (bits >> 52) & 0x7FF;
    uint64_t fraction = bits & ((uint64_t(1) << 52) - 1);
    if (field == 0) {
        parts.mantissa = fraction;
        parts.exponent = -1074;
    } else {
        parts.mantissa = fraction | (uint64_t(1) << 52);
        parts.exponent = int32_t(field) - 1075;
    }
    int zeros = std::countr_zero(parts.mantissa);
    parts.mantissa >>= zeros;
    parts.exponent += zeros;
    return parts;
}

// 10^0 to 10^19, every power of ten a uint64_t holds.
struct JSON_POWERS_OF_TEN_TABLE {
    uint64_t power[20];
};

static constexpr JSON_POWERS_OF_TEN_TABLE JsonPowersOfTen() {
    JSON_POWERS_OF_TEN_TABLE table = {};
    uint64_t power = 1;
    for (uint64_t& entry : table.power) {
        entry = power;
        power *= 10;  // wraps after the last entry, unused
    }
    return table;
}

static constexpr JSON_POWERS_OF_TEN_TABLE JSON_POWERS_OF_TEN_64 = JsonPowersOfTen();

// The count of decimal digits of `value` (1 for 0): from its bit length, a
// guess that is right or one short (1233 / 4096 is just above log10(2)),
// then one comparison, instead of a division per digit.
static inline uint32_t JsonDecimalDigits(uint64_t value) {
    if (value < 10) return 1;
    uint32_t guess = (uint32_t(64 - std::countl_zero(value)) * 1233) >> 12;
    return guess + (value >= JSON_POWERS_OF_TEN_64.power[guess] ? 1 : 0);
}

// "00" to "99": two digits a step, as characters and as UTF-16 units.
static const char JSON_DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
static const char16_t JSON_DIGIT_PAIRS_WIDE[] =
    u"00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    u"40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    u"8081828384858687888990919293949596979899";

// The formatter writes narrow characters (JsonNumberFormat) or UTF-16 units
// (JsonNumberFormatWide, straight into the serializer's text): one template,
// so the two always write the same characters.
static inline void JsonWritePair(char* out, uint32_t pair) {
    memcpy(out, JSON_DIGIT_PAIRS + 2 * pair, 2);
}

static inline void JsonWritePair(char16_t* out, uint32_t pair) {
    memcpy(out, JSON_DIGIT_PAIRS_WIDE + 2 * pair, 4);
}

template <typename UNIT>
static UNIT* JsonWriteDecimal(UNIT* out, uint64_t value, uint32_t digits) {
    uint32_t at = digits;
    while (at >= 2) {
        at -= 2;
        JsonWritePair(out + at, uint32_t(value % 100));
        value /= 100;
    }
    if (at == 1) out[0] = UNIT('0' + value);
    return out + digits;
}

// The kinds of text the direct path knows; anything else is JSON_NUMBER_OTHER.
enum JSON_NUMBER_FORM { JSON_NUMBER_ZERO, JSON_NUMBER_INTEGER, JSON_NUMBER_FRACTION, JSON_NUMBER_OTHER };

// The smallest double at or above 10^-4: "%.99g" switches to exponent
// notation below 10^-4, and no double lies between 10^-4 and this one.
constexpr double JSON_FIXED_NOTATION_LOW = 1e-4;

// In line in both passes: it is most of the measuring pass's work per number.
__attribute__((always_inline)) static inline JSON_NUMBER_FORM JsonNumberForm(double number,
                                                                             JSON_NUMBER_PARTS* parts) {
    if (number == 0.0) return JSON_NUMBER_ZERO;
    *parts = JsonNumberSplit(number);
    if (parts->exponent >= 0) {
        // An integer; printed whole while it fits 64 bits.
        if (parts->exponent <= std::countl_zero(parts->mantissa)) return JSON_NUMBER_INTEGER;
        return JSON_NUMBER_OTHER;
    }
    double magnitude = number < 0 ? -number : number;
    if (magnitude >= JSON_FIXED_NOTATION_LOW) return JSON_NUMBER_FRACTION;  // then k <= 66
    return JSON_NUMBER_OTHER;
}

uint32_t JsonNumberLength(double number) {
    JSON_NUMBER_PARTS parts;
    switch (JsonNumberForm(number, &parts)) {
        case JSON_NUMBER_ZERO:
            return std::signbit(number) ? 2 : 1;
        case JSON_NUMBER_INTEGER:
            return (parts.negative ? 1 : 0) + JsonDecimalDigits(parts.mantissa << parts.exponent);
        case JSON_NUMBER_FRACTION: {
            uint32_t places = uint32_t(-parts.exponent);
            uint64_t integer = places < 64 ? parts.mantissa >> places : 0;
            // Integer digits ("0" when below 1), the point, every binary place's digit.
            return (parts.negative ? 1 : 0) + JsonDecimalDigits(integer) + 1 + places;
        }
        default: {
            char text[JSON_NUMBER_TEXT];
            return JsonNumberFormat(number, text);
        }
    }
}

// The fraction's digits, `places` of them, of `fraction` / 2^places (below
// 1): each product by 10^n has the next n digits as its integer part.
template <typename UNIT>
static UNIT* JsonWriteFraction(UNIT* out, uint64_t mantissa, uint32_t places) {
#if defined(__SIZEOF_INT128__)
    // Up to 64 places, the fraction is the 64-bit fixed-point number F / 2^64
    // (its integer bits shifted out), and the high half of F * 10^n is the
    // next n digits, the low half what is left: four digits a multiplication,
    // whatever the places, where 64-bit products allowed fewer past 50.
    if (places <= 64) {
        uint64_t fixed = places == 64 ? mantissa : mantissa << (64 - places);
        uint32_t left = places;
        for (; left >= 4; left -= 4) {
            unsigned __int128 product = static_cast<unsigned __int128>(fixed) * 10000;
            uint32_t four = uint32_t(product >> 64);
            fixed = uint64_t(product);
            JsonWritePair(out, four / 100);
            JsonWritePair(out + 2, four % 100);
            out += 4;
        }
        if (left >= 2) {
            unsigned __int128 product = static_cast<unsigned __int128>(fixed) * 100;
            JsonWritePair(out, uint32_t(product >> 64));
            fixed = uint64_t(product);
            out += 2;
            left -= 2;
        }
        if (left == 1) *out++ = UNIT('0' + uint32_t((static_cast<unsigned __int128>(fixed) * 10) >> 64));
        return out;
    }
#endif
    // 64 bits hold the product while k <= 60; m < 2^67 here, so 128 bits
    // (two halves) always do.
    if (places <= 60) {
        uint64_t small = mantissa & ((uint64_t(1) << places) - 1);
        uint64_t smallMask = (uint64_t(1) << places) - 1;
        uint32_t left = places;
        // Four digits a step while the product fits (10^4 < 2^14),
        // then two (10^2 < 2^7), then one.
        if (places <= 50) {
            for (; left >= 4; left -= 4) {
                small *= 10000;
                uint32_t four = uint32_t(small >> places);
                small &= smallMask;
                JsonWritePair(out, four / 100);
                JsonWritePair(out + 2, four % 100);
                out += 4;
            }
        }
        if (places <= 57) {
            for (; left >= 2; left -= 2) {
                small *= 100;
                JsonWritePair(out, uint32_t(small >> places));
                small &= smallMask;
                out += 2;
            }
        }
        for (; left > 0; left--) {
            small *= 10;
            *out++ = UNIT('0' + uint32_t(small >> places));
            small &= smallMask;
        }
        return out;
    }
    // 60 < k <= 66: the fraction times 10 takes two 64-bit halves, and the
    // digit straddles their border.
    uint64_t high = 0;
    uint64_t low = places < 64 ? mantissa & ((uint64_t(1) << places) - 1) : mantissa;
    for (uint32_t i = 0; i < places; i++) {
        uint64_t lowPart = (low & 0xFFFFFFFFu) * 10;
        uint64_t highPart = (low >> 32) * 10 + (lowPart >> 32);
        low = (highPart << 32) | (lowPart & 0xFFFFFFFFu);
        high = high * 10 + (highPart >> 32);
        if (places >= 64) {
            *out++ = UNIT('0' + uint32_t(high >> (places - 64)));
            high &= (uint64_t(1) << (places - 64)) - 1;
        } else {
            *out++ = UNIT('0' + uint32_t((high << (64 - places)) | (low >> places)));
            high = 0;
            low &= (uint64_t(1) << places) - 1;
        }
    }
    return out;
}

// ---------------------------------------------------------------- exact digits

// The significant digits "%.99g" keeps.
constexpr uint32_t JSON_NUMBER_PRECISION = 99;

// A non-negative integer in base 10^9, least significant limb first. The
// largest one made is an odd mantissa below 2^53 times 5^1074 (a subnormal's
// digits): under 767 decimal digits, 86 limbs.
constexpr uint32_t JSON_LIMB_BASE = 1000000000;
constexpr uint32_t JSON_LIMB_DIGITS = 9;
constexpr uint32_t JSON_LIMBS = 88;

struct JSON_DECIMAL {
    uint32_t count;
    uint32_t limb[JSON_LIMBS];
};

// decimal *= factor, for a factor of at most 5^13: a limb times it plus the
// carry stays below 2^64.
static void JsonDecimalMultiply(JSON_DECIMAL* decimal, uint32_t factor) {
    uint64_t carry = 0;
    for (uint32_t i = 0; i < decimal->count; i++) {
        uint64_t product = uint64_t(decimal->limb[i]) * factor + carry;
        decimal->limb[i] = uint32_t(product % JSON_LIMB_BASE);
        carry = product / JSON_LIMB_BASE;
    }
    while (carry != 0) {
        decimal->limb[decimal->count++] = uint32_t(carry % JSON_LIMB_BASE);
        carry /= JSON_LIMB_BASE;
    }
}

// decimal *= base^power, in steps of base^step (base^step <= 5^13).
static void JsonDecimalMultiplyPower(JSON_DECIMAL* decimal, uint32_t base, uint32_t step, uint32_t power) {
    uint32_t stepFactor = 1;
    for (uint32_t i = 0; i < step; i++)
        stepFactor *= base;
    for (; power >= step; power -= step)
        JsonDecimalMultiply(decimal, stepFactor);
    uint32_t rest = 1;
    for (; power > 0; power--)
        rest *= base;
    if (rest != 1) JsonDecimalMultiply(decimal, rest);
}

// The "%.99g" text of m * 2^e (parts of a finite, non-zero double) at `text`;
// returns its length. The value is N * 10^shift with N an integer: m * 2^e
// when e >= 0, else m * 5^-e with the point moved -e places.
static uint32_t JsonNumberWriteExact(const JSON_NUMBER_PARTS& parts, char* text) {
    JSON_DECIMAL decimal;
    decimal.count = 0;
    for (uint64_t rest = parts.mantissa; rest != 0; rest /= JSON_LIMB_BASE)
        decimal.limb[decimal.count++] = uint32_t(rest % JSON_LIMB_BASE);
    int32_t shift = 0;
    if (parts.exponent >= 0) {
        JsonDecimalMultiplyPower(&decimal, 2, 29, uint32_t(parts.exponent));
    } else {
        JsonDecimalMultiplyPower(&decimal, 5, 13, uint32_t(-parts.exponent));
        shift = parts.exponent;
    }

    // N's digits, most significant first.
    char digits[JSON_LIMBS * JSON_LIMB_DIGITS];
    uint32_t count = 0;
    for (uint32_t top = decimal.limb[decimal.count - 1]; top != 0; top /= 10)
        count++;
    for (uint32_t at = count, top = decimal.limb[decimal.count - 1]; at > 0; top /= 10)
        digits[--at] = char('0' + top % 10);
    for (uint32_t i = decimal.count - 1; i-- > 0;) {
        for (uint32_t at = JSON_LIMB_DIGITS, limb = decimal.limb[i]; at > 0; limb /= 10)
            digits[count + --at] = char('0' + limb % 10);
        count += JSON_LIMB_DIGITS;
    }
    int32_t exponent = int32_t(count) - 1 + shift;  // of the first digit

    // Rounded to the precision, halfway cases to even, as printf rounds an
    // exact value in the default mode.
    if (count > JSON_NUMBER_PRECISION) {
        bool up = digits[JSON_NUMBER_PRECISION] > '5';
        if (digits[JSON_NUMBER_PRECISION] == '5') {
            up = ((digits[JSON_NUMBER_PRECISION - 1] - '0') & 1) != 0;
            for (uint32_t i = JSON_NUMBER_PRECISION + 1; i < count && !up; i++)
                up = digits[i] != '0';
        }
        count = JSON_NUMBER_PRECISION;
        if (up) {
            uint32_t at = count;
            while (at > 0 && digits[at - 1] == '9')
                digits[--at] = '0';
            if (at == 0) {
                digits[0] = '1';  // 99...9 became 10...0
                exponent++;
            } else {
                digits[at - 1]++;
            }
        }
    }
    while (count > 1 && digits[count - 1] == '0')
        count--;

    char* out = text;
    if (parts.negative) *out++ = '-';
    if (exponent >= -4 && exponent < int32_t(JSON_NUMBER_PRECISION)) {
        // Fixed notation with every kept digit.
        if (exponent < 0) {
            *out++ = '0';
            *out++ = '.';
            for (int32_t i = -1; i > exponent; i--)
                *out++ = '0';
            memcpy(out, digits, count);
            out += count;
        } else {
            uint32_t whole = uint32_t(exponent) + 1;
            for (uint32_t i = 0; i < whole; i++)
                *out++ = i < count ? digits[i] : '0';
            if (count > whole) {
                *out++ = '.';
                memcpy(out, digits + whole, count - whole);
                out += count - whole;
            }
        }
    } else {
        *out++ = digits[0];
        if (count > 1) {
            *out++ = '.';
            memcpy(out, digits + 1, count - 1);
            out += count - 1;
        }
        *out++ = 'e';
        *out++ = exponent < 0 ? '-' : '+';
        uint32_t magnitude = uint32_t(exponent < 0 ? -exponent : exponent);
        if (magnitude >= 100) *out++ = char('0' + magnitude / 100);
        *out++ = char('0' + magnitude / 10 % 10);
        *out++ = char('0' + magnitude % 10);
    }
    return uint32_t(out - text);
}

template <typename UNIT>
static uint32_t JsonNumberWrite(double number, UNIT* text) {
    JSON_NUMBER_PARTS parts;
    UNIT* out = text;
    switch (JsonNumberForm(number, &parts)) {
        case JSON_NUMBER_ZERO:
            if (std::signbit(number)) *out++ = UNIT('-');
            *out++ = UNIT('0');
            return uint32_t(out - text);
        case JSON_NUMBER_INTEGER: {
            if (parts.negative) *out++ = UNIT('-');
            uint64_t integer = parts.mantissa << parts.exponent;
            out = JsonWriteDecimal(out, integer, JsonDecimalDigits(integer));
            return uint32_t(out - text);
        }
        case JSON_NUMBER_FRACTION: {
            if (parts.negative) *out++ = UNIT('-');
            uint32_t places = uint32_t(-parts.exponent);
            uint64_t integer = places < 64 ? parts.mantissa >> places : 0;
            out = JsonWriteDecimal(out, integer, JsonDecimalDigits(integer));
            *out++ = UNIT('.');
            out = JsonWriteFraction(out, parts.mantissa, places);
            return uint32_t(out - text);
        }
        default: {
            char narrow[JSON_NUMBER_TEXT];
            uint32_t length = JsonNumberWriteExact(parts, narrow);
            for (uint32_t i = 0; i < length; i++)
                text[i] = UNIT(narrow[i]);
            return length;
        }
    }
}

uint32_t JsonNumberFormat(double number, char* text) {
    return JsonNumberWrite(number, text);
}

uint32_t JsonNumberFormatWide(double number, char16_t* text) {
    return JsonNumberWrite(number, text);
}
