// test_cli_check.cpp - the built json-check as a user runs it: its arguments,
// that it prints name and message lines and exits with the run status (whose
// rows are CheckPass's), the exit status of every result, the nesting limit,
// limits and special files, and the benchmark documents; what all three
// programs do as processes.
#include <gtest/gtest.h>

#include <signal.h>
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

// A name of `bytes` (even), which the system refuses as a path when it is
// long: the output's buffer holds 8 KiB.
static std::string CliLongName(size_t bytes) {
    std::string name;
    while (name.size() + 6 < bytes)
        name += "./";
    return name + "x.json";
}

static const CLI_CASE CLI_CASES[] = {
    // every argument is a path, taken as the program was given it
    {"leading_dash_is_a_path", {{"-a.json", "true"}}, {"-a.json"}, "-a.json\n", 0},
    {"option_like_missing", {}, {"--help"}, "--help\n\tFile not found.\n", 0},
    {"no_globbing", {{"a.json", "1"}}, {"*.json"}, "*.json\n\tFile not found.\n", 0},
    {"name_longer_than_the_output_buffer",
     {},
     {CliLongName(9200)},
     CliLongName(9200) + "\n\tFile not found.\n",
     0},
    {"message_past_the_output_buffer",
     {},
     {CliLongName(8180)},
     CliLongName(8180) + "\n\tFile not found.\n",
     0},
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

TEST(CliCheck, RealWorldDocuments) {
    std::vector<std::string> paths = TestDocuments();
    ASSERT_GE(paths.size(), 6u) << "the documents are missing";
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::string name = TestBaseName(path);
        TEST_RUN run =
            TestRunProgram(CheckProgram(), {name}, std::filesystem::path(path).parent_path().string());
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

// The passes' own stack needs no thread, so a limit on processes leaves it
// whole: the deepest documents go through. Under an address-space limit it
// takes an eighth of the limit at most, and documents nest no deeper than that
// holds (one level per 2 KiB): deeper ones fail with
// JSON_ERROR_INSUFFICIENT_MEMORY, never a crash.
TEST(CliPrograms, NoThreadOrNoRoom) {
    if (TestTargetWindows()) GTEST_SKIP() << "a Windows program's stacks are not limited by the shell";
    // A user of its own, whose only process the program is: no second thread
    // (so no leak check of a sanitizer build either, which needs one).
    const std::string noThread =
        "ulimit -Ss 256 && ulimit -Hs 256 && "
        "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" setpriv --reuid=65534 --regid=65534 --clear-groups "
        "bash -c "
        "'ulimit -u 1 && exec \"$0\" \"$@\"'";
    // 7,500 KB of stack: 3,700 levels.
    const std::string noRoom = "ulimit -v 60000 && ulimit -Ss 256 &&";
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
        // no thread can be made, the shell's stack 256 KiB: the stack is whole
        {"no_thread_deepest", noThread, true, check, nest(10000), "", 0},
        {"no_thread_objects", noThread, true, check, objects(9999), "", 0},
        {"no_thread_too_deep", noThread, true, check, nest(10001), tooDeep, 8},
        {"no_thread_compact", noThread, true, compact, objects(9999), "", 0},
        {"no_thread_pretty", noThread, true, pretty, nest(1000), "", 0},
        // an address-space limit: a smaller stack
        {"no_room_shallow", noRoom, false, check, nest(100), "", 0},
        {"no_room_3000", noRoom, false, check, nest(3000), "", 0},
        {"no_room_5000", noRoom, false, check, nest(5000), tooDeep, 8},
        {"no_room_deepest", noRoom, false, check, nest(10000), tooDeep, 8},
        {"no_room_million", noRoom, false, check, std::string(1000000, '['), tooDeep, 8},
        {"no_room_compact", noRoom, false, compact, objects(10000), "\tErrorenous.\n", 8},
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
        // The user's own file: a rewriter refuses one it could not give back to its owner.
        if (c.asOtherUser) {
            ASSERT_EQ(chown((directory + "/deep.json").c_str(), 65534, 65534), 0);
        }
        TEST_RUN run = TestRunProgram(c.asOtherUser ? TestProgramForAnyone(c.program) : c.program,
                                      {"deep.json"}, directory, c.limits);
        EXPECT_EQ(run.output, "deep.json\n" + c.message);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.errors, "");
    }
}

