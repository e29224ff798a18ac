// test_support.h - small helpers shared by the suites: temporary directories,
// fixture files, UTF-16 literals from UTF-8, running a program as a user
// would or a pass in-process, reading a run's output.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/mem.h"

// A new, empty directory of its own for one test; removed when the process ends.
std::string TestTempDir();

// Whole-file helpers; a failure fails the calling test.
std::string TestReadFile(const std::string& path);
void TestWriteFile(const std::string& path, const std::string& bytes);
bool TestFileExists(const std::string& path);
// Makes the fixture `name` below `directory`: a directory when the name ends
// in "/", else a file holding `bytes`, its parent directories made as needed.
// On Windows targets a backslash in the name separates directories.
void TestMakeFile(const std::string& directory, const std::string& name, const std::string& bytes);
// The names in a directory, sorted, dot-files included.
std::vector<std::string> TestListDir(const std::string& directory);

// A change another process could make to a file, made from a platform hook
// (PlatformHookSet with TestChangeFile and a record of this kind):
//   "append"     one more byte at its end
//   "truncate"   cut to nothing
//   "rewrite"    the same bytes written again, after a pause that shows in its
//                modification time
//   "other-keep-time"  each digit raised by one (other bytes, the same size),
//                then its old modification time set again
//   "link:PATH"  the file replaced by a symbolic link to PATH
//   "replace"    another file, with each digit raised by one, renamed over it
//   "swap-in"    the file renamed to PATH.loaded, and another one (each digit
//                raised by one) made in its place
//   "swap-back"  PATH.loaded renamed over PATH again
//   "chmod"      its permission bits set to 0600, after a pause that shows in
//                its change time (Linux)
//   "xattr"      the extended attribute user.note set on it, after the same
//                pause (Linux)
//   ""           nothing
struct TEST_FILE_CHANGE {
    std::string path;
    std::string change;
};
void TestChangeFile(void* change);

// Makes a chain of `count` symbolic links in `directory`: link1 names
// `target`, and each linkN names link(N-1).
void TestMakeLinkChain(const std::string& directory, const std::string& target, int count);

// Makes a FIFO at `path` and starts a child process that writes `bytes` into
// it and ends. False when the FIFO or the child cannot be made.
bool TestStartFifoWriter(const std::string& path, const std::string& bytes);

// `piece` among plain units: `before` of them in front ('a') and the rest of
// `total` behind ('b'), so that a scan in blocks meets it at every offset;
// with `quoted`, between the quotes of a JSON string.
std::u16string TestAmidPlainUnits(uint32_t before, const std::u16string& piece, uint32_t total, bool quoted);

// The JSONTestSuite parsing cases (y_, n_ and i_ files), as full paths: the
// repository's own (tests/data), then those below the extra corpus
// (JSON_EXTRA_CORPUS) when the build names one.
std::vector<std::string> TestParsingCases();
// The real-world documents, each one valid JSON, as full paths: those the
// build generates in the shapes of the real corpus (bench/generate.py
// documents), then every other .json file below the extra corpus.
std::vector<std::string> TestDocuments();
// The last component of a path.
std::string TestBaseName(const std::string& path);

// UTF-8 to UTF-16 through the platform's converter.
std::u16string TestUtf16(const std::string& utf8);
// UTF-16 to UTF-8, unpaired surrogates replaced.
std::string TestUtf8(const std::u16string& utf16);

// One run of a program, as a shell would start it.
struct TEST_RUN {
    int exitCode;        // 0 to 255
    std::string output;  // standard output
    std::string errors;  // standard error, which the programs never use
};

// True when the programs under test are Windows programs: this suite is built
// for Windows, or JSON_TEST_TARGET is "win32" (Windows programs started through
// JSON_TEST_RUNNER). Their files carry attributes, not permission bits or
// owners, and a backslash in a path separates its components.
bool TestTargetWindows();

// Where the file that the programs under test open as `relative` lies, from
// here: on Windows the backslashes in it are separators.
std::string TestTargetPath(const std::string& relative);

