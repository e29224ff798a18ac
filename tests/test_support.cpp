// test_support.cpp - helpers shared by the suites.
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/platform.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace fs = std::filesystem;

// Declared here because TestStartFifoWriter uses it before its definition further down.
static std::string TestShellQuote(const std::string& text);

// Never destroyed: the clean-up at exit still needs it.
static fs::path* testRoot = nullptr;

// Runs only through the atexit registration in TestRoot, so the root exists by then; each failure
// goes into `ignored`, since at exit nothing is left to report to.
static void TestRemoveRoot() {
    std::error_code ignored;
    // Read-only fixtures must not stop the clean-up.
    for (auto& entry : fs::recursive_directory_iterator(*testRoot, ignored)) {
        // Adds owner read, write and search to each entry without removing any bit, so remove_all
        // can open and unlink inside folders a test made read-only.
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(*testRoot, ignored);
}

// Makes the root on the first call only, under TMPDIR or /tmp. Its name joins gtest's random seed
// with a random_device draw, so two runs with the same seed still get different folders.
static const fs::path& TestRoot() {
    if (testRoot == nullptr) {
        const char* base = std::getenv("TMPDIR");
        std::string name = "json-suite-tests-";
        name += std::to_string(::testing::UnitTest::GetInstance()->random_seed());
        name += "-";
        name += std::to_string(std::random_device()());
        testRoot = new fs::path(fs::path(base != nullptr ? base : "/tmp") / name);
        fs::create_directories(*testRoot);
        // Registered only after the folder exists, so the clean-up always finds a root to remove.
        std::atexit(TestRemoveRoot);
    }
    return *testRoot;
}

// Each call gives a fresh folder named t0, t1, and so on under the root. The atomic counter keeps
// the names distinct when several threads call at once.
std::string TestTempDir() {
    static std::atomic<int> next{0};
    std::string name = "t";
    name += std::to_string(next++);
    fs::path path = TestRoot() / name;
    fs::create_directories(path);
    // '/' between the components on every system: a backslash in the directory
    // would cut the name lines that the suites expect to be whole paths.
    return path.generic_string();
}

// Reads the file as raw bytes with no newline translation. A file that cannot be opened marks the
// current test failed without stopping it.
std::string TestReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Truncates any existing file. ASSERT_TRUE leaves only this function on failure, so the calling
// test goes on with the file unwritten.
void TestWriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.good()) << "cannot write " << path;
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Uses symlink_status, so a dangling symbolic link counts as existing: the link itself is checked,
// not its target.
bool TestFileExists(const std::string& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// A name ending in '/' makes a folder and nothing else. Any other name goes through
// TestTargetPath, and its parent folders are made first; for example "sub/x.json" creates
// directory/sub and then writes x.json.
void TestMakeFile(const std::string& directory, const std::string& name, const std::string& bytes) {
    if (!name.empty() && name.back() == '/') {
        fs::create_directories(directory + "/" + name);
        return;
    }
    std::string path = directory + "/" + TestTargetPath(name);
    fs::create_directories(fs::path(path).parent_path());
    TestWriteFile(path, bytes);
}

// Sorted, so comparisons with an expected vector do not depend on the order the system lists
// entries in; the iterator throws if the folder is missing.
std::vector<std::string> TestListDir(const std::string& directory) {
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A hook callback whose context is a TEST_FILE_CHANGE. The keyword in `change` picks one edit of
// `path`, and a keyword that matches none does nothing.
void TestChangeFile(void* context) {
    const TEST_FILE_CHANGE* change = static_cast<const TEST_FILE_CHANGE*>(context);
    if (change->change == "append") {
        // One space is appended, so the size grows by exactly one byte.
        std::ofstream(change->path, std::ios::binary | std::ios::app) << ' ';
    } else if (change->change == "truncate") {
        fs::resize_file(change->path, 0);
    } else if (change->change == "rewrite") {
        std::string bytes = TestReadFile(change->path);
        // The same bytes are written again after 20 ms, so only the modification time can differ
        // from before.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ofstream(change->path, std::ios::binary | std::ios::trunc) << bytes;
    } else if (change->change == "other-keep-time") {
        // Other bytes of the same size, then the old modification time back,
        // as cp -p, touch -r or tar leave a file.
        fs::file_time_type modified = fs::last_write_time(change->path);
        std::string bytes = TestReadFile(change->path);
        for (char& byte : bytes) {
            // Each digit rotates, '3' to '4' and '9' to '0', so the size stays the same while the
            // content differs.
            if (byte >= '0' && byte <= '9') byte = char('0' + (byte - '0' + 1) % 10);
        }
        std::ofstream(change->path, std::ios::binary | std::ios::trunc) << bytes;
        // Puts the captured modification time back, so size and time both match the original.
        fs::last_write_time(change->path, modified);
    } else if (change->change.rfind("link:", 0) == 0) {
        // Everything after the five characters of "link:" is the target; "link:b.json" turns the
        // path into a symbolic link to b.json.
        fs::remove(change->path);
        fs::create_symlink(change->change.substr(5), change->path);
    } else if (change->change == "replace" || change->change == "swap-in") {
        std::string bytes = TestReadFile(change->path);
        for (char& byte : bytes) {
            if (byte >= '0' && byte <= '9') byte = char('0' + (byte - '0' + 1) % 10);
        }
        // swap-in first moves the original aside to ".loaded", so that swap-back can later rename
        // it to the path again.
        if (change->change == "swap-in") fs::rename(change->path, change->path + ".loaded");
        // Written beside the path and then renamed over it, so from that instant the path names a
        // different file rather than the same file rewritten.
        TestWriteFile(change->path + ".new", bytes);
        fs::rename(change->path + ".new", change->path);
    } else if (change->change == "swap-back") {
        fs::rename(change->path + ".loaded", change->path);
    } else if (change->change == "chmod" || change->change == "xattr") {
        // Past a tick of the coarsest clock a system keeps the change time with.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (change->change == "chmod") {
            fs::permissions(change->path, fs::perms(0600));
        } else {
#if !defined(_WIN32)
            // Sets a one-byte user attribute; a file system that refuses user attributes fails the
            // expectation.
            EXPECT_EQ(setxattr(change->path.c_str(), "user.note", "x", 1, 0), 0) << "user attributes";
#endif
        }
    }
}

// Builds link1 pointing at `target` and each later link pointing at the one before; with count 3,
// link3 leads to link2, then link1, then target. Names are relative, so they resolve inside
// `directory`.
void TestMakeLinkChain(const std::string& directory, const std::string& target, int count) {
    for (int i = 1; i <= count; i++) {
        std::string named = i == 1 ? target : "link" + std::to_string(i - 1);
        fs::create_symlink(named, directory + "/link" + std::to_string(i));
    }
}

// The bytes go to a regular file first. The shell then makes the FIFO and starts cat in a
// background subshell, which blocks until a reader opens the FIFO. The return value reports only
// whether the shell command succeeded.
bool TestStartFifoWriter(const std::string& path, const std::string& bytes) {
    std::string source = TestTempDir() + "/fifo-source";
    TestWriteFile(source, bytes);
    std::string command = "mkfifo " + TestShellQuote(path) + " && (cat " + TestShellQuote(source) + " >" +
                          TestShellQuote(path) + " &)";
    return std::system(command.c_str()) == 0;
}

// Builds `before` 'a' units, then the piece, then 'b' units up to `total`, so `total` counts the a
// and b units but not the piece; `before` must not exceed `total`. Before 2, piece u"X", total 5
// and quoted give "aaXbbb" inside quotes.
std::u16string TestAmidPlainUnits(uint32_t before, const std::u16string& piece, uint32_t total, bool quoted) {
    std::u16string text;
    if (quoted) text += u'"';
    text.append(before, u'a');
    text += piece;
    text.append(total - before, u'b');
    if (quoted) text += u'"';
    return text;
}

std::string TestBaseName(const std::string& path) {
    return fs::path(path).filename().string();
}

// A parsing case is named for what a parser must do with it: y_, n_ or i_.
static bool TestIsParsingCase(const std::string& name) {
    // The size test rejects a bare "y_"; "y_x.json" counts as a case, "yes.json" does not.
    return name.size() > 2 && name[1] == '_' && (name[0] == 'y' || name[0] == 'n' || name[0] == 'i');
}

// The .json files below `folder` (none when it is empty), sorted by path,
// the parsing cases or all others.
static std::vector<std::string> TestJsonFilesBelow(const std::string& folder, bool parsingCases) {
    std::vector<std::string> paths;
    // Returns nothing for an empty folder name, so an unset extra corpus adds no files.
    if (folder.empty()) return paths;
    for (auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        // Keeps only regular files whose extension is ".json"; folders and other extensions are
        // skipped.
        if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
        if (TestIsParsingCase(name) == parsingCases) paths.push_back(entry.path().string());
    }
    // Sorted by full path, so every run visits the files in the same order.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The JSONTestSuite cases come first and the extra corpus's cases after them. Each group is sorted
// on its own, so the whole list is not.
std::vector<std::string> TestParsingCases() {
    std::vector<std::string> paths =
        TestJsonFilesBelow(JSON_TEST_DATA_DIR "/JSONTestSuite/test_parsing", true);
    for (const std::string& path : TestJsonFilesBelow(JSON_EXTRA_CORPUS, true))
        paths.push_back(path);
    return paths;
}

std::vector<std::string> TestDocuments() {
    std::vector<std::string> paths = TestJsonFilesBelow(JSON_TEST_DOCUMENTS_DIR, false);
    for (const std::string& path : TestJsonFilesBelow(JSON_EXTRA_CORPUS, false))
        paths.push_back(path);
    return paths;
}

// Empty input returns at once, before any call with a zero length. The first call asks only for
// the number of UTF-16 units, and the second fills a buffer of exactly that size.
std::u16string TestUtf16(const std::string& utf8) {
    if (utf8.empty()) return std::u16string();
    uint32_t units = PlatformMultiByteToWide(PLATFORM_CODE_PAGE_UTF8, PLATFORM_MB_ERR_INVALID_CHARS,
                                             utf8.data(), uint32_t(utf8.size()), nullptr, 0);
    std::u16string result(units, u'\0');
    PlatformMultiByteToWide(PLATFORM_CODE_PAGE_UTF8, PLATFORM_MB_ERR_INVALID_CHARS, utf8.data(),
                            uint32_t(utf8.size()), result.data(), units);
    return result;
}

// Uses the same two-call pattern as TestUtf16: first the byte count, then the conversion.
std::string TestUtf8(const std::u16string& utf16) {
    if (utf16.empty()) return std::string();
    uint32_t bytes =
        PlatformWideToMultiByte(PLATFORM_CODE_PAGE_UTF8, 0, utf16.data(), uint32_t(utf16.size()), nullptr, 0);
    std::string result(bytes, '\0');
    PlatformWideToMultiByte(PLATFORM_CODE_PAGE_UTF8, 0, utf16.data(), uint32_t(utf16.size()), result.data(),
                            bytes);
    return result;
}

// True on a Windows build, or on any other build when JSON_TEST_TARGET is exactly "win32".
bool TestTargetWindows() {
#if defined(_WIN32)
    return true;
#else
    const char* target = std::getenv("JSON_TEST_TARGET");
    return target != nullptr && std::string(target) == "win32";
#endif
}

// For a Windows target, backslashes become '/'; "a\\b.json" becomes "a/b.json". Other targets get
// the name unchanged.
std::string TestTargetPath(const std::string& relative) {
    std::string path = relative;
    if (TestTargetWindows()) std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// Text-mode line ends of a Windows program, CR LF, become LF.
static std::string TestWithoutCarriageReturns(const std::string& text) {
    std::string result;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        result += text[i];
    }
    return result;
}

// Wraps the text in single quotes and turns each quote into '\'' (close, escaped quote, reopen),
// so it's becomes 'it'\''s'.
static std::string TestShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// The command runs the program under the runner prefix with stdin from /dev/null and stdout and
// stderr sent to scratch files. `prefix` is added without quoting, so it can carry shell words.
TEST_RUN TestRunProgram(const std::string& program, const std::vector<std::string>& arguments,
                        const std::string& directory, const std::string& prefix) {
    std::string scratch = TestTempDir();
    std::string command = "cd ";
    command += TestShellQuote(directory);
    command += " && ";
    if (!prefix.empty()) command += prefix + " ";
    command += TestRunnerPrefix();
    command += TestShellQuote(program);
    for (const std::string& argument : arguments) {
        command += " ";
        command += TestShellQuote(argument);
    }
    command += " </dev/null >";
    command += TestShellQuote(scratch + "/out");
    command += " 2>";
    command += TestShellQuote(scratch + "/err");
    // The exit code is written to a file, and echo runs last, so std::system returning 0 shows
    // only that the shell itself ran.
    command += "; echo $? >";
    command += TestShellQuote(scratch + "/code");
    int shell = std::system(command.c_str());
    EXPECT_EQ(shell, 0) << command;
    TEST_RUN run;
    run.exitCode = std::atoi(TestReadFile(scratch + "/code").c_str());
    run.output = TestReadFile(scratch + "/out");
    run.errors = TestReadFile(scratch + "/err");
    // Removes the CR LF line ends of a Windows target, so expected output can be written with LF
    // alone.
    if (TestTargetWindows()) {
        run.output = TestWithoutCarriageReturns(run.output);
        run.errors = TestWithoutCarriageReturns(run.errors);
    }
    return run;
}

#if !defined(_WIN32)
// Runs the program directly, without a shell, and also measures its peak resident memory.
TEST_MEASURED_RUN TestRunMeasured(const std::string& program, const std::vector<std::string>& arguments,
                                  const std::string& directory) {
    TEST_MEASURED_RUN run = {-1, "", "", 0};
    std::string scratch = TestTempDir();
    std::vector<std::string> strings = {program};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers point into `strings`, which is not changed afterwards, so they stay valid
    // through execv.
    for (std::string& text : strings)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    // Everything the child needs is made before the fork: it only moves
    // descriptors and starts the program. A plain fork, not vfork: a child
    // that shared this process's memory would count its peak as its own.
    int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // O_CLOEXEC closes these descriptors at exec, but the copies dup2 makes on 0, 1 and 2 do not
    // carry the flag, so the program keeps them.
    int output = open((scratch + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int errors = open((scratch + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_TRUE(input >= 0 && output >= 0 && errors >= 0) << "cannot open the run's files";
    pid_t child = fork();
    if (child == 0) {
        if (chdir(directory.c_str()) != 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 ||
            dup2(errors, 2) < 0) {
            // Exit 126 means the setup before exec failed; 127 after execv means the program could
            // not be started, as a shell reports these cases.
            _exit(126);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(input);
    close(output);
    close(errors);
    EXPECT_GT(child, 0) << "cannot start " << program;
    if (child <= 0) return run;
    int status = 0;
    struct rusage usage = {};
    pid_t waited;
    do {
        // wait4 is retried after EINTR. Its rusage covers only this child, which is where
        // peakKilobytes comes from.
        waited = wait4(child, &status, 0, &usage);
    } while (waited < 0 && errno == EINTR);
    EXPECT_EQ(waited, child);
    // A child ended by a signal reports 128 plus the signal number, as a shell shows it; SIGKILL
    // gives 137.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.peakKilobytes = uint64_t(usage.ru_maxrss);  // KiB on Linux
    run.output = TestReadFile(scratch + "/out");
    run.errors = TestReadFile(scratch + "/err");
    return run;
}
#endif

// JSON_TEST_RUNNER with a space appended, or nothing when it is unset or empty. It is not quoted,
// so it may hold a program and its arguments.
std::string TestRunnerPrefix() {
    const char* runner = std::getenv("JSON_TEST_RUNNER");
    return runner != nullptr && *runner != '\0' ? std::string(runner) + " " : std::string();
}

// Each level has a 64 KiB frame and writes its first and last byte, so every level's pages are
// touched. Each level adds depth plus one to the result; depth 64 gives 65 * 66 / 2 = 2145, and
// using that result keeps the recursion from being optimized away.
uint32_t TestUseStack(uint32_t depth) {
    volatile unsigned char frame[64 * 1024];
    frame[0] = static_cast<unsigned char>(depth);
    frame[sizeof frame - 1] = 1;
    uint32_t below = depth == 0 ? 0 : TestUseStack(depth - 1);
    return below + frame[0] + frame[sizeof frame - 1];
}

// Gives the root, a new folder and the program copy mode 0755, so another user can reach and run
// the copy. The folder is new, so copy_file finds no file in the way.
std::string TestProgramForAnyone(const std::string& program) {
    fs::permissions(TestRoot(), fs::perms(0755));
    std::string folder = TestTempDir();
    fs::permissions(folder, fs::perms(0755));
    std::string copy = folder + "/" + fs::path(program).filename().string();
    fs::copy_file(program, copy);
    fs::permissions(copy, fs::perms(0755));
    return copy;
}

// Whether chattr sets and clears both flags on a file and a folder in `folder`.
static bool TestFlagsWork(const std::string& folder) {
    std::string probe = TestShellQuote(folder + "/flags-probe");
    std::string command = "mkdir " + probe + " && touch " + probe + "/f && chattr +a +i " + probe + " " +
                          probe + "/f && chattr -a -i " + probe + " " + probe + "/f && rm -r " + probe;
    return std::system((command + " 2>/dev/null").c_str()) == 0;
}

#if !defined(_WIN32)
// The mounted image's folder, once per process; "" until made.
static std::string* testFlagsMount = nullptr;

// A lazy unmount detaches the image even while something still uses it.
static void TestUnmountFlags() {
    // Nothing is left to report to at exit.
    int status = std::system(("umount -l " + TestShellQuote(*testFlagsMount) + " 2>/dev/null").c_str());
    (void)status;
}
#endif

// Tries a plain temporary folder first. Failing that, a root process mounts a 16 MiB ext4 image
// once and then gives out a new folder inside it on each call. Every empty return sets `reason`.
std::string TestFlaggableDir(std::string* reason) {
    std::string folder = TestTempDir();
    if (TestFlagsWork(folder)) return folder;
#if defined(_WIN32)
    *reason = "these flags are Linux's";
    return "";
#else
    if (testFlagsMount == nullptr) {
        if (geteuid() != 0) {
            *reason =
                "the tests' temporary folder has no append-only and immutable flags, and only root can "
                "mount a file system that has them";
            return "";
        }
        std::string image = TestShellQuote(folder + "/flags.img");
        std::string mount = folder + "/flags";
        std::string command = "truncate -s 16M " + image + " && mkfs.ext4 -q -F " + image + " && mkdir " +
                              TestShellQuote(mount) + " && mount -o loop " + image + " " +
                              TestShellQuote(mount) + " && chmod 0755 " + TestShellQuote(mount);
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
            *reason =
                "the tests' temporary folder has no append-only and immutable flags, and no ext4 image "
                "could be mounted (mkfs.ext4 and a loop device are needed)";
            return "";
        }
        testFlagsMount = new std::string(mount);
        std::atexit(TestUnmountFlags);  // before the temporary folder is removed
    }
    // This counter is separate from TestTempDir's; its names live only inside the mounted image.
    static std::atomic<int> next{0};
    std::string made = *testFlagsMount + "/t" + std::to_string(next++);
    fs::create_directories(made);
    fs::permissions(made, fs::perms(0755));
    if (!TestFlagsWork(made)) {
        *reason = "chattr fails even on a mounted ext4 image";
        return "";
    }
    return made;
#endif
}

// Copies the bytes so that the last one sits just before a page that cannot be accessed, so any
// read past the end faults. For 10 bytes, length rounds up to 65536, the mapping is 131072 bytes,
// and the copy starts at offset 65526; an empty string lands right at the fence.
const char* TestBytesAtPageEnd(const std::string& bytes) {
    const size_t page = 65536;  // a multiple of every page size
    size_t length = (bytes.size() + page - 1) / page * page;
#if defined(_WIN32)
    char* start =
        static_cast<char*>(VirtualAlloc(nullptr, length + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD previous = 0;
    bool fenced = start != nullptr && VirtualProtect(start + length, page, PAGE_NOACCESS, &previous);
#else
    void* mapping = mmap(nullptr, length + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    char* start = mapping == MAP_FAILED ? nullptr : static_cast<char*>(mapping);
    bool fenced = start != nullptr && mprotect(start + length, page, PROT_NONE) == 0;
#endif
    EXPECT_TRUE(fenced) << "no fenced pages";
    if (!fenced) return nullptr;
    char* copy = start + length - bytes.size();
    memcpy(copy, bytes.data(), bytes.size());
    return copy;
}

// The variable's value when it is set and not empty, otherwise the fallback.
std::string TestProgram(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

void TestCaptureBegin() {
    // Flushing first keeps output printed before the capture out of it.
    fflush(stdout);
    ::testing::internal::CaptureStdout();
}

std::string TestCaptureEnd() {
    // Flushing here pushes any buffered output into the capture before it ends.
    fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

// argv[0] is "json-pass", followed by the arguments and a terminating null pointer, like main's
// argv. The pointers are taken only once `strings` is complete, so no later growth moves the
// buffers under them.
void TestMakeArgv(const std::vector<std::string>& arguments, TEST_ARGV* argv) {
    argv->strings.clear();
    argv->strings.push_back("json-pass");
    argv->strings.insert(argv->strings.end(), arguments.begin(), arguments.end());
    argv->pointers.clear();
    for (std::string& argument : argv->strings)
        argv->pointers.push_back(argument.data());
    argv->pointers.push_back(nullptr);
}

// Runs the pass with stdout captured and returns what it printed; the pass's return value goes to
// `status`.
std::string TestRunPass(const std::function<int32_t(int, char**)>& pass,
                        const std::vector<std::string>& arguments, int32_t* status) {
    TEST_ARGV argv;
    TestMakeArgv(arguments, &argv);
    TestCaptureBegin();
    *status = pass(int(argv.strings.size()), argv.pointers.data());
    return TestCaptureEnd();
}

// Each name must appear as its own line, in order. It may be followed by one line starting with a
// tab, which is kept with its tab and newline; otherwise the message is "". Output "a\n\tbad\nb\n"
// with names a and b gives "\tbad\n" and "". Any mismatch or extra output gives false.
bool TestSplitOutput(const std::string& output, const std::vector<std::string>& names,
                     std::vector<std::string>* messages) {
    size_t at = 0;
    messages->clear();
    for (const std::string& name : names) {
        std::string nameLine = name + "\n";
        if (output.compare(at, nameLine.size(), nameLine) != 0) return false;
        at += nameLine.size();
        std::string message;
        if (at < output.size() && output[at] == '\t') {
            size_t end = output.find('\n', at);
            if (end == std::string::npos) return false;
            message = output.substr(at, end + 1 - at);
            at = end + 1;
        }
        messages->push_back(message);
    }
    return at == output.size();
}

const char* const TEST_WORKED_INPUT = "{\"a\":1,\"b\":[true,{}],\"c\":\"x\"}";
// The pretty layout of TEST_WORKED_INPUT: four spaces per level, " : " after each key, an array or
// object value starting on the next line at the key's indent, and an empty object holding one line
// of spaces at the inner indent. There is no final newline.
const char* const TEST_WORKED_PRETTY =
    "{\n    \"a\" : 1,\n    \"b\" :\n    [\n        true,\n        {\n            \n        }\n    ],\n"
    "    \"c\" : \"x\"\n}";

// The two y_ cases the parser refuses. They are matched by base name, and the reason below gives
// the rule behind both.
const char* const TEST_REFUSED_ON_PURPOSE[2] = {"y_string_unescaped_char_delete.json",
                                                "y_string_with_del_character.json"};
const char* const TEST_REFUSED_ON_PURPOSE_REASON =
    "a raw U+007F inside a string is refused; \\u007f is accepted";

// Needs an exact, case-sensitive match with one of the two names.
bool TestRefusedOnPurpose(const std::string& file) {
    for (const char* refused : TEST_REFUSED_ON_PURPOSE) {
        if (file == refused) return true;
    }
    return false;
}