// No document crashes a program under any limit of the stack or of the
// address space, both hard so that nothing can raise them: a document nested
// 1,000, 5,000 or 10,000 levels deep goes through, or fails with a message and
// status the manual page gives, and no temporary file is left. Without an
// address-space limit every one goes through, whatever the stack limit.
// (Between about 9,000 and 14,700 KB the allocator's own start fails before
// the programs begin: that limit is the allocator's to hold.)
TEST(CliPrograms, DeepDocumentsUnderAnyLimit) {
    if (TestTargetWindows()) GTEST_SKIP() << "a Windows program's limits are not the shell's";
    const std::string check = CheckProgram();
    const std::string pretty = TestProgram("JSON_PRETTY_PROGRAM", JSON_PRETTY_PROGRAM);
    const std::string compact = TestProgram("JSON_COMPACT_PROGRAM", JSON_COMPACT_PROGRAM);
    const std::string spaces[] = {"8000", "14800", "15500", "16000", "20000", "30000", "82000", "unlimited"};
    const std::string stacks[] = {"64", "128", "256", "8192", "unlimited"};
    struct DEEP_CASE {
        const char* name;
        std::string program;
        uint32_t depth;
        std::string tooDeep;  // the message of a document nested too deep for the stack
    };
    const std::string checkTooDeep = "\tJSON_ERROR_INSUFFICIENT_MEMORY\n";
    const DEEP_CASE cases[] = {
        {"check_1000", check, 1000, checkTooDeep},
        {"check_5000", check, 5000, checkTooDeep},
        {"check_10000", check, 10000, checkTooDeep},
        {"compact_1000", compact, 1000, "\tErrorenous.\n"},
        {"compact_5000", compact, 5000, "\tErrorenous.\n"},
        {"compact_10000", compact, 10000, "\tErrorenous.\n"},
        {"pretty_1000", pretty, 1000, "\tErrorenous.\n"},
    };
    // The messages of a step that found no memory (exit status 0, or 8 for a build).
    const std::vector<std::string> noMemory = {"\tOut of memory.\n", "\tEncoding error.\n",
                                               "\tBuild error.\n", "\tWIDE -> UTF8 error.\n",
                                               "\tSave I/O error.\n"};
    for (const std::string& space : spaces) {
        if (space != "unlimited" && CliSanitizedBuild())
            continue;  // a sanitizer's shadow memory does not fit
        for (const std::string& stack : stacks) {
            for (const DEEP_CASE& c : cases) {
                SCOPED_TRACE(std::string(c.name) + " under ulimit -v " + space + " -s " + stack);
                std::string directory = TestTempDir();
                std::string bytes = std::string(c.depth, '[') + std::string(c.depth, ']') + "\n";
                TestWriteFile(directory + "/deep.json", bytes);
                TEST_RUN run = TestRunProgram(c.program, {"deep.json"}, directory,
                                              "ulimit -v " + space + " && ulimit -s " + stack + " &&");
                EXPECT_LT(run.exitCode, 128) << "ended by signal " << run.exitCode - 128;
                EXPECT_EQ(run.errors, "");
                ASSERT_EQ(run.output.rfind("deep.json\n", 0), 0u) << run.output;
                std::string message = run.output.substr(10);
                bool passed = message.empty() && run.exitCode == 0;
                bool refused = message == c.tooDeep && run.exitCode == 8;
                bool short_of_memory =
                    std::find(noMemory.begin(), noMemory.end(), message) != noMemory.end() &&
                    (run.exitCode == 0 || run.exitCode == 8);
                EXPECT_TRUE(passed || refused || short_of_memory) << message << "exit " << run.exitCode;
                if (space == "unlimited") {
                    EXPECT_TRUE(passed) << message;
                }
                EXPECT_EQ(TestListDir(directory), std::vector<std::string>{"deep.json"})
                    << "no temporary file";
            }
        }
    }
}

static std::string MemoryRecords(size_t bytes);

// The passes' stack takes its share of an address-space limit, and no more:
// a 5 MB document that the heap holds in about 87 MB of address space goes
// through under 104 MB, where a stack as large as the deepest document needs
// (20 MiB) would leave it short.
TEST(CliPrograms, StackLeavesTheFilesTheirRoom) {
    if (TestTargetWindows()) GTEST_SKIP() << "ulimit -v is Linux's";
    if (CliSanitizedBuild()) GTEST_SKIP() << "a sanitizer's shadow memory does not fit the limit";
    std::string directory = TestTempDir();
    TestWriteFile(directory + "/records.json", MemoryRecords(5000000));
    TEST_RUN run = TestRunProgram(CheckProgram(), {"records.json"}, directory, "ulimit -v 104000 &&");
    EXPECT_EQ(run.output, "records.json\n");
    EXPECT_EQ(run.exitCode, 0);
}

