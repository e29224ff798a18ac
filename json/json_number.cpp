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

// decimal *= factor, for a factor below 2^32: a limb times it plus the
// carry stays below 2^64.
static constexpr void JsonDecimalMultiply(uint32_t* limb, uint32_t* count, uint64_t factor) {
    uint64_t carry = 0;
    for (uint32_t i = 0; i < *count; i++) {
        uint64_t product = limb[i] * factor + carry;
        limb[i] = uint32_t(product % JSON_LIMB_BASE);
        carry = product / JSON_LIMB_BASE;
    }
    while (carry != 0) {
        limb[(*count)++] = uint32_t(carry % JSON_LIMB_BASE);
        carry /= JSON_LIMB_BASE;
    }
}

// The powers base^(step * j), j = 0 .. COUNT - 1, in base 10^9, one after
// another in `limb` (entry j from start[j] to start[j + 1]), made when the
// program is compiled. Taken in steps, a power of 5 or 2 is one product of
// the small part (mantissa times base^(power % step), a few limbs) by an
// entry, instead of a pass over the whole number per factor.
constexpr uint32_t JSON_POWER_STEP = 27;
constexpr uint32_t JSON_POWERS_OF_5 = 1074 / JSON_POWER_STEP + 1;  // down to 2^-1074
constexpr uint32_t JSON_POWERS_OF_2 = 1023 / JSON_POWER_STEP + 1;  // up to 2^1023 (an odd mantissa of 1)

template <uint32_t COUNT, uint32_t LIMBS>
struct JSON_POWER_TABLE {
    uint32_t start[COUNT + 1];
    uint32_t limb[LIMBS];
};

// Makes the entries into `start` and `limbs`; with both null, only counts
// their limbs.
static constexpr uint32_t JsonPowersMake(uint32_t base, uint32_t count, uint32_t* start, uint32_t* limbs) {
    uint32_t power[JSON_LIMBS] = {1};
    uint32_t powerCount = 1;
    uint32_t total = 0;
    for (uint32_t j = 0; j < count; j++) {
        if (start != nullptr) start[j] = total;
        for (uint32_t i = 0; i < powerCount; i++) {
            if (limbs != nullptr) limbs[total] = power[i];
            total++;
        }
        uint64_t factor = 1;
        for (uint32_t i = 0; i < JSON_POWER_STEP; i++) {
            if (factor * base > 0xFFFFFFFFu) {
                JsonDecimalMultiply(power, &powerCount, factor);
                factor = 1;
            }
            factor *= base;
        }
        JsonDecimalMultiply(power, &powerCount, factor);
    }
    if (start != nullptr) start[count] = total;
    return total;
}

template <uint32_t COUNT, uint32_t LIMBS>
static constexpr JSON_POWER_TABLE<COUNT, LIMBS> JsonPowers(uint32_t base) {
    JSON_POWER_TABLE<COUNT, LIMBS> table = {};
    JsonPowersMake(base, COUNT, table.start, table.limb);
    return table;
}

static constexpr auto JSON_POWERS_5 =
    JsonPowers<JSON_POWERS_OF_5, JsonPowersMake(5, JSON_POWERS_OF_5, nullptr, nullptr)>(5);
static constexpr auto JSON_POWERS_2 =
    JsonPowers<JSON_POWERS_OF_2, JsonPowersMake(2, JSON_POWERS_OF_2, nullptr, nullptr)>(2);

