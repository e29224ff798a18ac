// test_cli_check.cpp - the built json-check as a user runs it: its arguments,
// that it prints name and message lines and exits with the run status (whose
// rows are CheckPass's), the exit status of every result, the nesting limit,
// limits and special files, and the benchmark documents; what all three
// programs do as processes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "json/json.h"
#include "tests/test_support.h"

using namespace std::string_literals;

static std::string CheckProgram() {
    return TestProgram("JSON_CHECK_PROGRAM", JSON_CHECK_PROGRAM);
}

// Whether this build, and so its programs, runs under a sanitizer, whose
// heap holds freed blocks back (ASan's quarantine) where the programs' own
// allocator would reuse them.
static bool CliSanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

struct CLI_FILE {
    std::string path;  // relative to the run's directory; a trailing '/' makes a directory
    std::string bytes;
};

struct CLI_CASE {
    const char* name;
    std::vector<CLI_FILE> files;
    std::vector<std::string> arguments;
    std::string output;
    int exitCode;
};

static const CLI_CASE CLI_CASES[] = {
    // every argument is a path, taken as the program was given it
    {"leading_dash_is_a_path", {{"-a.json", "true"}}, {"-a.json"}, "-a.json\n", 0},
    {"option_like_missing", {}, {"--help"}, "--help\n\tFile not found.\n", 0},
    {"no_globbing", {{"a.json", "1"}}, {"*.json"}, "*.json\n\tFile not found.\n", 0},
    // name lines, message lines, and the run status as the exit status: that
    // of the last file that reached the parser (the rows of messages and run
    // status: CheckPass)
    {"valid", {{"a.json", "{\"a\":[1,2]}"}}, {"a.json"}, "a.json\n", 0},
    {"failure_then_missing",
     {{"bad.json", "[1,]"}},
     {"bad.json", "missing.json"},
     "bad.json\n\tJSON_ERROR_VALUE_EXPECTED\nmissing.json\n\tFile not found.\n",
     16},
};

TEST(CliCheck, MessagesAndExitStatus) {
    for (const CLI_CASE& c : CLI_CASES) {
        SCOPED_TRACE(c.name);
        std::string directory = TestTempDir();
        for (const CLI_FILE& file : c.files)
            TestMakeFile(directory, file.path, file.bytes);
        TEST_RUN run = TestRunProgram(CheckProgram(), c.arguments, directory);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.errors, "");
    }
}

// A sample of the code's result table (json/json.h), which is ASCII, as the
// bytes of a file.
static std::string CliSampleBytes(const char16_t* sample) {
    std::string bytes;
    for (const char16_t* unit = sample; *unit != u'\0'; unit++) {
        EXPECT_LT(unsigned(*unit), 0x80u) << "a sample is ASCII";
        bytes += char(*unit);
    }
    return bytes;
}

// Every result a run can end with, from the code's one table of them and its
// sample there: json-check names a parse's result, the rewriters say a build
// failed, and the exit status is the low 8 bits of the result. (The codes
// that only steer the parser never reach a program; the nesting limit's
// result: CliPrograms.NestingLimit.)
TEST(CliPrograms, ExitStatusOfEveryResult) {
    const std::string rewriters[] = {TestProgram("JSON_PRETTY_PROGRAM", JSON_PRETTY_PROGRAM),
                                     TestProgram("JSON_COMPACT_PROGRAM", JSON_COMPACT_PROGRAM)};
    for (const JSON_RESULT_ROW& row : JSON_RESULT_ROWS) {
        if (row.source != JSON_FROM_PARSE && row.source != JSON_FROM_BUILD) continue;
        SCOPED_TRACE(row.name);
        std::string directory = TestTempDir();
        std::string bytes = CliSampleBytes(row.sample);
        TestWriteFile(directory + "/f.json", bytes);
        int exitCode = int(uint32_t(row.code) & 0xFF);
        if (row.source == JSON_FROM_PARSE) {
            TEST_RUN run = TestRunProgram(CheckProgram(), {"f.json"}, directory);
            std::string expected = "f.json\n";
            if (row.code != JSON_ERROR_SUCCESS) {
                expected += '\t';
                expected += row.name;
                expected += '\n';
            }
            EXPECT_EQ(run.output, expected);
            EXPECT_EQ(run.exitCode, exitCode);
            EXPECT_EQ(run.errors, "");
            continue;
        }
        for (const std::string& program : rewriters) {
            SCOPED_TRACE(program);
            TEST_RUN run = TestRunProgram(program, {"f.json"}, directory);
            EXPECT_EQ(run.output, "f.json\n\tBuild error.\n");
            EXPECT_EQ(run.exitCode, exitCode);
            EXPECT_EQ(run.errors, "");
            EXPECT_EQ(TestReadFile(directory + "/f.json"), bytes);
        }
    }
}