// Only a program that makes files handles signals (to remove its temporary
// file): json-check catches none, json-pretty catches every one that would
// end it, where it did not find it ignored (as a program started by
// posix_spawn finds 32 and 33, which glibc's spawn ignores). Each is seen from
// /proc while it waits to read a FIFO.
TEST(CliPrograms, SignalsCaughtOnlyByTheRewriters) {
    if (TestTargetWindows()) GTEST_SKIP() << "signals are Linux's";
    struct CAUGHT_CASE {
        const char* name;
        std::string program;
        bool catches;
    };
    const CAUGHT_CASE cases[] = {
        {"json-check", CheckProgram(), false},
        {"json-pretty", TestProgram("JSON_PRETTY_PROGRAM", JSON_PRETTY_PROGRAM), true},
    };
    // The signals whose default action does not end a process (and SIGXFSZ,
    // which the rewriters ignore), as bits of /proc's masks.
    uint64_t harmless = 0;
    for (int which :
         {SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGWINCH, SIGXFSZ})
        harmless |= uint64_t(1) << (which - 1);
    // Under a sanitizer the faults are its own, to catch or to leave.
    uint64_t theirs = 0;
    if (CliSanitizedBuild()) {
        for (int which : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT})
            theirs |= uint64_t(1) << (which - 1);
    }
    for (const CAUGHT_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string directory = TestTempDir();
        // Opening the FIFO to write waits for the program to open it to read:
        // by then its start is done.
        std::string command = "cd '" + directory + "' && mkfifo f && { " + TestRunnerPrefix() + "'" +
                              c.program +
                              "' f >out 2>err & pid=$!; exec 3>f; "
                              "sed -n 's/^SigCgt:[[:space:]]*//p' /proc/$pid/status >caught; "
                              "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$pid/status >ignored; "
                              "printf '[]' >&3; exec 3>&-; wait $pid; }";
        TestWriteFile(directory + "/run.sh", command + "\n");
        ASSERT_EQ(std::system(("bash '" + directory + "/run.sh'").c_str()), 0);
        uint64_t caught = std::strtoull(TestReadFile(directory + "/caught").c_str(), nullptr, 16);
        uint64_t ignored = std::strtoull(TestReadFile(directory + "/ignored").c_str(), nullptr, 16);
        if (c.catches) {
            EXPECT_NE(caught & (uint64_t(1) << (SIGTERM - 1)), 0u);
            // On a 64-bit mask: signals 1 to 64, every one the kernel has here.
            EXPECT_EQ(caught | ignored | harmless | theirs, ~uint64_t(0))
                << std::hex << caught << " " << ignored;
        } else {
            EXPECT_EQ(caught & ~theirs, 0u) << std::hex << caught;
        }
        EXPECT_EQ(TestReadFile(directory + "/err"), "");
    }
}