// m * base^power into `decimal`: the small part, then its product by the
// table's entry.
template <uint32_t COUNT, uint32_t LIMBS>
static void JsonDecimalPower(uint64_t mantissa, uint32_t base, uint32_t power,
                             const JSON_POWER_TABLE<COUNT, LIMBS>& table, JSON_DECIMAL* decimal) {
    uint32_t small[4];  // m < 2^53 times at most 5^26
    uint32_t smallCount = 0;
    for (uint64_t rest = mantissa; rest != 0; rest /= JSON_LIMB_BASE)
        small[smallCount++] = uint32_t(rest % JSON_LIMB_BASE);
    uint64_t factor = 1;
    for (uint32_t i = 0; i < power % JSON_POWER_STEP; i++) {
        if (factor * base > 0xFFFFFFFFu) {
            JsonDecimalMultiply(small, &smallCount, factor);
            factor = 1;
        }
        factor *= base;
    }
    JsonDecimalMultiply(small, &smallCount, factor);

    uint32_t entry = power / JSON_POWER_STEP;
    const uint32_t* big = table.limb + table.start[entry];
    uint32_t bigCount = table.start[entry + 1] - table.start[entry];
    // Column by column: at most four products (each below 10^18) and the
    // carry stay below 2^64, and each column takes one division.
    // The count ends at the highest limb that is not zero.
    uint64_t carry = 0;
    uint32_t count = 1;
    for (uint32_t column = 0; column < smallCount + bigCount; column++) {
        uint64_t sum = carry;
        uint32_t first = column >= bigCount ? column - bigCount + 1 : 0;
        for (uint32_t i = first; i < smallCount && i <= column; i++)
            sum += uint64_t(small[i]) * big[column - i];
        decimal->limb[column] = uint32_t(sum % JSON_LIMB_BASE);
        carry = sum / JSON_LIMB_BASE;
        if (decimal->limb[column] != 0) count = column + 1;
    }
    decimal->count = count;
}

// The "%.99g" text of m * 2^e (parts of a finite, non-zero double) at `text`;
// returns its length. The value is N * 10^shift with N an integer: m * 2^e
// when e >= 0, else m * 5^-e with the point moved -e places.
static uint32_t JsonNumberWriteExact(const JSON_NUMBER_PARTS& parts, char* text) {
    JSON_DECIMAL decimal;
    int32_t shift = 0;
    if (parts.exponent >= 0) {
        JsonDecimalPower(parts.mantissa, 2, uint32_t(parts.exponent), JSON_POWERS_2, &decimal);
    } else {
        JsonDecimalPower(parts.mantissa, 5, uint32_t(-parts.exponent), JSON_POWERS_5, &decimal);
        shift = parts.exponent;
    }

    // N's leading digits, most significant first: those of the top limb and
    // of enough limbs below it to pass the precision; whether any limb below
    // those is not zero is all that rounding needs of the rest.
    constexpr uint32_t leadingLimbs = JSON_NUMBER_PRECISION / JSON_LIMB_DIGITS + 2;
    char digits[leadingLimbs * JSON_LIMB_DIGITS];
    uint32_t top = decimal.count - 1;
    uint32_t count = JsonDecimalDigits(decimal.limb[top]);
    JsonWriteDecimal(digits, decimal.limb[top], count);
    uint32_t lowest = top > leadingLimbs - 1 ? top - (leadingLimbs - 1) : 0;
    for (uint32_t i = top; i-- > lowest;) {
        JsonWriteDecimal(digits + count, decimal.limb[i], JSON_LIMB_DIGITS);
        count += JSON_LIMB_DIGITS;
    }
    bool restNotZero = false;
    for (uint32_t i = 0; i < lowest; i++)
        restNotZero = restNotZero || decimal.limb[i] != 0;
    int32_t exponent = int32_t(count + JSON_LIMB_DIGITS * lowest) - 1 + shift;  // of the first digit

    // Rounded to the precision, halfway cases to even, as printf rounds an
    // exact value in the default mode.
    if (count > JSON_NUMBER_PRECISION) {
        bool up = digits[JSON_NUMBER_PRECISION] > '5';
        if (digits[JSON_NUMBER_PRECISION] == '5') {
            up = ((digits[JSON_NUMBER_PRECISION - 1] - '0') & 1) != 0;
            up = up || restNotZero;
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
