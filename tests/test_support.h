// test_support.h - small helpers shared by the suites: temporary directories,
// files, UTF-16 literals from UTF-8, and running a program as a user would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A new, empty directory of its own for one test; removed when the process ends.
std::string TestTempDir();

// Whole-file helpers; a failure fails the calling test.
std::string TestReadFile(const std::string& path);
void TestWriteFile(const std::string& path, const std::string& bytes);
bool TestFileExists(const std::string& path);
// The names in a directory, sorted, dot-files included.
std::vector<std::string> TestListDir(const std::string& directory);

// A path in the shared corpus (JSON_CORPUS_DIR).
std::string TestCorpus(const std::string& relative);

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
// here as LF alone, as the suites expect.
TEST_RUN TestRunProgram(const std::string& program, const std::vector<std::string>& arguments,
                        const std::string& directory);

// The program under test: the environment variable `variable` when set, else
// `fallback` (the path the build knows).
std::string TestProgram(const char* variable, const char* fallback);

// Captures what an in-process pass prints on standard output.
void TestCaptureBegin();
std::string TestCaptureEnd();
