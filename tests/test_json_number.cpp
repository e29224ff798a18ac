// test_json_number.cpp - numbers against the C library: the text of every
// double is what "%.99g" prints, and every numeral reads back as strtod reads
// it. Both sides take shortcuts for common values, so these sweep wide.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "json/json_internal.h"

static std::string NumberText(double number) {
    char text[JSON_NUMBER_TEXT];
    uint32_t length = JsonNumberFormat(number, text);
    return std::string(text, length);
}

static std::string PrintfText(double number) {
    char text[256];
    snprintf(text, sizeof text, "%.99g", number);
    return text;
}

static std::string PrintfHex(double number) {
    char text[64];
    snprintf(text, sizeof text, "%a", number);
    return text;
}

static void ExpectSameText(double number) {
    if (!std::isfinite(number)) return;
    std::string expected = PrintfText(number);
    ASSERT_EQ(NumberText(number), expected);
    ASSERT_EQ(JsonNumberLength(number), expected.size()) << expected;
    char16_t wide[JSON_NUMBER_TEXT];
    uint32_t units = JsonNumberFormatWide(number, wide);
    ASSERT_EQ(std::string(wide, wide + units), expected);
}

TEST(JsonNumber, TextMatchesPrintfOnEdges) {
    const double edges[] = {0.0, -0.0, 1.0, -1.5, 18446744073709551616.0, 18446744073709551615.0, 1e21, 0.1,
                            0.0001, 9.999999999999999e-05, 0.00001, 1e100, -5e-324, 0.001328, 1e98,
                            -65.613616999999977, 1.7976931348623157e308, 2.2250738585072014e-308,
                            9007199254740993.0, 0.5, 123456.789e3,
                            // exactly 100 significant digits, the last a 5: a
                            // tie at the 99th, kept even and rounded up to even
                            1.2351230926799543e-20, 1.1022466963901639e-20};
    for (double number : edges) {
        SCOPED_TRACE(PrintfText(number));
        ExpectSameText(number);
    }
}

TEST(JsonNumber, TextMatchesPrintfOnRandomDoubles) {
    std::mt19937_64 random(20261213);
    for (int i = 0; i < 300000; i++) {
        ExpectSameText(std::bit_cast<double>(random()));  // every exponent, subnormals included
        // Values as documents hold them: short decimals and binary fractions.
        ExpectSameText(double(int64_t(random() % 2000000000) - 1000000000) / double(1u << (random() % 30)));
        ExpectSameText(double(int64_t(random() % 100000000) - 50000000) / 1000.0);
        if (HasFatalFailure()) return;
    }
}

// Reads `numeral` with JsonParseNumber and with strtod in the C locale (the
// suite never calls setlocale): the same bits, and the end after the last unit.
static void ExpectReadAsStrtod(const std::string& numeral) {
    std::u16string units(numeral.begin(), numeral.end());
    const char16_t* end = nullptr;
    double value = 0;
    ASSERT_EQ(JsonParseNumber(units.c_str(), &end, &value), JSON_ERROR_SUCCESS) << numeral;
    ASSERT_EQ(end, units.c_str() + units.size()) << numeral;
    ASSERT_EQ(std::bit_cast<uint64_t>(value), std::bit_cast<uint64_t>(std::strtod(numeral.c_str(), nullptr)))
        << numeral;
}

TEST(JsonNumber, NumeralsReadAsStrtodReadsThem) {
    std::mt19937_64 random(1213);
    char numeral[80];
    for (int i = 0; i < 250000; i++) {
        switch (i % 5) {
            case 0:
                snprintf(numeral, sizeof numeral, "%.17g", std::bit_cast<double>(random()));
                break;
            case 1:
                snprintf(numeral, sizeof numeral, "%.*f", int(random() % 18),
                         double(int64_t(random() % 200000000000) - 100000000000) / 1000.0);
                break;
            case 2:
                snprintf(numeral, sizeof numeral, "%llue%d",
                         (unsigned long long)(random() % 10000000000000000000ull), int(random() % 60) - 30);
                break;
            case 3:
                snprintf(numeral, sizeof numeral, "-0.%019llu",
                         (unsigned long long)(random() % 10000000000000000000ull));
                break;
            default:  // one multiplication or division by an exact power of ten
                snprintf(numeral, sizeof numeral, "%llue%d", (unsigned long long)(random() % (1ull << 53)),
                         int(random() % 45) - 22);
                break;
        }
        std::string text(numeral);
        if (text.find_first_of("ni") != std::string::npos) continue;  // nan, inf
        ExpectReadAsStrtod(text);
        if (HasFatalFailure()) return;
    }
}