// `program` and then `tail` (its arguments and redirections) run by bash in
// `directory`, the programs' runner (Wine) in front; returns the exit status,
// and what went to standard error in `errors`.
static int CliShell(const std::string& directory, const std::string& program, const std::string& tail,
                    std::string* errors) {
    std::string scratch = TestTempDir();
    std::string command = "cd '" + directory + "' && " + TestRunnerPrefix() + "'" + program + "' " + tail +
                          " 2>'" + scratch + "/err'; echo $? >'" + scratch + "/code'";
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

// On a terminal each line shows as it ends: the file's name is there while
// its pass still waits for the bytes (a FIFO no writer has opened yet); the
// later lines follow. Elsewhere the lines go out file by file.
TEST(CliPrograms, TerminalShowsEachLineAtOnce) {
    if (TestTargetWindows()) GTEST_SKIP() << "a pseudo-terminal is Linux's";
    std::string directory = TestTempDir();
    ASSERT_EQ(std::system(("mkfifo '" + directory + "/a.fifo'").c_str()), 0);
    TestWriteFile(directory + "/b.json", "[ 2 ]");
    std::string scratch = TestTempDir();
    // What the terminal showed before the FIFO's writer came, and after.
    TestWriteFile(scratch + "/terminal.py", R"(
import os, pty, select, subprocess, sys, time
master, slave = pty.openpty()
child = subprocess.Popen(['sh', '-c', sys.argv[1]], stdin=subprocess.DEVNULL, stdout=slave,
                         stderr=subprocess.DEVNULL)
os.close(slave)
def take(until, seconds):
    seen, deadline = b'', time.time() + seconds
    while until not in seen and time.time() < deadline:
        if select.select([master], [], [], 0.2)[0]:
            try:
                seen += os.read(master, 256)
            except OSError:
                break  # the program is gone, and the terminal's other side with it
    return seen
before = take(b'\n', 10)
with open('a.fifo', 'w') as fifo:
    fifo.write('[ 1 ]')
child.wait()
after = take(b'no such text', 10)
sys.stdout.write(repr(before) + ' ' + repr(after))
)");
    std::string command = "cd '" + directory + "' && python3 '" + scratch + "/terminal.py' \"" +
                          TestRunnerPrefix() + "'" + CheckProgram() + "' a.fifo b.json c.json\" >'" +
                          scratch + "/seen'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(TestReadFile(scratch + "/seen"),
              R"(b'a.fifo\r\n' b'b.json\r\nc.json\r\n\tFile not found.\r\n')");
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
    std::string command = "cd '" + directory + "' && " + TestRunnerPrefix() + "'" + pretty + "'" + arguments +
                          " 2>'" + scratch + "/err' | head -c0; echo ${PIPESTATUS[0]} >'" + scratch +
                          "/code'";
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

// No setting of any memory allocator changes a run: not the environment's
// (MALLOC_CONF, the C library's MALLOC_CHECK_, MALLOC_PERTURB_ and
// GLIBC_TUNABLES), nor an /etc/malloc.conf link, made in a private mount
// namespace of the run's own (a copy of /etc's loader cache beside it) so
// that the machine's /etc stays as it is. Each program prints what a plain
// run prints, leaves the same file, writes nothing on standard error and no
// other file into its directory.
TEST(CliPrograms, NoAllocatorSettings) {
    if (TestTargetWindows()) GTEST_SKIP() << "the Windows programs use the system's heap";
    const std::string conf = "stats_print:true,prof:true,prof_final:true,abort:true,junk:true,bogus:1";
    std::string etc = TestTempDir();
    std::filesystem::copy_file("/etc/ld.so.cache", etc + "/ld.so.cache");
    std::filesystem::create_symlink(conf, etc + "/malloc.conf");
    const std::string inNamespace =
        "unshare -m sh -c 'mount --bind \"" + etc + "\" /etc && exec \"$0\" \"$@\"'";
    bool namespaces = std::system((inNamespace + " true >/dev/null 2>&1").c_str()) == 0;
    struct SETTING_CASE {
        const char* name;
        std::string prefix;  // shell text before the program
        bool namespaced;
    };
    const SETTING_CASE cases[] = {
        {"malloc_conf", "MALLOC_CONF='" + conf + "'", false},
        {"malloc_check", "MALLOC_CHECK_=3 MALLOC_PERTURB_=165", false},
        {"glibc_tunables",
         "GLIBC_TUNABLES=glibc.malloc.check=3:glibc.malloc.perturb=165:glibc.malloc.mmap_threshold=0:"
         "glibc.malloc.tcache_count=0",
         false},
        {"etc_malloc_conf", inNamespace, true},
    };
    const std::string document = "[ 1, {\"a\" : true}, \"\\u00e9\" ]";
    for (const std::string& program :
         {CheckProgram(), TestProgram("JSON_COMPACT_PROGRAM", JSON_COMPACT_PROGRAM),
          TestProgram("JSON_PRETTY_PROGRAM", JSON_PRETTY_PROGRAM)}) {
        std::string plainDirectory = TestTempDir();
        TestWriteFile(plainDirectory + "/a.json", document);
        TEST_RUN plain = TestRunProgram(program, {"a.json", "missing.json"}, plainDirectory);
        std::string plainAfter = TestReadFile(plainDirectory + "/a.json");
        for (const SETTING_CASE& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + program);
            if (c.namespaced && !namespaces) {
                printf("[ skipped  ] %s: no private mount namespace may be made here (unshare -m)\n", c.name);
                continue;
            }
            std::string directory = TestTempDir();
            TestWriteFile(directory + "/a.json", document);
            TEST_RUN run = TestRunProgram(program, {"a.json", "missing.json"}, directory, c.prefix);
            EXPECT_EQ(run.output, plain.output);
            EXPECT_EQ(run.exitCode, plain.exitCode);
            EXPECT_EQ(run.errors, "");
            EXPECT_EQ(TestReadFile(directory + "/a.json"), plainAfter);
            EXPECT_EQ(TestListDir(directory), std::vector<std::string>{"a.json"});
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
// the next ones, whatever their number and order. Each program runs once
// over its largest file alone and once over a run of files; the run's peak
// may pass the single file's by 10% at most. The runs: 12 hard links to a 4 MB
// document with 2 FIFOs fed the same bytes between them (a FIFO's block
// doubles while it is read, so the single run reads one too); two copies;
// files that grow and shrink (1, 2, 4, 1, 4 MB), against the 4 MB one.
TEST(CliPrograms, MemoryDoesNotGrowWithFiles) {
    if (TestTargetWindows()) GTEST_SKIP() << "the peak resident set of a Linux process";
    if (!TestRunnerPrefix().empty()) GTEST_SKIP() << "the peak of the program itself, not of a runner";
    if (CliSanitizedBuild()) GTEST_SKIP() << "a sanitizer's heap keeps what is freed aside for a while";
    struct MEMORY_PROGRAM {
        const char* name;
        std::string program;
        std::string fifoMessage;  // after a FIFO's name line
    };
    const MEMORY_PROGRAM programs[] = {
        {"json-check", CheckProgram(), ""},
        {"json-compact", TestProgram("JSON_COMPACT_PROGRAM", JSON_COMPACT_PROGRAM), "\tSave I/O error.\n"},
        {"json-pretty", TestProgram("JSON_PRETTY_PROGRAM", JSON_PRETTY_PROGRAM), "\tSave I/O error.\n"},
    };
    // A file is named for its size in MB; "fifo" is a FIFO fed the 4 MB bytes.
    struct MEMORY_RUN {
        const char* name;
        std::vector<std::string> one;
        std::vector<std::string> many;
    };
    const MEMORY_RUN runs[] = {
        {"twelve_files_two_fifos",
         {"4", "fifo"},
         {"4", "4", "4", "4", "fifo", "4", "4", "4", "4", "fifo", "4", "4", "4", "4"}},
        {"two_copies", {"4"}, {"4", "4"}},
        {"growing_and_shrinking", {"4"}, {"1", "2", "4", "1", "4"}},
    };
    std::string documents = TestTempDir();
    for (const char* megabytes : {"1", "2", "4"})
        TestWriteFile(documents + "/" + megabytes + ".json",
                      MemoryRecords(size_t(std::atoi(megabytes)) * 1000000));
    std::string fifoBytes = TestReadFile(documents + "/4.json");
    // The run's files: hard links to the documents, each of its own name (a
    // rewrite replaces the link, never the document).
    auto lay = [&](const std::vector<std::string>& files, const MEMORY_PROGRAM& program,
                   std::vector<std::string>* names, std::string* output) {
        std::string directory = TestTempDir();
        for (size_t index = 0; index < files.size(); index++) {
            std::string name = std::to_string(index) + "-" + files[index] + ".json";
            if (files[index] == "fifo") {
                name = std::to_string(index) + "-fifo";
                EXPECT_TRUE(TestStartFifoWriter(directory + "/" + name, fifoBytes));
            } else {
                std::filesystem::create_hard_link(documents + "/" + files[index] + ".json",
                                                  directory + "/" + name);
            }
            names->push_back(name);
            *output += name + "\n" + (files[index] == "fifo" ? program.fifoMessage : "");
        }
        return directory;
    };
    for (const MEMORY_PROGRAM& program : programs) {
        for (const MEMORY_RUN& run : runs) {
            SCOPED_TRACE(std::string(program.name) + " " + run.name);
            std::vector<std::string> oneNames;
            std::vector<std::string> manyNames;
            std::string oneOutput;
            std::string manyOutput;
            std::string one = lay(run.one, program, &oneNames, &oneOutput);
            std::string many = lay(run.many, program, &manyNames, &manyOutput);
            TEST_MEASURED_RUN oneRun = TestRunMeasured(program.program, oneNames, one);
            TEST_MEASURED_RUN manyRun = TestRunMeasured(program.program, manyNames, many);
            EXPECT_EQ(oneRun.output, oneOutput);
            EXPECT_EQ(manyRun.output, manyOutput);
            EXPECT_EQ(oneRun.exitCode, 0);
            EXPECT_EQ(manyRun.exitCode, 0);
            EXPECT_LE(manyRun.peakKilobytes * 10, oneRun.peakKilobytes * 11)
                << "peak KiB over the run against its largest file alone";
            printf("[ memory   ] %s %s: peak %llu KiB alone, %llu KiB over the run (%.3fx)\n", program.name,
                   run.name, static_cast<unsigned long long>(oneRun.peakKilobytes),
                   static_cast<unsigned long long>(manyRun.peakKilobytes),
                   double(manyRun.peakKilobytes) / double(oneRun.peakKilobytes ? oneRun.peakKilobytes : 1));
        }
    }
}

// Under any limit of address space or stack, every program works or fails
// with a message it documents, and never ends by a signal: each runs on a
// small and a 1.2 MB document under address-space limits from 1 MB to 40 MB,
// and repeatedly under stacks of 16 and 20 KiB (below about 16 KiB the
// system's own start of a program, before any of its code, already fails).
// Where the limit leaves the dynamic loader no room for the C library, the
// program never starts: the loader says so on standard error, exit 127.
TEST(CliPrograms, AddressSpaceAndStackLimits) {
    if (TestTargetWindows()) GTEST_SKIP() << "a Windows program's memory is not limited by the shell";
    if (!TestRunnerPrefix().empty()) GTEST_SKIP() << "the limits of the program itself, not of a runner";
    if (CliSanitizedBuild()) GTEST_SKIP() << "a sanitizer's shadow memory takes more address space";
    struct LIMIT_PROGRAM {
        std::string program;
        std::vector<std::string> lines;  // the message lines it may print under a limit
    };
    const std::vector<std::string> common = {"", "\tOut of memory.\n", "\tEncoding error.\n"};
    auto with = [&common](std::vector<std::string> more) {
        more.insert(more.end(), common.begin(), common.end());
        return more;
    };
    const LIMIT_PROGRAM programs[] = {
        {CheckProgram(), with({"\tJSON_ERROR_INSUFFICIENT_MEMORY\n"})},
        {TestProgram("JSON_COMPACT_PROGRAM", JSON_COMPACT_PROGRAM),
         with({"\tErrorenous.\n", "\tBuild error.\n", "\tWIDE -> UTF8 error.\n", "\tSave I/O error.\n"})},
        {TestProgram("JSON_PRETTY_PROGRAM", JSON_PRETTY_PROGRAM),
         with({"\tErrorenous.\n", "\tBuild error.\n", "\tWIDE -> UTF8 error.\n", "\tSave I/O error.\n"})},
    };
    const std::string documents[] = {"[1,{\"a\":\"b\"},\"\\u00e9\"]", MemoryRecords(1200000)};
    std::vector<std::string> limits;
    for (uint32_t kilobytes = 1000; kilobytes <= 40000; kilobytes += 1000)
        limits.push_back("ulimit -v " + std::to_string(kilobytes) + " &&");
    for (int repeat = 0; repeat < 10; repeat++) {
        limits.push_back("ulimit -s 16 &&");
        limits.push_back("ulimit -s 20 &&");
    }
    uint32_t runs = 0;
    uint32_t unstarted = 0;
    for (const LIMIT_PROGRAM& program : programs) {
        for (const std::string& document : documents) {
            std::string directory = TestTempDir();
            for (const std::string& limit : limits) {
                SCOPED_TRACE(program.program + " " + limit + " " + std::to_string(document.size()) +
                             " bytes");
                TestWriteFile(directory + "/a.json", document);
                TEST_RUN run = TestRunProgram(program.program, {"a.json"}, directory, limit);
                runs++;
                if (run.exitCode == 127 && run.output.empty() &&
                    run.errors.find("error while loading shared libraries") != std::string::npos) {
                    unstarted++;
                    continue;
                }
                EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 8) << "exit " << run.exitCode;
                EXPECT_EQ(run.errors, "");
                bool documented = false;
                for (const std::string& line : program.lines)
                    documented = documented || run.output == "a.json\n" + line;
                EXPECT_TRUE(documented) << run.output;
                if (HasFailure()) return;
            }
        }
    }
    printf("[ limits   ] %u runs, %u of them never started (the loader had no room)\n", runs, unstarted);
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
