// test_platform.cpp - UTF-8 <-> UTF-16 conversion, whole-file reads and sizes,
// and the tools' text helpers over them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "runtime/mem.h"
#include "runtime/mem_heap.h"
#include "tests/test_support.h"
#include "tools/file.h"
#include "tools/text.h"

// ---------------------------------------------------------------- UTF-8 to UTF-16

struct DECODE_CASE {
    const char* name;
    std::string bytes;
    std::u16string units;  // as bytes.decode('utf-8', 'replace') gives them
};

// Hex escapes are split ("\xFFFD" u"b") where a letter follows, so that the
// escape ends where it should.
static const DECODE_CASE DECODE_CASES[] = {
    // well-formed
    {"ascii", "abc", u"abc"},
    {"ascii_runs_around_two_byte", "abcdefghij\xC3\xA9klmnopqrs", u"abcdefghij\x00E9klmnopqrs"},
    {"two_byte", "\xC3\xA9", u"\x00E9"},
    {"three_byte", "\xE2\x82\xAC", u"\x20AC"},
    {"four_byte_to_pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
    {"last_scalar_to_pair", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
    {"u_ffff", "\xEF\xBF\xBF", u"\xFFFF"},
    {"byte_order_mark_kept", "\xEF\xBB\xBFx",
     u"\xFEFF"
     u"x"},
    {"range_edges", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80",
     u"\x007F\x0080\x07FF\x0800\xD7FF\xE000\xD800\xDC00"},
    // ill-formed: one U+FFFD per maximal subpart
    {"lone_continuation",
     "a\x80"
     "b",
     u"a\xFFFD"
     u"b"},
    {"two_continuations", "\x80\xBF", u"\xFFFD\xFFFD"},
    {"overlong_c0", "\xC0\xAF", u"\xFFFD\xFFFD"},
    {"overlong_c1", "\xC1\xBF", u"\xFFFD\xFFFD"},
    {"overlong_e0", "\xE0\x9F\xBF", u"\xFFFD\xFFFD\xFFFD"},
    {"overlong_f0", "\xF0\x8F\xBF\xBF", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
    {"encoded_surrogate", "\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},
    {"above_10ffff", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
    {"f5_and_ff", "\xF5\xFF", u"\xFFFD\xFFFD"},
    {"truncated_three_at_end", "x\xE2\x82", u"x\xFFFD"},
    {"truncated_four_then_ascii",
     "\xF0\x9F\x98"
     "A",
     u"\xFFFD"
     u"A"},
    {"truncated_two_then_lead", "\xC3\xC3\xA9", u"\xFFFD\x00E9"},
    {"f0_then_low_continuation", "\xF0\x80", u"\xFFFD\xFFFD"},
    {"truncated_three_then_ascii",
     "\xE2\x82"
     "A",
     u"\xFFFD"
     u"A"},
    {"ascii_run_then_truncated", "abcdefghijklmno\xE2", u"abcdefghijklmno\xFFFD"},
};

// The units with each run of U+FFFD as one.
static std::u16string CollapseReplacements(const std::u16string& units) {
    std::u16string result;
    for (char16_t unit : units) {
        if (unit != u'\xFFFD' || result.empty() || result.back() != u'\xFFFD') result += unit;
    }
    return result;
}

TEST(PlatformUtf8, DecodeToUtf16) {
    for (const DECODE_CASE& c : DECODE_CASES) {
        SCOPED_TRACE(c.name);
        // The system converter on Windows decides how many U+FFFD an ill-formed
        // sequence becomes (fewer than one per maximal subpart where a second
        // byte is out of range); there only the count may differ.
        std::u16string expected = c.units;
        std::u16string system = TestUtf16(c.bytes);
        if (TestTargetWindows() && CollapseReplacements(system) == CollapseReplacements(c.units))
            expected = system;
        uint32_t count = uint32_t(c.bytes.size());
        uint32_t needed =
            PlatformMultiByteToWide(PLATFORM_CODE_PAGE_UTF8, 0, c.bytes.data(), count, nullptr, 0);
        EXPECT_EQ(needed, expected.size()) << "measuring";
        std::u16string out(expected.size() + 4, u'#');
        uint32_t written = PlatformMultiByteToWide(PLATFORM_CODE_PAGE_UTF8, 0, c.bytes.data(), count,
                                                   out.data(), uint32_t(out.size()));
        EXPECT_EQ(written, needed) << "converting writes what measuring counted";
        EXPECT_EQ(out.substr(0, written), expected);
        EXPECT_EQ(out.substr(written), u"####") << "nothing past the units written";

        // One unit too few fails without writing past the buffer.
        if (expected.size() >= 2) {
            uint32_t capacity = uint32_t(expected.size() - 1);
            std::u16string small(expected.size(), u'#');
            EXPECT_EQ(PlatformMultiByteToWide(PLATFORM_CODE_PAGE_UTF8, 0, c.bytes.data(), count, small.data(),
                                              capacity),
                      0u);
            EXPECT_EQ(PlatformLastError(), PLATFORM_ERROR_INSUFFICIENT_BUFFER);
            EXPECT_EQ(small[capacity], u'#');
        }
    }
}

TEST(PlatformUtf8, DecodeRefusals) {
    char16_t out[8];
    struct REFUSAL_CASE {
        const char* name;
        uint32_t codePage;
        uint32_t flags;
        uint32_t count;
        char16_t* out;
        uint32_t capacity;
        uint32_t error;
    };
    const REFUSAL_CASE cases[] = {
        {"buffer_too_small", PLATFORM_CODE_PAGE_UTF8, 0, 4, out, 3, PLATFORM_ERROR_INSUFFICIENT_BUFFER},
        {"nothing_to_convert", PLATFORM_CODE_PAGE_UTF8, 0, 0, nullptr, 0, PLATFORM_ERROR_INVALID_PARAMETER},
        {"other_code_page", 1252, 0, 4, nullptr, 0, PLATFORM_ERROR_INVALID_PARAMETER},
        {"buffer_without_size", PLATFORM_CODE_PAGE_UTF8, 0, 4, out, 0, PLATFORM_ERROR_INVALID_PARAMETER},
        {"flags", PLATFORM_CODE_PAGE_UTF8, 8, 4, nullptr, 0, PLATFORM_ERROR_INVALID_FLAGS},
        // counts past 31 bits, refused before the input is read
        {"count_past_31_bits", PLATFORM_CODE_PAGE_UTF8, 0, 0x80000000u, nullptr, 0,
         PLATFORM_ERROR_INVALID_PARAMETER},
        {"capacity_past_31_bits", PLATFORM_CODE_PAGE_UTF8, 0, 4, out, 0x80000000u,
         PLATFORM_ERROR_INVALID_PARAMETER},
    };
    for (const REFUSAL_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PlatformMultiByteToWide(c.codePage, c.flags, "abcd", c.count, c.out, c.capacity), 0u);
        EXPECT_EQ(PlatformLastError(), c.error);
    }
}

// ---------------------------------------------------------------- UTF-16 to UTF-8

TEST(PlatformUtf8, EncodeFromUtf16) {
    struct ENCODE_CASE {
        const char* name;
        std::u16string units;
        std::string bytes;
    };
    const ENCODE_CASE cases[] = {
        {"ascii_runs", u"abcdefghi", "abcdefghi"},
        {"two_and_three_byte", u"\x00E9\x07FF\x0800\xFFFF", "\xC3\xA9\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {"pair_to_four_bytes",
         u"a\xD83D\xDE00"
         u"b",
         "a\xF0\x9F\x98\x80"
         "b"},
        {"last_pair", u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
        {"unpaired_high", u"\xD800", "\xEF\xBF\xBD"},
        {"unpaired_low", u"\xDC00", "\xEF\xBF\xBD"},
        {"high_then_ascii",
         u"\xD800"
         u"A",
         "\xEF\xBF\xBD"
         "A"},
        {"reversed_pair", u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"high_then_high_pair", u"\xD800\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"nul_unit", std::u16string(1, u'\0'), std::string(1, '\0')},
    };
    for (const ENCODE_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t count = uint32_t(c.units.size());
        uint32_t needed =
            PlatformWideToMultiByte(PLATFORM_CODE_PAGE_UTF8, 0, c.units.data(), count, nullptr, 0);
        EXPECT_EQ(needed, c.bytes.size());
        std::string out(c.bytes.size() + 4, '#');
        uint32_t written = PlatformWideToMultiByte(PLATFORM_CODE_PAGE_UTF8, 0, c.units.data(), count,
                                                   out.data(), uint32_t(out.size()));
        EXPECT_EQ(written, needed);
        EXPECT_EQ(out.substr(0, written), c.bytes);
        EXPECT_EQ(out.substr(written), "####");
        if (c.bytes.size() >= 2) {
            uint32_t capacity = uint32_t(c.bytes.size() - 1);
            std::string small(c.bytes.size(), '#');
            EXPECT_EQ(PlatformWideToMultiByte(PLATFORM_CODE_PAGE_UTF8, 0, c.units.data(), count, small.data(),
                                              capacity),
                      0u);
            EXPECT_EQ(PlatformLastError(), PLATFORM_ERROR_INSUFFICIENT_BUFFER);
            EXPECT_EQ(small[capacity], '#');
        }
    }
    EXPECT_EQ(PlatformWideToMultiByte(PLATFORM_CODE_PAGE_UTF8, 1, u"a", 1, nullptr, 0), 0u);
    EXPECT_EQ(PlatformLastError(), PLATFORM_ERROR_INVALID_FLAGS);
}

// ---------------------------------------------------------------- files

TEST(PlatformFiles, ReadAndSize) {
    std::string directory = TestTempDir();
    std::string file = directory + "/five.json";
    std::string empty = directory + "/empty.json";
    std::string missing = directory + "/missing.json";
    TestWriteFile(file, "[1,2]");
    TestWriteFile(empty, "");

    uint32_t size = 77;
    EXPECT_TRUE(FileGetSize(file.c_str(), &size));
    EXPECT_EQ(size, 5u);
    EXPECT_TRUE(FileGetSize(file.c_str(), nullptr));
    EXPECT_TRUE(FileGetSize(empty.c_str(), &size));
    EXPECT_EQ(size, 0u);
    size = 77;
    EXPECT_FALSE(FileGetSize(missing.c_str(), &size));
    EXPECT_FALSE(FileGetSize(missing.c_str(), nullptr));
    EXPECT_EQ(size, 77u) << "stored only on success";
    EXPECT_TRUE(FileGetSize(directory.c_str(), &size)) << "the size query does not ask what the path is";

    struct READ_CASE {
        const char* name;
        std::string path;
        uint32_t count;
        bool ok;
        std::string bytes;
    };
    const READ_CASE cases[] = {
        {"exact_size", file, 5, true, "[1,2]"},
        {"fewer_than_the_file", file, 3, true, "[1,"},
        {"more_than_the_file", file, 6, false, ""},
        {"empty_file", empty, 0, true, ""},
        {"empty_file_asked_one", empty, 1, false, ""},
        {"directory", directory, 0, false, ""},
        {"missing", missing, 0, false, ""},
    };
    for (const READ_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[16];
        memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(FileReadAll(c.path.c_str(), buffer, c.count), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(buffer, c.count), c.bytes);
            EXPECT_EQ(buffer[c.count], '#') << "nothing past the count";
        }
    }
}

// Sizes near 4 GiB, in sparse files that cost no disk.
TEST(PlatformFiles, SizeLimit) {
    std::string directory = TestTempDir();
    std::string largest = directory + "/largest.json";
    std::string tooLarge = directory + "/too-large.json";
    TestWriteFile(largest, "");
    TestWriteFile(tooLarge, "");
    std::filesystem::resize_file(largest, 0xFFFFFFFFull);
    std::filesystem::resize_file(tooLarge, 0x100000000ull);

    uint32_t size = 77;
    EXPECT_TRUE(FileGetSize(largest.c_str(), &size));
    EXPECT_EQ(size, 0xFFFFFFFFu);
    size = 77;
    EXPECT_FALSE(FileGetSize(tooLarge.c_str(), &size));
    EXPECT_EQ(size, 77u);
    EXPECT_TRUE(FileGetSize(tooLarge.c_str(), nullptr)) << "without a size, only that it exists";
}

// ---------------------------------------------------------------- text helpers

TEST(ToolText, StrFindLastChar) {
    struct FIND_CASE {
        const char* name;
        const char* text;
        char byte;
        int found;  // offset, or -1 for null
    };
    const FIND_CASE cases[] = {
        {"last_of_several", "dir\\sub\\a.json", '\\', 7},
        {"first_byte", "\\a", '\\', 0},
        {"last_byte", "a\\", '\\', 1},
        {"none", "dir/a.json", '\\', -1},
        {"empty", "", '\\', -1},
        {"byte_zero", "abc", '\0', -1},
        {"high_byte",
         "a\xE9"
         "b\xE9",
         '\xE9', 3},
    };
    for (const FIND_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        const char* found = StrFindLastChar(c.text, c.byte);
        if (c.found < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            EXPECT_EQ(found, c.text + c.found);
        }
    }
}

TEST(ToolText, Utf8Decode) {
    struct TEXT_CASE {
        const char* name;
        const char* bytes;
        std::u16string text;
    };
    const TEXT_CASE cases[] = {
        {"empty", "", u""},
        {"mixed", "h\xC3\xA9\xF0\x9F\x98\x80", u"h\x00E9\xD83D\xDE00"},
        {"ill_formed_replaced", "[\"\xFF\"]", u"[\"\xFFFD\"]"},
        {"byte_order_mark_kept", "\xEF\xBB\xBF{}", u"\xFEFF{}"},
    };
    uint32_t live = MemLiveBlocks();
    for (const TEXT_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        MEM_HEAP_STATE before;
        MemHeapStatistics(&before);
        char16_t* text = nullptr;
        ASSERT_TRUE(Utf8Decode(c.bytes, &text));
        MEM_HEAP_STATE after;
        MemHeapStatistics(&after);
        // One block of exactly the units and their terminator.
        EXPECT_EQ(after.allocations - before.allocations, 1u);
        EXPECT_EQ(after.bytesInUse - before.bytesInUse, (c.text.size() + 1) * 2);
        EXPECT_EQ(std::u16string(text, c.text.size() + 1), c.text + u'\0');
        MemFreeAt(&text);
        EXPECT_EQ(MemLiveBlocks(), live);
    }

    // Failures store nothing and keep nothing.
    char16_t* text = nullptr;
    EXPECT_FALSE(TextDecode(1252, "abc", &text));
    PlatformFaultArm(PLATFORM_FAULT_HEAP, 1);
    EXPECT_FALSE(Utf8Decode("abc", &text));
    PlatformFaultReset();
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(MemLiveBlocks(), live);
}