// Sizes at the 32-bit limit, in sparse files that cost no disk.
TEST(CliCheck, FilesAtTheSizeLimit) {
    std::string directory = TestTempDir();
    TestWriteFile(directory + "/largest.json", "");
    TestWriteFile(directory + "/4gib.json", "");
    TestWriteFile(directory + "/bad.json", "[");
    std::filesystem::resize_file(directory + "/largest.json", 0xFFFFFFFFull);
    std::filesystem::resize_file(directory + "/4gib.json", 0x100000000ull);

    // 0xFFFFFFFF + 1 is 0 in 32 bits: a request the allocator refuses.
    TEST_RUN run = TestRunProgram(CheckProgram(), {"bad.json", "largest.json", "4gib.json"}, directory);
    EXPECT_EQ(run.output,
              "bad.json\n\tJSON_ERROR_VALUE_EXPECTED\n"
              "largest.json\n\tOut of memory.\n"
              "4gib.json\n\tFile not found.\n");
    EXPECT_EQ(run.exitCode, 16);
    EXPECT_EQ(run.errors, "");
}

TEST(CliCheck, BenchmarkDocuments) {
    std::string bench = TestCorpus("bench");
    std::vector<std::string> names = TestListDir(bench);
    ASSERT_GT(names.size(), 10u) << "the corpus is missing";
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        TEST_RUN run = TestRunProgram(CheckProgram(), {name}, bench);
        EXPECT_EQ(run.output, name + "\n");
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.errors, "");
    }
}

// The nesting limit at the process, whatever stack the environment allows:
// the deepest documents the parser accepts go through and deeper ones fail
// with JSON_ERROR_INSUFFICIENT_MEMORY (exit status 8), and nothing crashes,
// even under soft and hard stack limits of 256 KiB.
// (json-pretty's text of the deepest nest is 400 MB, so it gets a nest whose
// layout still recurses far deeper than such a stack holds.)
TEST(CliPrograms, NestingLimit) {
    // `depth` levels of `open`, then `middle`, then as many of `close`.
    auto nest = [](const std::string& open, const std::string& middle, const std::string& close,
                   uint32_t depth) {
        std::string text;
        for (uint32_t i = 0; i < depth; i++)
            text += open;
        text += middle;
        for (uint32_t i = 0; i < depth; i++)
            text += close;
        return text;
    };
    const std::string check = CheckProgram();
    const std::string pretty = TestProgram("JSON_PRETTY_PROGRAM", JSON_PRETTY_PROGRAM);
    const std::string compact = TestProgram("JSON_COMPACT_PROGRAM", JSON_COMPACT_PROGRAM);
    const std::string deepest = nest("[", "", "]", 10000);
    const std::string tooDeep = "\tJSON_ERROR_INSUFFICIENT_MEMORY\n";
    struct NEST_CASE {
        const char* name;
        std::string program;
        std::string bytes;
        std::string message;  // after the name line
        int exitCode;
        std::string after;  // the file afterwards; "" where the row does not look
    };
    const NEST_CASE cases[] = {
        {"check_deepest_arrays", check, deepest, "", 0, ""},
        {"check_deepest_objects", check, nest("{\"a\":", "{}", "}", 9999), "", 0, ""},
        {"check_too_deep", check, nest("[", "", "]", 10001), tooDeep, 8, ""},
        {"check_million_brackets", check, std::string(1000000, '['), tooDeep, 8, ""},
        {"compact_deepest_arrays", compact, deepest + "\n", "", 0, deepest},
        {"compact_deepest_objects", compact, nest("{\"a\":", "{}", "}", 9999), "", 0, ""},
        {"pretty_deep_objects", pretty, nest("{\"a\":", "{}", "}", 2999), "", 0, ""},
        {"pretty_too_deep", pretty, nest("[", "", "]", 10001), "\tErrorenous.\n", 8,
         nest("[", "", "]", 10001)},
        {"pretty_million_objects", pretty, nest("{\"a\":", "", "", 1000000), "\tErrorenous.\n", 8, ""},
    };
    // A Windows program's stacks are not limited by the shell.
    const std::string limits = TestTargetWindows() ? "" : "ulimit -Ss 256 && ulimit -Hs 256 &&";
    for (const NEST_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string directory = TestTempDir();
        TestWriteFile(directory + "/deep.json", c.bytes);
        TEST_RUN run = TestRunProgram(c.program, {"deep.json"}, directory, limits);
        EXPECT_EQ(run.output, "deep.json\n" + c.message);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.errors, "");
        if (!c.after.empty()) {
            EXPECT_TRUE(TestReadFile(directory + "/deep.json") == c.after);
        }
    }
}