// Runs `program` with `arguments` in `directory`. The environment variable
// JSON_TEST_RUNNER, when set, is put in front of the program (e.g. "wine").
// A Windows program's text output ends its lines with CR LF; they come back
// here as LF alone, as the suites expect. `prefix`, when given, is shell text
// put in front of the runner and the program: "ulimit -s 256 &&" limits the
// program's shell first, "timeout -s KILL 2" kills it after two seconds.
TEST_RUN TestRunProgram(const std::string& program, const std::vector<std::string>& arguments,
                        const std::string& directory, const std::string& prefix = "");

#if !defined(_WIN32)
// One run of a program started directly, without a shell or a runner, with
// the peak of its resident memory.
struct TEST_MEASURED_RUN {
    int exitCode;        // 0 to 255; 128 + N when signal N ended it
    std::string output;  // standard output
    std::string errors;  // standard error
    // The largest resident set the run had, in KiB (ru_maxrss of that child
    // alone, from wait4). It starts as a copy of this process, whose pages
    // at the fork count too: a few MiB that every run shares.
    uint64_t peakKilobytes;
};

// Runs `program` with `arguments` in `directory`, standard input /dev/null,
// and waits for it.
TEST_MEASURED_RUN TestRunMeasured(const std::string& program, const std::vector<std::string>& arguments,
                                  const std::string& directory);
#endif

// A copy of `program` that any user may run, in a folder of its own (mode
// 0755) below the tests' temporary folder: the build tree may lie where
// another user cannot reach it (root's home, mode 0700); a runner
// (JSON_TEST_RUNNER: qemu-user) runs the copy as well.
std::string TestProgramForAnyone(const std::string& program);

// What a shell command puts in front of a program under test: the runner
// (JSON_TEST_RUNNER: Wine, qemu-user) and a blank, or "" when there is none.
std::string TestRunnerPrefix();

// Uses `depth` frames of 64 KiB of stack, each touched at both ends.
uint32_t TestUseStack(uint32_t depth);

// A new, empty folder (mode 0755) on a file system whose files and folders
// take the append-only and immutable flags (chattr +a, +i): below the tests'
// temporary folder where that file system has them, else on an ext4 image
// mounted for this run (root, mkfs.ext4 and a loop device needed), unmounted
// when the process ends. "" when neither can be had, with the reason in
// `reason`.
std::string TestFlaggableDir(std::string* reason);

// A copy of `bytes` whose last byte is the last one before memory that no
// access reaches: a read past it faults. Never released (a few pages per test).
const char* TestBytesAtPageEnd(const std::string& bytes);

// The program under test: the environment variable `variable` when set, else
// `fallback` (the path the build knows).
std::string TestProgram(const char* variable, const char* fallback);

// Captures what an in-process pass prints on standard output.
void TestCaptureBegin();
std::string TestCaptureEnd();

// ---------------------------------------------------------------- passes

// An argument vector as a program's entry point receives it: the program's
// name, the arguments, then null. `pointers` point into `strings`, so the
// record is filled in place and not copied.
struct TEST_ARGV {
    std::vector<std::string> strings;
    std::vector<char*> pointers;
};
void TestMakeArgv(const std::vector<std::string>& arguments, TEST_ARGV* argv);

// Runs an in-process pass (CheckRun, or RewriteRun with its flags bound) over
// `arguments` as a program would get them; returns what it printed and its
// run status through `status`.
std::string TestRunPass(const std::function<int32_t(int, char**)>& pass,
                        const std::vector<std::string>& arguments, int32_t* status);

// Splits a run's output into each file's message line ("" when it has none),
// after checking that the name lines `names` (without their line feeds) come
// in order with at most one tab-indented line after each. False when they do
// not, or when anything else was printed.
bool TestSplitOutput(const std::string& output, const std::vector<std::string>& names,
                     std::vector<std::string>* messages);

// The worked example of the pretty layout: TEST_WORKED_INPUT as json-pretty
// writes it.
extern const char* const TEST_WORKED_INPUT;
extern const char* const TEST_WORKED_PRETTY;

// Conformance documents that must parse but that we refuse on purpose: a raw
// U+007F inside a string (the escape \u007f is accepted). Constant data, so
// other files' static tables may read it while they are built.
extern const char* const TEST_REFUSED_ON_PURPOSE[2];
extern const char* const TEST_REFUSED_ON_PURPOSE_REASON;
bool TestRefusedOnPurpose(const std::string& file);
