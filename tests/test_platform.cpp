// test_platform.cpp - UTF-8 <-> UTF-16 conversion, whole-file reads and sizes,
// and the tools' text helpers over them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "runtime/mem.h"
#include "runtime/mem_heap.h"
#include "tests/test_support.h"
#include "tools/file.h"
#include "tools/text.h"
#include "tools/tool.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

// ---------------------------------------------------------------- UTF-8 to UTF-16

struct DECODE_CASE {
    const char* name;
    std::string bytes;
    std::u16string units;
};

// Hex escapes are split ("\x00E9" u"b") where a letter follows, so that the
// escape ends where it should.
static const DECODE_CASE DECODE_CASES[] = {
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
};

// Input that is not well-formed UTF-8: refused, whatever comes around it.
static const struct {
    const char* name;
    std::string bytes;
} ILL_FORMED_CASES[] = {
    {"latin1", "caf\xE9"},
    {"lone_continuation",
     "a\x80"
     "b"},
    {"two_continuations", "\x80\xBF"},
    {"overlong_c0", "\xC0\xAF"},
    {"overlong_c1", "\xC1\xBF"},
    {"overlong_e0", "\xE0\x9F\xBF"},
    {"overlong_f0", "\xF0\x8F\xBF\xBF"},
    {"encoded_surrogate", "\xED\xA0\x80"},
    {"above_10ffff", "\xF4\x90\x80\x80"},
    {"f5_and_ff", "\xF5\xFF"},
    {"truncated_three_at_end", "x\xE2\x82"},
    {"truncated_four_then_ascii", "\xF0\x9F\x98.A"},
    {"truncated_two_then_lead", "\xC3\xC3\xA9"},
    {"ascii_run_then_truncated", "abcdefghijklmno\xE2"},
    {"well_formed_then_stray", "abcdefghijklmnopqrstuvwxyz\xE2\x82\xAC\xBF"},
};

TEST(PlatformUtf8, DecodeToUtf16) {
    for (const DECODE_CASE& c : DECODE_CASES) {
        SCOPED_TRACE(c.name);
        uint32_t count = uint32_t(c.bytes.size());
        const uint32_t flags = PLATFORM_MB_ERR_INVALID_CHARS;
        uint32_t needed =
            PlatformMultiByteToWide(PLATFORM_CODE_PAGE_UTF8, flags, c.bytes.data(), count, nullptr, 0);
        EXPECT_EQ(needed, c.units.size()) << "measuring";
        std::u16string out(c.units.size() + 4, u'#');
        uint32_t written = PlatformMultiByteToWide(PLATFORM_CODE_PAGE_UTF8, flags, c.bytes.data(), count,
                                                   out.data(), uint32_t(out.size()));
        EXPECT_EQ(written, needed) << "converting writes what measuring counted";
        EXPECT_EQ(out.substr(0, written), c.units);
        EXPECT_EQ(out.substr(written), u"####") << "nothing past the units written";

        // One unit too few fails without writing past the buffer.
        if (c.units.size() >= 2) {
            uint32_t capacity = uint32_t(c.units.size() - 1);
            std::u16string small(c.units.size(), u'#');
            EXPECT_EQ(PlatformMultiByteToWide(PLATFORM_CODE_PAGE_UTF8, flags, c.bytes.data(), count,
                                              small.data(), capacity),
                      0u);
            EXPECT_EQ(PlatformLastError(), PLATFORM_ERROR_INSUFFICIENT_BUFFER);
            EXPECT_EQ(small[capacity], u'#');
        }
    }
}