// Where the system gives no thread with a stack of the passes' own size (an
// address-space limit), or no thread at all (a limit on processes), the
// passes run on what stack there is, and documents nest no deeper than it
// holds: deeper ones fail with JSON_ERROR_INSUFFICIENT_MEMORY, never a crash.
TEST(CliPrograms, NoStackOfTheirOwn) {
    if (TestTargetWindows()) GTEST_SKIP() << "a Windows program's stacks are not limited by the shell";
    // A user of its own, whose only process the program is: no second thread
    // (so no leak check of a sanitizer build either, which needs one).
    const std::string noThread =
        "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" setpriv --reuid=65534 --regid=65534 --clear-groups "
        "bash -c "
        "'ulimit -u 1 && exec \"$0\" \"$@\"'";
    const std::string noRoom = "ulimit -v 60000 &&";
    bool root = geteuid() == 0;
    auto nest = [](uint32_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto objects = [](uint32_t depth) {
        std::string text;
        for (uint32_t i = 0; i < depth; i++)
            text += "{\"a\":";
        text += "1";
        return text + std::string(depth, '}');
    };
    const std::string check = CheckProgram();
    const std::string pretty = TestProgram("JSON_PRETTY_PROGRAM", JSON_PRETTY_PROGRAM);
    const std::string compact = TestProgram("JSON_COMPACT_PROGRAM", JSON_COMPACT_PROGRAM);
    const std::string tooDeep = "\tJSON_ERROR_INSUFFICIENT_MEMORY\n";
    struct STACK_CASE {
        const char* name;
        std::string limits;  // shell text before the program
        bool asOtherUser;    // needs root to become another user
        std::string program;
        std::string bytes;
        std::string message;  // after the name line
        int exitCode;
    };
    const STACK_CASE cases[] = {
        // no thread, the shell's 256 KiB stack: a few dozen levels fit
        {"no_thread_shallow", "ulimit -Ss 256 && ulimit -Hs 256 && " + noThread, true, check, nest(40), "",
         0},
        {"no_thread_1000", "ulimit -Ss 256 && ulimit -Hs 256 && " + noThread, true, check, nest(1000),
         tooDeep, 8},
        {"no_thread_objects", "ulimit -Ss 256 && ulimit -Hs 256 && " + noThread, true, check, objects(1000),
         tooDeep, 8},
        {"no_thread_compact", "ulimit -Ss 256 && ulimit -Hs 256 && " + noThread, true, compact, objects(1000),
         "\tErrorenous.\n", 8},
        {"no_thread_pretty", "ulimit -Ss 256 && ulimit -Hs 256 && " + noThread, true, pretty, nest(40), "",
         0},
        // no thread, 1 MiB
        {"no_thread_5000", "ulimit -Ss 1024 && ulimit -Hs 1024 && " + noThread, true, check, nest(5000),
         tooDeep, 8},
        // no room for the big stack: a smaller one
        {"no_room_shallow", noRoom + " ulimit -Ss 256 &&", false, check, nest(100), "", 0},
        {"no_room_deepest", noRoom + " ulimit -Ss 256 &&", false, check, nest(10000), tooDeep, 8},
        {"no_room_million", noRoom + " ulimit -Ss 256 &&", false, check, std::string(1000000, '['), tooDeep,
         8},
        {"no_room_compact", noRoom + " ulimit -Ss 256 &&", false, compact, objects(10000), "\tErrorenous.\n",
         8},
    };
    for (const STACK_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asOtherUser && !root) {
            printf("[ skipped  ] %s: only root can become a user of its own\n", c.name);
            continue;
        }
        if (!c.asOtherUser && CliSanitizedBuild()) {
            printf("[ skipped  ] %s: a sanitizer's shadow memory takes more address space\n", c.name);
            continue;
        }
        std::string directory = TestTempDir();
        TestWriteFile(directory + "/deep.json", c.bytes);
        std::filesystem::permissions(directory, std::filesystem::perms(0777));
        std::filesystem::permissions(directory + "/deep.json", std::filesystem::perms(0666));
        TEST_RUN run = TestRunProgram(c.program, {"deep.json"}, directory, c.limits);
        EXPECT_EQ(run.output, "deep.json\n" + c.message);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.errors, "");
    }
}

