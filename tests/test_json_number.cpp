// test_json_number.cpp - numbers against the C library: the text of every
// double is what "%.99g" prints, and every numeral reads back as strtod reads
// it. Both sides take shortcuts for common values, so these sweep wide.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

static void ExpectSameText(double number) {
    if (!std::isfinite(number)) return;
    std::string expected = PrintfText(number);
    ASSERT_EQ(NumberText(number), expected);
    ASSERT_EQ(JsonNumberLength(number), expected.size()) << expected;
}

TEST(JsonNumber, TextMatchesPrintfOnEdges) {
    const double edges[] = {0.0,
                            -0.0,
                            1.0,
                            -1.5,
                            18446744073709551616.0,
                            18446744073709551615.0,
                            1e21,
                            0.1,
                            0.0001,
                            9.999999999999999e-05,
                            0.00001,
                            1e100,
                            -5e-324,
                            0.001328,
                            1e98,
                            -65.613616999999977,
                            1.7976931348623157e308,
                            2.2250738585072014e-308,
                            9007199254740993.0,
                            0.5,
                            123456.789e3};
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

TEST(JsonNumber, NumeralsReadAsStrtodReadsThem) {
    std::mt19937_64 random(1213);
    char numeral[80];
    for (int i = 0; i < 200000; i++) {
        switch (i % 4) {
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
            default:
                snprintf(numeral, sizeof numeral, "-0.%019llu",
                         (unsigned long long)(random() % 10000000000000000000ull));
                break;
        }
        std::string text(numeral);
        if (text.find_first_of("ni") != std::string::npos) continue;  // nan, inf
        std::u16string units(text.begin(), text.end());
        const char16_t* end = nullptr;
        double value = 0;
        ASSERT_EQ(JsonParseNumber(units.c_str(), &end, &value), JSON_ERROR_SUCCESS) << text;
        ASSERT_EQ(end, units.c_str() + units.size()) << text;
        ASSERT_EQ(std::bit_cast<uint64_t>(value), std::bit_cast<uint64_t>(std::strtod(numeral, nullptr)))
            << text;
    }
}