// Short numerals whose one multiplication or division by an exact power of
// ten rounds twice where doubles are computed in wider registers (the x87
// unit of 32-bit x86 without SSE2): first to 64 bits, then to 53, one unit
// off in the last place. The rows hold the correctly rounded double.
TEST(JsonNumber, ShortNumeralsRoundOnce) {
    struct ROUNDING_CASE {
        const char* name;
        const char* numeral;
        double expected;
    };
    static const ROUNDING_CASE CASES[] = {
        {"fraction", "0.675004050538", 0x1.599a218374dc1p-1},
        {"divided_down", "2431748668354939e-10", 0x1.daf36ef47728bp+17},
        {"divided_up", "7251806250146286e-20", 0x1.3029ad3c6cdfbp-14},
        {"multiplied_down", "5411666661696023e19", 0x1.4d850b943171dp+115},
        {"multiplied_down_smaller", "1533396460102160e8", 0x1.03c4788f1038fp+77},
    };
    for (const ROUNDING_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
        std::u16string units(c.numeral, c.numeral + strlen(c.numeral));
        const char16_t* end = nullptr;
        double value = 0;
        ASSERT_EQ(JsonParseNumber(units.c_str(), &end, &value), JSON_ERROR_SUCCESS);
        EXPECT_EQ(std::bit_cast<uint64_t>(value), std::bit_cast<uint64_t>(c.expected))
            << c.numeral << " read as " << PrintfHex(value);
        EXPECT_EQ(std::bit_cast<uint64_t>(value), std::bit_cast<uint64_t>(std::strtod(c.numeral, nullptr)));
    }
}

// ---------------------------------------------------------------- long and halfway numerals

// A non-negative decimal integer (most significant digit first) times a factor
// below 2^31.
static std::string DecimalTimes(const std::string& digits, uint64_t factor) {
    std::string product(digits.size(), '0');
    uint64_t carry = 0;
    for (size_t i = digits.size(); i-- > 0;) {
        uint64_t sum = uint64_t(digits[i] - '0') * factor + carry;
        product[i] = char('0' + sum % 10);
        carry = sum / 10;
    }
    for (; carry != 0; carry /= 10)
        product.insert(product.begin(), char('0' + carry % 10));
    return product;
}

