// test_platform_win32.cpp - what only the Windows backend promises: the safe
// rewrite keeps a file's attributes and refuses a read-only file, a process
// exits with the whole 32-bit run status, and the granularity is the system's.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"
#include "platform/platform.h"
#include "runtime/mem.h"
#include "tests/test_support.h"
#include "tools/file.h"
#include "tools/save.h"
#include "tools/tool.h"

static std::string Win32Native(const std::string& path) {
    std::string native = path;
    for (char& c : native) {
        if (c == '/') c = '\\';
    }
    return native;
}

// The attributes a rewrite must carry over; the archive mark is the system's
// to set on a changed file.
static const DWORD WIN32_KEPT = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// The file at `path` opened for its replacement and read, then replaced by
// `bytes` (or, `unchanged`, only checked as the save checks a file already in
// the layout).
static bool Win32Replace(const std::string& path, const std::string& bytes, bool unchanged) {
    PLATFORM_FILE file = {-1, -1, nullptr, {}};
    if (PlatformFileOpen(path.c_str(), true, &file) != PLATFORM_OPEN_DONE) return false;
    char* loaded = nullptr;
    uint32_t size = 0;
    bool ok = FileReadAll(&file, &loaded, &size) == FILE_READ_DONE &&
              (unchanged ? FileCheckReplace(&file)
                         : FileWriteAll(&file, bytes.data(), uint32_t(bytes.size()), loaded, size));
    MemFreeAt(&loaded);
    PlatformFileClose(&file);
    return ok;
}

// The access list of the file at `path` as a security descriptor string, with
// whether it takes its folder's inheritable entries; "" when it cannot be read.
static std::string Win32Access(const std::string& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return "";
    }
    char* text = nullptr;
    std::string access;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION, &text, nullptr)) {
        access = text;
        LocalFree(text);
    }
    LocalFree(descriptor);
    return access;
}

// Sets the access of `path` from a security descriptor string.
static bool Win32SetAccess(const std::string& path, const char* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL access = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    bool ok = GetSecurityDescriptorDacl(descriptor, &present, &access, &defaulted) &&
              GetSecurityDescriptorControl(descriptor, &control, &revision);
    SECURITY_INFORMATION protection = (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                    : UNPROTECTED_DACL_SECURITY_INFORMATION;
    ok = ok && SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | protection, nullptr, nullptr, access,
                                     nullptr) == ERROR_SUCCESS;
    LocalFree(descriptor);
    return ok;
}

// The replacement has exactly the original's access: a folder's inheritable
// entries, which a new file would take on, do not widen it.
TEST(PlatformWin32, ReplaceKeepsAccess) {
    std::string directory = Win32Native(TestTempDir());
    std::string path = directory + "\\a.json";
    TestWriteFile(path, "[ 1 ]");
    // The folder lets guests read whatever is made in it; the file does not.
    if (!Win32SetAccess(directory, "D:(A;OICI;FA;;;WD)(A;OICI;FR;;;BG)") ||
        !Win32SetAccess(path, "D:P(A;;FA;;;WD)")) {
        GTEST_SKIP() << "this system keeps no access lists on its files";
    }
    std::string before = Win32Access(path);
    ASSERT_NE(before, "");
    ASSERT_EQ(before.find(";BG)"), std::string::npos) << before;
    EXPECT_TRUE(Win32Replace(path, "[1]", false));
    EXPECT_EQ(TestReadFile(path), "[1]");
    EXPECT_EQ(Win32Access(path), before);
}