// `program` and then `tail` (its arguments and redirections) run by bash in
// `directory`, the programs' runner (Wine) in front; returns the exit status,
// and what went to standard error in `errors`.
static int CliShell(const std::string& directory, const std::string& program, const std::string& tail,
                    std::string* errors) {
    std::string scratch = TestTempDir();
    const char* runner = std::getenv("JSON_TEST_RUNNER");
    std::string command = "cd '" + directory + "' && " +
                          (runner != nullptr && *runner != '\0' ? std::string(runner) + " " : "") + "'" +
                          program + "' " + tail + " 2>'" + scratch + "/err'; echo $? >'" + scratch + "/code'";
    TestWriteFile(scratch + "/run.sh", command + "\n");
    EXPECT_EQ(std::system(("bash '" + scratch + "/run.sh'").c_str()), 0) << command;
    *errors = TestReadFile(scratch + "/err");
    return std::atoi(TestReadFile(scratch + "/code").c_str());
}

// A report that cannot be written is no success: output to a full device or
// to a closed descriptor ends the run with exit status 120, which no JSON
// result has, after the files were done as ever (and no file took the place
// of the missing output).
TEST(CliPrograms, LostReport) {
    const std::string check = CheckProgram();
    const std::string compact = TestProgram("JSON_COMPACT_PROGRAM", JSON_COMPACT_PROGRAM);
    struct LOST_CASE {
        const char* name;
        std::string program;
        const char* redirect;  // of standard output
        int exitCode;
    };
    const LOST_CASE cases[] = {
        {"check_full_device", check, ">/dev/full", 120},
        {"compact_full_device", compact, ">/dev/full", 120},
        {"check_closed", check, ">&-", 120},
        {"compact_closed", compact, ">&-", 120},
        {"compact_written", compact, ">/dev/null", 0},
    };
    for (const LOST_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        if (TestTargetWindows() && std::string(c.redirect) == ">&-") continue;  // Wine opens its own
        std::string directory = TestTempDir();
        TestWriteFile(directory + "/a.json", "{ \"a\" : 1 }");
        TestWriteFile(directory + "/b.json", "[ 1 , 2 ]");
        std::string errors;
        EXPECT_EQ(
            CliShell(directory, c.program, "a.json b.json </dev/null " + std::string(c.redirect), &errors),
            c.exitCode);
        EXPECT_EQ(errors, "");
        bool rewrites = c.program == compact;
        EXPECT_EQ(TestReadFile(directory + "/a.json"), rewrites ? "{\"a\":1}" : "{ \"a\" : 1 }");
        EXPECT_EQ(TestReadFile(directory + "/b.json"), rewrites ? "[1,2]" : "[ 1 , 2 ]");
    }
}