// A positive decimal integer minus one; "1" gives "0".
static std::string DecimalMinusOne(std::string digits) {
    size_t i = digits.size() - 1;
    for (; digits[i] == '0'; i--)
        digits[i] = '9';
    digits[i]--;
    if (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    return digits;
}

// The point halfway between the doubles mantissa * 2^power and
// (mantissa + 1) * 2^power, exactly: digits * 10^exponent.
static void Halfway(uint64_t mantissa, int power, std::string* digits, int* exponent) {
    std::string exact = std::to_string(2 * mantissa + 1);
    int twos = power - 1;
    *exponent = 0;
    for (; twos >= 20; twos -= 20)
        exact = DecimalTimes(exact, uint64_t(1) << 20);
    for (; twos > 0; twos--)
        exact = DecimalTimes(exact, 2);
    for (; twos <= -13; twos += 13, *exponent -= 13)  // 2^-13 = 5^13 / 10^13
        exact = DecimalTimes(exact, 1220703125);
    for (; twos < 0; twos++, (*exponent)--)
        exact = DecimalTimes(exact, 5);
    *digits = exact;
}

// digits * 10^exponent as a JSON numeral, the point after `integerDigits` of
// the digits (all of them: no fraction) and the rest in the exponent.
static std::string NumeralText(bool negative, const std::string& digits, size_t integerDigits, int exponent) {
    std::string text = negative ? "-" : "";
    text.append(digits, 0, integerDigits);
    if (integerDigits < digits.size()) text.append(1, '.').append(digits, integerDigits);
    int written = exponent + int(digits.size() - integerDigits);
    if (written != 0) text.append(1, 'e').append(std::to_string(written));
    return text;
}

// Numerals against strtod over what a one-pass converter can get wrong: 1 to
// 40 significant digits (past the 19 a 64-bit sum holds, and sums that wrap to
// exactly zero), leading zeros, points anywhere, exponents from underflow to
// overflow, and the exact halfway points between neighbouring doubles with
// the numerals just above and below them, where only the digits past the
// 19th decide the rounding.
TEST(JsonNumber, GeneratedNumeralsReadAsStrtod) {
    const char* edges[] = {
        "0",
        "-0",
        "0e999999",
        "-0.0E-999999",
        "0.000000000000000000000000000000000000000",
        "9007199254740992",
        "9007199254740993",
        "9007199254740995",
        "9007199254740993.000000000000000000001",
        "9007199254740992.999999999999999999999",
        "1e23",
        "8.589973e9",
        "9999999999999999999",
        "10000000000000000000",
        "18446744073709551615",
        "18446744073709551616",
        "36893488147419103232",
        "-18446744073709551616e-320",
        "0.0000000000000000000000000018446744073709551616",
        "1234567890123456789",
        "12345678901234567890",
        "1234567890123456789.0",
        "0.12345678901234567890",
        "1.7976931348623157e308",
        "1.7976931348623158e308",
        "1.79769313486231580793728971405301e308",
        "1.79769313486231580793728971405302e308",
        "-1.7976931348623159e308",
        "1e309",
        "1e-325",
        "2.2250738585072011e-308",
        "2.2250738585072012e-308",
        "2.2250738585072014e-308",
        "4.9406564584124654e-324",
        "2.4703282292062327e-324",
        "2.4703282292062328e-324",
        "-2.47032822920623272088e-324",
        "2.470328229206232720882e-324",
    };
    for (const char* edge : edges) {
        ExpectReadAsStrtod(edge);
        if (HasFatalFailure()) return;
    }

    std::mt19937_64 random(20240519);
    for (int i = 0; i < 100000; i++) {
        // Significant digits, with zeros inside them, written with some
        // leading zeros or the point anywhere, scaled to 10^-345 .. 10^315.
        size_t count = 1 + random() % 40;
        std::string digits(1, char('1' + random() % 9));
        for (size_t k = 1; k < count; k++)
            digits += char('0' + (random() % 3 == 0 ? 0 : random() % 10));
        int magnitude = int(random() % 661) - 345;
        bool negative = random() % 2 == 0;
        std::string text;
        if (random() % 4 == 0) {
            size_t zeros = 1 + random() % 25;  // the integer 0 and zeros after the point
            text = NumeralText(negative, std::string(zeros, '0').append(digits), 1,
                               magnitude + int(zeros) - int(digits.size()));
        } else {
            size_t integerDigits = 1 + random() % digits.size();
            text = NumeralText(negative, digits, integerDigits, magnitude - int(digits.size()));
        }
        ExpectReadAsStrtod(text);
        if (HasFatalFailure()) return;
    }
    for (int i = 0; i < 20000; i++) {
        // Halfway points of doubles from about 1e-24 to 1e109 (beyond, their
        // digits pass the numeral's 127 units), and the numerals one digit
        // longer just above and just below them.
        uint64_t mantissa = (uint64_t(1) << 52) | (random() & ((uint64_t(1) << 52) - 1));
        int power = int(random() % 440) - 132;
        std::string digits;
        int exponent = 0;
        Halfway(mantissa, power, &digits, &exponent);
        bool negative = random() % 2 == 0;
        size_t integerDigits = 1 + random() % digits.size();
        std::string above = NumeralText(negative, digits + "1", integerDigits, exponent - 1);
        std::string below = NumeralText(negative, DecimalMinusOne(digits) + "9", integerDigits, exponent - 1);
        // The numerals are what they claim: the neighbours lie either side.
        ASSERT_EQ(std::fabs(std::strtod(below.c_str(), nullptr)), std::ldexp(double(mantissa), power))
            << below;
        ASSERT_EQ(std::fabs(std::strtod(above.c_str(), nullptr)), std::ldexp(double(mantissa + 1), power))
            << above;
        ExpectReadAsStrtod(NumeralText(negative, digits, integerDigits, exponent));
        ExpectReadAsStrtod(above);
        ExpectReadAsStrtod(below);
        if (HasFatalFailure()) return;
    }
}