TEST(PlatformWin32, ReplaceKeepsAttributes) {
    struct ATTRIBUTE_CASE {
        const char* name;
        DWORD attributes;
    };
    const ATTRIBUTE_CASE cases[] = {
        {"normal", FILE_ATTRIBUTE_NORMAL},
        {"archive", FILE_ATTRIBUTE_ARCHIVE},
        {"hidden", FILE_ATTRIBUTE_HIDDEN},
        {"system", FILE_ATTRIBUTE_SYSTEM},
        {"hidden_system_archive", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE},
    };
    for (const ATTRIBUTE_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string directory = TestTempDir();
        std::string path = Win32Native(directory + "/a.json");
        TestWriteFile(path, "[ 1 ]");
        ASSERT_TRUE(SetFileAttributesA(path.c_str(), c.attributes));
        ASSERT_EQ(GetFileAttributesA(path.c_str()) & WIN32_KEPT, c.attributes & WIN32_KEPT);

        EXPECT_TRUE(Win32Replace(path, "[1]", false));
        EXPECT_EQ(TestReadFile(path), "[1]");
        DWORD after = GetFileAttributesA(path.c_str());
        EXPECT_EQ(after & WIN32_KEPT, c.attributes & WIN32_KEPT);
        EXPECT_EQ(after & FILE_ATTRIBUTE_READONLY, 0u);
        EXPECT_EQ(TestListDir(directory), std::vector<std::string>{"a.json"}) << "no temporary file left";
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

// A read-only file is refused and stays as it was, attributes included.
TEST(PlatformWin32, ReplaceRefusesReadOnly) {
    const DWORD cases[] = {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN};
    for (DWORD attributes : cases) {
        SCOPED_TRACE(attributes);
        std::string directory = TestTempDir();
        std::string path = Win32Native(directory + "/a.json");
        TestWriteFile(path, "[ 1 ]");
        ASSERT_TRUE(SetFileAttributesA(path.c_str(), attributes));
        DWORD before = GetFileAttributesA(path.c_str());

        EXPECT_FALSE(Win32Replace(path, "[1]", false));
        EXPECT_FALSE(Win32Replace(path, "[ 1 ]", true)) << "refused when unchanged too";
        EXPECT_EQ(TestReadFile(path), "[ 1 ]");
        EXPECT_EQ(GetFileAttributesA(path.c_str()), before);
        EXPECT_EQ(TestListDir(directory), std::vector<std::string>{"a.json"});
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

// A file whose bytes would not change is left alone: its attributes, its
// times and its identity stay, and every check is still made.
TEST(PlatformWin32, UnchangedFileLeftAlone) {
    std::string directory = TestTempDir();
    std::string path = Win32Native(directory + "/a.json");
    TestWriteFile(path, "[1]");
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    auto information = [&](BY_HANDLE_FILE_INFORMATION* out) {
        HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(GetFileInformationByHandle(file, out));
        CloseHandle(file);
    };
    BY_HANDLE_FILE_INFORMATION before;
    information(&before);
    Sleep(20);  // a rewrite now would show in the write time
    EXPECT_TRUE(Win32Replace(path, "[1]", true));
    BY_HANDLE_FILE_INFORMATION after;
    information(&after);
    EXPECT_EQ(after.dwFileAttributes, before.dwFileAttributes);
    EXPECT_EQ(after.nFileIndexLow, before.nFileIndexLow);
    EXPECT_EQ(after.nFileIndexHigh, before.nFileIndexHigh);
    EXPECT_EQ(CompareFileTime(&after.ftLastWriteTime, &before.ftLastWriteTime), 0);
    EXPECT_EQ(TestListDir(directory), std::vector<std::string>{"a.json"});
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The exit code of json-check is the run status itself, all 32 bits of it.
TEST(PlatformWin32, ExitCodeIsTheRunStatus) {
    EXPECT_EQ(uint32_t(PlatformExitCode(JSON_ERROR_VALUE_EXPECTED)), uint32_t(JSON_ERROR_VALUE_EXPECTED));
    EXPECT_EQ(uint32_t(PlatformExitCode(JSON_ERROR_UNKNOWN)), uint32_t(JSON_ERROR_UNKNOWN));

    std::string directory = TestTempDir();
    TestWriteFile(directory + "/empty.json", "");
    std::string command = "\"";
    command += Win32Native(TestProgram("JSON_CHECK_PROGRAM", JSON_CHECK_PROGRAM));
    command += "\" \"";
    command += Win32Native(directory + "/empty.json");
    command += "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // Its name and message lines are not wanted here.
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    startup.hStdOutput =
        CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                               &process))
        << command;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
    EXPECT_EQ(code, uint32_t(JSON_ERROR_VALUE_EXPECTED));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(startup.hStdOutput);
}

TEST(PlatformWin32, GranularityIsTheSystems) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    EXPECT_EQ(PlatformAllocationGranularity(), system.dwAllocationGranularity);
}