TEST(PlatformUtf8, IllFormedRefused) {
    for (const auto& c : ILL_FORMED_CASES) {
        SCOPED_TRACE(c.name);
        uint32_t count = uint32_t(c.bytes.size());
        const uint32_t flags = PLATFORM_MB_ERR_INVALID_CHARS;
        EXPECT_EQ(PlatformMultiByteToWide(PLATFORM_CODE_PAGE_UTF8, flags, c.bytes.data(), count, nullptr, 0),
                  0u);
        EXPECT_EQ(PlatformLastError(), PLATFORM_ERROR_NO_UNICODE_TRANSLATION) << "measuring";
        std::u16string out(c.bytes.size() + 4, u'#');
        EXPECT_EQ(PlatformMultiByteToWide(PLATFORM_CODE_PAGE_UTF8, flags, c.bytes.data(), count, out.data(),
                                          uint32_t(out.size())),
                  0u);
        EXPECT_EQ(PlatformLastError(), PLATFORM_ERROR_NO_UNICODE_TRANSLATION) << "converting";
        // Through the tools' decoding, as every program loads a file.
        char16_t* wide = nullptr;
        EXPECT_FALSE(Utf8Decode(c.bytes.c_str(), &wide));
        EXPECT_EQ(wide, nullptr);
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
    const uint32_t refuse = PLATFORM_MB_ERR_INVALID_CHARS;
    const REFUSAL_CASE cases[] = {
        {"buffer_too_small", PLATFORM_CODE_PAGE_UTF8, refuse, 4, out, 3, PLATFORM_ERROR_INSUFFICIENT_BUFFER},
        {"nothing_to_convert", PLATFORM_CODE_PAGE_UTF8, refuse, 0, nullptr, 0,
         PLATFORM_ERROR_INVALID_PARAMETER},
        {"other_code_page", 1252, refuse, 4, nullptr, 0, PLATFORM_ERROR_INVALID_PARAMETER},
        {"buffer_without_size", PLATFORM_CODE_PAGE_UTF8, refuse, 4, out, 0, PLATFORM_ERROR_INVALID_PARAMETER},
        {"flags_zero_would_replace", PLATFORM_CODE_PAGE_UTF8, 0, 4, nullptr, 0, PLATFORM_ERROR_INVALID_FLAGS},
        {"other_flags", PLATFORM_CODE_PAGE_UTF8, 1, 4, nullptr, 0, PLATFORM_ERROR_INVALID_FLAGS},
        // counts past 31 bits, refused before the input is read
        {"count_past_31_bits", PLATFORM_CODE_PAGE_UTF8, refuse, 0x80000000u, nullptr, 0,
         PLATFORM_ERROR_INVALID_PARAMETER},
        {"capacity_past_31_bits", PLATFORM_CODE_PAGE_UTF8, refuse, 4, out, 0x80000000u,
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

// Long runs of ASCII go through the block paths (32 bytes or 16 units at a
// time where the processor has AVX2, 16 and 8 with SSE2, 8 and 4 a word):
// into a buffer one unit or byte short, each direction refuses without
// writing past the buffer's end, whatever path meets the end of the room.
TEST(PlatformUtf8, LongRunsIntoShortBuffers) {
    for (uint32_t length : {7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 63u, 64u, 65u, 100u, 1000u}) {
        SCOPED_TRACE(length);
        std::string bytes;
        for (uint32_t i = 0; i < length; i++)
            bytes += char('a' + i % 26);
        std::u16string units(bytes.begin(), bytes.end());
        for (uint32_t shortBy : {1u, 2u}) {
            if (shortBy >= length) continue;
            uint32_t capacity = length - shortBy;
            std::u16string wide(length + 8, u'#');
            EXPECT_EQ(PlatformMultiByteToWide(PLATFORM_CODE_PAGE_UTF8, PLATFORM_MB_ERR_INVALID_CHARS,
                                              bytes.data(), length, wide.data(), capacity),
                      0u);
            EXPECT_EQ(PlatformLastError(), PLATFORM_ERROR_INSUFFICIENT_BUFFER);
            EXPECT_EQ(wide.substr(capacity), std::u16string(length + 8 - capacity, u'#'))
                << "written past the room";
            std::string narrow(length + 8, '#');
            EXPECT_EQ(PlatformWideToMultiByte(PLATFORM_CODE_PAGE_UTF8, 0, units.data(), length, narrow.data(),
                                              capacity),
                      0u);
            EXPECT_EQ(PlatformLastError(), PLATFORM_ERROR_INSUFFICIENT_BUFFER);
            EXPECT_EQ(narrow.substr(capacity), std::string(length + 8 - capacity, '#'))
                << "written past the room";
        }
        // With room enough, the whole run, exactly.
        std::u16string wide(length, u'#');
        EXPECT_EQ(PlatformMultiByteToWide(PLATFORM_CODE_PAGE_UTF8, PLATFORM_MB_ERR_INVALID_CHARS,
                                          bytes.data(), length, wide.data(), length),
                  length);
        EXPECT_EQ(wide, units);
        std::string narrow(length, '#');
        EXPECT_EQ(
            PlatformWideToMultiByte(PLATFORM_CODE_PAGE_UTF8, 0, units.data(), length, narrow.data(), length),
            length);
        EXPECT_EQ(narrow, bytes);
    }
}

#if (defined(__x86_64__) || defined(__i386__)) && !defined(_WIN32)
// The conversions ask the processor themselves (the compiler's built-in test
// costs every start a probe of every feature): the same answer as that test.
TEST(PlatformUtf8, Avx2AskedAsTheCompilerAsks) {
    EXPECT_EQ(PlatformCpuHasAvx2(), __builtin_cpu_supports("avx2") != 0);
}
#endif

// ---------------------------------------------------------------- files

// A whole-file read as the loading step makes it: the open, then FileReadAll.
//   read  out: the bytes read, on success.
static FILE_READ TestFileReadAll(const std::string& path, std::string* read) {
    PLATFORM_FILE file = {-1, -1, nullptr, {}};
    if (PlatformFileOpen(path.c_str(), false, &file) != PLATFORM_OPEN_DONE) return FILE_READ_FAILED;
    char* block = nullptr;
    uint32_t size = 0;
    FILE_READ result = FileReadAll(&file, &block, &size);
    if (result == FILE_READ_DONE) *read = std::string(block, size);
    PlatformFileClose(&file);
    MemFreeAt(&block);
    return result;
}

// The open tells what the path names; the read takes the size the open saw.
TEST(PlatformFiles, OpenAndRead) {
    std::string directory = TestTempDir();
    std::string five = directory + "/five.json";
    std::string empty = directory + "/empty.json";
    TestWriteFile(five, "[1,2]");
    TestWriteFile(empty, "");

    struct OPEN_CASE {
        const char* name;
        std::string path;
        PLATFORM_OPEN opened;
        uint64_t size;   // as the open reports it
        FILE_READ read;  // reading it whole
        std::string bytes;
    };
    const OPEN_CASE cases[] = {
        {"file", five, PLATFORM_OPEN_DONE, 5, FILE_READ_DONE, "[1,2]"},
        {"empty_file", empty, PLATFORM_OPEN_DONE, 0, FILE_READ_DONE, ""},
        {"missing", directory + "/missing.json", PLATFORM_OPEN_MISSING, 0, FILE_READ_FAILED, ""},
        {"missing_directory", directory + "/none/a.json", PLATFORM_OPEN_MISSING, 0, FILE_READ_FAILED, ""},
        {"file_as_directory", five + "/a.json", PLATFORM_OPEN_MISSING, 0, FILE_READ_FAILED, ""},
    };
    uint32_t live = MemLiveBlocks();
    for (const OPEN_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        PLATFORM_FILE file = {-1, -1, nullptr, {}};
        PLATFORM_OPEN opened = PlatformFileOpen(c.path.c_str(), false, &file);
        EXPECT_EQ(opened, c.opened);
        if (opened == PLATFORM_OPEN_DONE) {
            EXPECT_EQ(file.loaded.size, c.size);
            EXPECT_TRUE(file.loaded.regular);
            PlatformFileClose(&file);
        } else {
            EXPECT_EQ(file.handle, -1) << "written only on success";
        }
        std::string read;
        EXPECT_EQ(TestFileReadAll(c.path, &read), c.read);
        if (c.read == FILE_READ_DONE) {
            EXPECT_EQ(read, c.bytes);
        }
        EXPECT_EQ(MemLiveBlocks(), live);
    }
    // A directory opens (on Linux) and fails to read; on Windows it fails to open.
    std::string read;
    EXPECT_EQ(TestFileReadAll(directory, &read), FILE_READ_FAILED);
}

// A file that grows, shrinks or is written again between the open and the end
// of the read (a hook acts on it right after the open) fails the read.
TEST(PlatformFiles, ChangesDuringTheRead) {
    struct CHANGE_CASE {
        const char* name;
        const char* change;  // what the hook does to the file
        FILE_READ read;
    };
    const CHANGE_CASE cases[] = {
        {"untouched", "", FILE_READ_DONE},
        {"appended", "append", FILE_READ_FAILED},
        {"truncated", "truncate", FILE_READ_FAILED},
        {"rewritten in place, same size", "rewrite", FILE_READ_FAILED},
    };
    for (const CHANGE_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = TestTempDir() + "/a.json";
        TestWriteFile(path, "[1,2,3]");
        TEST_FILE_CHANGE change = {path, c.change};
        PlatformHookSet(PLATFORM_HOOK_OPENED, TestChangeFile, &change);
        std::string read;
        EXPECT_EQ(TestFileReadAll(path, &read), c.read);
        PlatformFaultReset();
        if (c.read == FILE_READ_DONE) {
            EXPECT_EQ(read, "[1,2,3]");
        }
    }
}

// What is not a regular file is read to its end: a FIFO that a child writes
// more than the first block's worth into, a /proc file whose size reads 0, a
// sysfs file that reports a size it does not hold.
TEST(PlatformFiles, ReadToTheEnd) {
    if (TestTargetWindows()) GTEST_SKIP() << "FIFOs, /proc and /sys are Linux's";
    std::string fifo = TestTempDir() + "/fifo";
    std::string bytes(200000, 'x');
    bytes[0] = '"';
    bytes.back() = '"';
    ASSERT_TRUE(TestStartFifoWriter(fifo, bytes));
    std::string read;
    EXPECT_EQ(TestFileReadAll(fifo, &read), FILE_READ_DONE);
    EXPECT_EQ(read, bytes);

    EXPECT_EQ(TestFileReadAll("/proc/self/stat", &read), FILE_READ_DONE);
    EXPECT_GT(read.size(), 10u);

    const char* sysfs = "/sys/kernel/mm/transparent_hugepage/hpage_pmd_size";
    PLATFORM_FILE file = {-1, -1, nullptr, {}};
    if (PlatformFileOpen(sysfs, false, &file) != PLATFORM_OPEN_DONE) GTEST_SKIP() << "no " << sysfs;
    uint64_t reported = file.loaded.size;
    PlatformFileClose(&file);
    read.clear();
    EXPECT_EQ(TestFileReadAll(sysfs, &read), FILE_READ_DONE);
    EXPECT_GT(read.size(), 0u);
    EXPECT_LT(read.size(), reported) << "the file holds less than its reported size";
    EXPECT_EQ(read.back(), '\n');
}

// Sizes from 2 GiB to 4 GiB, in sparse files that cost no disk: the open
// reports them whole, on 32-bit machines too (where an off_t of 32 bits would
// make the open fail); the load step turns them into its messages
// (test_check_pass.cpp).
TEST(PlatformFiles, SizeLimit) {
    struct SIZE_CASE {
        const char* name;
        uint64_t size;
    };
    static const SIZE_CASE CASES[] = {
        {"2_gib_past_a_32_bit_offset", 0x80000000ull},
        {"largest_32_bit_size", 0xFFFFFFFFull},
        {"4_gib", 0x100000000ull},
    };
    std::string directory = TestTempDir();
    for (const SIZE_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
        std::string path = directory + "/" + c.name + ".json";
        TestWriteFile(path, "");
        std::filesystem::resize_file(path, c.size);
        PLATFORM_FILE file = {-1, -1, nullptr, {}};
        ASSERT_EQ(PlatformFileOpen(path.c_str(), false, &file), PLATFORM_OPEN_DONE);
        EXPECT_EQ(file.loaded.size, c.size);
        PlatformFileClose(&file);
    }
}

#if !defined(_WIN32)
// Standard descriptors found closed are opened on the null device before
// anything else, so that no file a run opens takes standard output's place,
// where the report's lines would go. In a child, whose descriptors are its own.
TEST(PlatformFiles, ClosedStandardDescriptorsTakeTheNullDevice) {
    std::string path = TestTempDir() + "/a.json";
    TestWriteFile(path, "[]");
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        bool outputWasOpen = true;
        PlatformStandardStreams(&outputWasOpen);
        if (outputWasOpen) _exit(10);
        PLATFORM_FILE file = {-1, -1, nullptr, {}};
        if (PlatformFileOpen(path.c_str(), true, &file) != PLATFORM_OPEN_DONE) _exit(11);
        if (file.handle <= STDERR_FILENO || file.directory <= STDERR_FILENO) _exit(12);
        char target[32] = {};
        if (readlink("/proc/self/fd/1", target, sizeof target - 1) <= 0) _exit(13);
        _exit(strcmp(target, "/dev/null") == 0 ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: the closed output not told, 11: no open, "
                                         "12: the file took a standard descriptor, 13/14: fd 1 not /dev/null";
}
#endif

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
    EXPECT_FALSE(TextDecode(1252, "abc", 3, &text));
    EXPECT_FALSE(Utf8Decode("[\"\xFF\"]", &text));  // ill-formed: refused, not replaced
    PlatformFaultArm(PLATFORM_FAULT_HEAP, 1);
    EXPECT_FALSE(Utf8Decode("abc", &text));
    PlatformFaultReset();
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(MemLiveBlocks(), live);
}

// ---------------------------------------------------------------- stacks

struct PLATFORM_TEST_STACK {
    uint32_t depth;
    uint32_t result;
};

static void PlatformTestStackRun(void* context) {
    PLATFORM_TEST_STACK* run = static_cast<PLATFORM_TEST_STACK*>(context);
    run->result = TestUseStack(run->depth);
}

// The passes' own stack is as large as asked, beyond a thread's default
// (8 MiB here, 2 MiB on Windows) and any shell's limit: frames of 3/4 of it fit.
TEST(PlatformStack, RunOnStackOfTheSizeAsked) {
    PLATFORM_TEST_STACK run = {uint32_t(TOOL_STACK_BYTES / 4 * 3 / (64 * 1024)), 0};
    ASSERT_GT(uint64_t(run.depth) * 64 * 1024, uint64_t(8) << 20);
    ASSERT_TRUE(PlatformRunOnStack(TOOL_STACK_BYTES, PlatformTestStackRun, &run));
    uint32_t expected = 0;
    for (uint32_t depth = 0; depth <= run.depth; depth++)
        expected += (depth & 0xFF) + 1;
    EXPECT_EQ(run.result, expected);
}