// A reader that goes away ends the run by SIGPIPE, as it ends any filter
// (exit 141 in the shell), and the file being replaced then is either the
// old one or the new one, with no temporary file left.
TEST(CliPrograms, ReaderGoneAway) {
    if (TestTargetWindows()) GTEST_SKIP() << "SIGPIPE is Linux's";
    std::string directory = TestTempDir();
    std::vector<std::string> names;
    std::string arguments;
    for (int i = 0; i < 20; i++) {
        std::string name = "f";
        name += std::to_string(i);
        name += ".json";
        names.push_back(name);
        TestWriteFile(directory + "/" + names.back(), "[ 1 , 2 ]");
        arguments += " " + names.back();
    }
    std::string errors;
    std::string pretty = TestProgram("JSON_PRETTY_PROGRAM", JSON_PRETTY_PROGRAM);
    std::string scratch = TestTempDir();
    const char* runner = std::getenv("JSON_TEST_RUNNER");
    std::string command = "cd '" + directory + "' && " +
                          (runner != nullptr && *runner != '\0' ? std::string(runner) + " " : "") + "'" +
                          pretty + "'" + arguments + " 2>'" + scratch +
                          "/err' | head -c0; echo ${PIPESTATUS[0]} >'" + scratch + "/code'";
    TestWriteFile(scratch + "/run.sh", command + "\n");
    ASSERT_EQ(std::system(("bash '" + scratch + "/run.sh'").c_str()), 0);
    EXPECT_EQ(std::atoi(TestReadFile(scratch + "/code").c_str()), 128 + 13);
    EXPECT_EQ(TestReadFile(scratch + "/err"), "");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(TestListDir(directory), names) << "no temporary file left";
    for (const std::string& name : names) {
        std::string bytes = TestReadFile(directory + "/" + name);
        EXPECT_TRUE(bytes == "[ 1 , 2 ]" || bytes == "[\n    1,\n    2\n]") << name << ": " << bytes;
    }
}

// The allocator takes no setting from the environment: whatever MALLOC_CONF
// holds, a run prints only its own lines and ends as it would.
TEST(CliPrograms, AllocatorIgnoresEnvironment) {
    if (TestTargetWindows()) GTEST_SKIP() << "the Windows programs use the system's heap";
    const std::string compact = TestProgram("JSON_COMPACT_PROGRAM", JSON_COMPACT_PROGRAM);
    for (const char* setting :
         {"bogus", "abort_conf:true,junk:x", "abort:true,narenas:0,junk:true,stats_print:true"}) {
        for (const std::string& program : {CheckProgram(), compact}) {
            SCOPED_TRACE(std::string(setting) + " " + program);
            std::string directory = TestTempDir();
            TestWriteFile(directory + "/a.json", "[ 1 ]");
            TEST_RUN run =
                TestRunProgram(program, {"a.json"}, directory, "MALLOC_CONF='" + std::string(setting) + "'");
            EXPECT_EQ(run.output, "a.json\n");
            EXPECT_EQ(run.errors, "");
            EXPECT_EQ(run.exitCode, 0);
        }
    }
}

// Files whose size says nothing of what they hold are read to their end: a
// sysfs file that reports 4,096 bytes and holds a line; a pipe that holds
// more than memory allows is refused as a regular file of that size is.
TEST(CliCheck, PseudoFilesAndPipesTooBig) {
    if (TestTargetWindows()) GTEST_SKIP() << "sysfs and FIFOs are Linux's";
    std::string directory = TestTempDir();
    const char* sysfs = "/sys/kernel/mm/transparent_hugepage/hpage_pmd_size";
    if (TestFileExists(sysfs)) {
        TEST_RUN run = TestRunProgram(CheckProgram(), {sysfs}, directory);
        EXPECT_EQ(run.output, std::string(sysfs) + "\n");
        EXPECT_EQ(run.exitCode, 0);
    }
    // A sanitizer's shadow memory does not fit the address-space limit below.
    if (CliSanitizedBuild()) return;
    const std::string compact = TestProgram("JSON_COMPACT_PROGRAM", JSON_COMPACT_PROGRAM);
    for (const std::string& program : {CheckProgram(), compact}) {
        SCOPED_TRACE(program);
        // 300 MB of zero bytes, into 250 MB of address space.
        std::string fifo = TestTempDir() + "/fifo";
        std::string start =
            "mkfifo '" + fifo + "' && (head -c 300000000 /dev/zero >'" + fifo + "' 2>/dev/null &)";
        ASSERT_EQ(std::system(start.c_str()), 0);
        TEST_RUN run = TestRunProgram(program, {fifo}, directory, "ulimit -v 250000 &&");
        EXPECT_EQ(run.output, fifo + "\n\tOut of memory.\n");
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.errors, "");
    }
}

// A document of records, `bytes` long or a little more, spaced so that
// json-compact has something to rewrite.
static std::string MemoryRecords(size_t bytes) {
    std::string text = "[\n";
    for (uint32_t i = 0; text.size() < bytes; i++) {
        std::string id = std::to_string(i);
        if (i > 0) text += ",\n";
        text += "  {\"id\": " + id + ", \"name\": \"record " + id + "\", \"tags\": [\"alpha\", \"beta\", " +
                std::to_string(i % 7) + "], \"score\": " + std::to_string(i % 1000) +
                ".25, \"active\": " + (i % 2 ? "true" : "false") +
                ", \"nested\": {\"x\": " + std::to_string(i * 3) + ", \"y\": null}}";
    }
    return text + "\n]\n";
}

// Memory does not grow with the files of a run: what one file freed serves
// the next ones, whatever their number. Each program runs once over a copy of
// a 4 MB document and a FIFO fed the same bytes, and once over 12 hard links
// to it with 2 FIFOs between them; the second run's peak may pass the first's
// by 30% and a few MiB. (The baseline reads a FIFO too: its block doubles
// while it reads, which takes more than a regular file's read of one size.)
TEST(CliPrograms, MemoryDoesNotGrowWithFiles) {
    if (TestTargetWindows()) GTEST_SKIP() << "the peak resident set of a Linux process";
    const char* runner = std::getenv("JSON_TEST_RUNNER");
    if (runner != nullptr && *runner != '\0')
        GTEST_SKIP() << "the peak of the program itself, not of a runner";
    if (CliSanitizedBuild()) GTEST_SKIP() << "a sanitizer's heap keeps what is freed aside for a while";
    const uint64_t slackKilobytes = 4096;
    struct MEMORY_CASE {
        const char* name;
        std::string program;
        std::string fifoMessage;  // after a FIFO's name line
    };
    const MEMORY_CASE cases[] = {
        {"json-check", CheckProgram(), ""},
        {"json-compact", TestProgram("JSON_COMPACT_PROGRAM", JSON_COMPACT_PROGRAM), "\tSave I/O error.\n"},
    };
    std::string directory = TestTempDir();
    std::string document = MemoryRecords(4000000);
    TestWriteFile(directory + "/records.json", document);
    for (const MEMORY_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string one = TestTempDir();
        std::string many = TestTempDir();
        std::filesystem::create_hard_link(directory + "/records.json", one + "/1.json");
        ASSERT_TRUE(TestStartFifoWriter(one + "/fifo", document));
        std::vector<std::string> oneNames = {"1.json", "fifo"};
        std::vector<std::string> manyNames;
        for (int i = 1; i <= 12; i++) {
            std::string name = std::to_string(i) + ".json";
            std::filesystem::create_hard_link(directory + "/records.json", many + "/" + name);
            manyNames.push_back(name);
            if (i == 4 || i == 8) {
                std::string fifo = "fifo" + std::to_string(i);
                ASSERT_TRUE(TestStartFifoWriter(many + "/" + fifo, document));
                manyNames.push_back(fifo);
            }
        }
        std::string oneOutput;
        std::string manyOutput;
        for (const std::string& name : oneNames)
            oneOutput += name + "\n" + (name.rfind("fifo", 0) == 0 ? c.fifoMessage : "");
        for (const std::string& name : manyNames)
            manyOutput += name + "\n" + (name.rfind("fifo", 0) == 0 ? c.fifoMessage : "");

        TEST_MEASURED_RUN oneRun = TestRunMeasured(c.program, oneNames, one);
        TEST_MEASURED_RUN manyRun = TestRunMeasured(c.program, manyNames, many);
        EXPECT_EQ(oneRun.output, oneOutput);
        EXPECT_EQ(manyRun.output, manyOutput);
        EXPECT_EQ(oneRun.exitCode, 0);
        EXPECT_EQ(manyRun.exitCode, 0);
        EXPECT_LE(manyRun.peakKilobytes, oneRun.peakKilobytes * 13 / 10 + slackKilobytes)
            << "peak KiB over 12 files and 2 FIFOs against 1 file and 1 FIFO";
        printf(
            "[ memory   ] %s: peak %llu KiB over 1 file and 1 FIFO, %llu KiB over 12 files and 2 FIFOs "
            "(%.2fx)\n",
            c.name, static_cast<unsigned long long>(oneRun.peakKilobytes),
            static_cast<unsigned long long>(manyRun.peakKilobytes),
            double(manyRun.peakKilobytes) / double(oneRun.peakKilobytes ? oneRun.peakKilobytes : 1));
    }
}

// What is not a regular file is read to its end and judged on what it held:
// a FIFO written by another process, a /proc file whose size reads 0. A chain
// of 40 links is followed, as the system follows it; 41 name nothing.
TEST(CliCheck, SpecialFilesAndLinkChains) {
    if (TestTargetWindows()) GTEST_SKIP() << "FIFOs, /proc and link chains are Linux's";
    std::string directory = TestTempDir();
    ASSERT_TRUE(TestStartFifoWriter(directory + "/fifo", "[1,2]"));
    TestWriteFile(directory + "/data.json", "{}");
    TestMakeLinkChain(directory, "data.json", 41);
    TEST_RUN run =
        TestRunProgram(CheckProgram(), {"fifo", "/proc/sys/kernel/pid_max", "link40", "link41"}, directory);
    EXPECT_EQ(run.output, "fifo\n/proc/sys/kernel/pid_max\nlink40\nlink41\n\tFile not found.\n");
    EXPECT_EQ(run.exitCode, 0);
}

// Each file's lines are out as soon as the file is done: a run killed while it
// waits for a FIFO that nobody writes has already shown the files before it.
TEST(CliCheck, KilledRunShowsFinishedFiles) {
    if (TestTargetWindows()) GTEST_SKIP() << "FIFOs are Linux's";
    std::string directory = TestTempDir();
    TestWriteFile(directory + "/a.json", "[1]");
    TestWriteFile(directory + "/b.json", "[");
    ASSERT_EQ(std::system(("mkfifo '" + directory + "/fifo'").c_str()), 0);
    TEST_RUN run =
        TestRunProgram(CheckProgram(), {"a.json", "b.json", "fifo"}, directory, "timeout -s KILL 2");
    EXPECT_EQ(run.output, "a.json\nb.json\n\tJSON_ERROR_VALUE_EXPECTED\n");
    EXPECT_EQ(run.exitCode, 128 + 9);
}
