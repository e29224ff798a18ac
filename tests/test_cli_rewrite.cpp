// test_cli_rewrite.cpp - json-pretty and json-compact as a user runs them, on
// copies in temporary directories: that both print their name and message
// lines, exit with the run status and differ only in layout (the rows of
// messages and run status are RewritePass's), the safe in-place rewrite as
// the system shows it (permissions, owners, links, attributes, flags, special
// files, limits), and the corpus rewritten back and forth.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

// The types live in an unnamed namespace: other suites linked into the same
// binary have records of the same kind.
namespace {

enum CLI_REWRITE_PROGRAM { CLI_PRETTY, CLI_COMPACT };

// One fixture: a file, or a directory when the name ends in "/".
struct CLI_REWRITE_FILE {
    std::string name;
    std::string bytes;
    const char* pretty;     // the bytes json-pretty leaves; null when unchanged
    const char* compact;    // the bytes json-compact leaves; null when unchanged
    bool readOnly = false;  // no write bit for anyone, set before the run
};

struct CLI_REWRITE_ARGUMENT {
    std::string path;
    const char* message;   // the line after the name line; "" for none
    const char* nameLine;  // the name line when it is not the path itself
};

struct CLI_REWRITE_CASE {
    const char* name;
    std::vector<CLI_REWRITE_FILE> files;
    std::vector<CLI_REWRITE_ARGUMENT> arguments;
    int exitCode;
};

}  // namespace

static std::string CliProgram(CLI_REWRITE_PROGRAM program) {
    return program == CLI_PRETTY ? TestProgram("JSON_PRETTY_PROGRAM", JSON_PRETTY_PROGRAM)
                                 : TestProgram("JSON_COMPACT_PROGRAM", JSON_COMPACT_PROGRAM);
}

// Each row is run by both programs: the same name lines, message lines and
// exit status, and files that differ only in their layout. (The rows of
// messages and run status: RewritePass; a build failure's exit status:
// CliPrograms.ExitStatusOfEveryResult.)
static const CLI_REWRITE_CASE CLI_CASES[] = {
    {"rewrite",
     {{"a.json", "{ \"a\" : [ 1 , true ] }", "{\n    \"a\" :\n    [\n        1,\n        true\n    ]\n}",
       "{\"a\":[1,true]}"}},
     {{"a.json", "", nullptr}},
     0},
    // the arguments as given: only the backslash separates in a name line (on
    // Windows it is a separator of the path too); a leading "-" is a path
    {"names",
     {{"x\\y.json", "[ 1 ]", "[\n    1\n]", "[1]"},
      {"sub/", "", nullptr, nullptr},
      {"sub/a.json", "[ 2 ]", "[\n    2\n]", "[2]"},
      {"-a.json", "[ 3 ]", "[\n    3\n]", "[3]"}},
     {{"x\\y.json", "", "y.json"}, {"sub/a.json", "", nullptr}, {"-a.json", "", nullptr}},
     0},
    // no option, no wildcard: nothing is rewritten that was not named
    {"no_options_no_globbing",
     {{"a.json", "[ 1 ]", nullptr, nullptr}},
     {{"--help", "\tFile not found.\n", nullptr}, {"*.json", "\tFile not found.\n", nullptr}},
     0},
    // each message line, and the exit status of the run status: a parse
    // failure's, which the loading and saving failures after it keep
    {"failures",
     {{"a.json", "[1,]", nullptr, nullptr},
      {"sub/", "", nullptr, nullptr},
      {"read-only.json", "[ 2 ]", nullptr, nullptr, true}},
     {{"a.json", "\tErrorenous.\n", nullptr},
      {"missing.json", "\tFile not found.\n", nullptr},
      {"sub", "\tLoad I/O error.\n", nullptr},
      {"read-only.json", "\tSave I/O error.\n", nullptr}},
     16},
};

static void CliMakeFiles(const std::string& directory, const std::vector<CLI_REWRITE_FILE>& files) {
    for (const CLI_REWRITE_FILE& file : files) {
        TestMakeFile(directory, file.name, file.bytes);
        if (file.readOnly) fs::permissions(directory + "/" + TestTargetPath(file.name), fs::perms(0444));
    }
}

// Every name below `directory`, for telling that nothing was left behind.
static std::vector<std::string> CliListTree(const std::string& directory) {
    std::vector<std::string> names;
    for (auto& entry : fs::recursive_directory_iterator(directory)) {
        names.push_back(fs::relative(entry.path(), directory).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(CliRewrite, ProgramsDifferOnlyInLayout) {
    for (CLI_REWRITE_PROGRAM program : {CLI_PRETTY, CLI_COMPACT}) {
        for (const CLI_REWRITE_CASE& c : CLI_CASES) {
            SCOPED_TRACE(std::string(c.name) + (program == CLI_PRETTY ? ", json-pretty" : ", json-compact"));
            std::string directory = TestTempDir();
            CliMakeFiles(directory, c.files);
            std::vector<std::string> before = CliListTree(directory);
            std::vector<std::string> arguments;
            std::string expected;
            for (const CLI_REWRITE_ARGUMENT& argument : c.arguments) {
                arguments.push_back(argument.path);
                expected += (argument.nameLine != nullptr ? argument.nameLine : argument.path) + "\n" +
                            argument.message;
            }
            TEST_RUN run = TestRunProgram(CliProgram(program), arguments, directory);
            EXPECT_EQ(run.output, expected);
            EXPECT_EQ(run.errors, "");
            EXPECT_EQ(run.exitCode, c.exitCode);
            for (const CLI_REWRITE_FILE& file : c.files) {
                if (file.name.back() == '/') continue;
                SCOPED_TRACE(file.name);
                const char* after = program == CLI_PRETTY ? file.pretty : file.compact;
                EXPECT_EQ(TestReadFile(directory + "/" + TestTargetPath(file.name)),
                          after != nullptr ? after : file.bytes);
            }
            EXPECT_EQ(CliListTree(directory), before);  // no temporary file left
        }
    }
}

// A file whose permission bits grant write to nobody is refused, even to root,
// and stays as it was; any other bits carry over to the rewritten file.
TEST(CliRewrite, PermissionBits) {
    if (TestTargetWindows()) GTEST_SKIP() << "Windows files carry attributes, not permission bits";
    struct MODE_CASE {
        const char* name;
        unsigned mode;
        bool refused;
        bool asRoot;  // only root may read (or, with a write bit, write) such a file
    };
    static const MODE_CASE CASES[] = {
        {"read_only", 0444, true, false},
        {"read_execute", 0555, true, false},
        {"nothing", 0000, true, true},
        {"owner_write", 0640, false, false},
        {"others_write", 0604, false, false},
        {"executable", 0755, false, false},
        {"everyone", 0666, false, false},
        {"set_user_id", 04755, false, false},  // the owner is set first, which clears it
        {"set_group_id", 02640, false, false},
        {"write_only", 0200, false, true},
        {"group_write_only", 0420, false, true},
    };
    // Root may write a file whatever its owner bits say.
    std::string probe = TestTempDir() + "/probe";
    TestWriteFile(probe, "");
    fs::permissions(probe, fs::perms(0444));
    bool root = std::ofstream(probe, std::ios::app).good();

    for (const MODE_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
        if (c.asRoot && !root) continue;
        std::string directory = TestTempDir();
        std::string path = directory + "/a.json";
        TestWriteFile(path, "{ \"k\" : [ 1 ] }");
        fs::permissions(path, fs::perms(c.mode));
        TEST_RUN run = TestRunProgram(CliProgram(CLI_COMPACT), {"a.json"}, directory);
        EXPECT_EQ(run.output, c.refused ? "a.json\n\tSave I/O error.\n" : "a.json\n");
        EXPECT_EQ(run.errors, "");
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(TestReadFile(path), c.refused ? "{ \"k\" : [ 1 ] }" : "{\"k\":[1]}");
        EXPECT_EQ(unsigned(fs::status(path).permissions()), c.mode);
        EXPECT_EQ(TestListDir(directory), std::vector<std::string>{"a.json"});
    }
}

// The owner and group carry over. Where this process cannot give them to a
// new file (another user's file; a group the user is not in), the file is
// refused, untouched, and nothing is left: its replacement would change who
// may read it. Run as root, and as user 65534 (setpriv, no account needed)
// from a copy of the program that user can reach.
TEST(CliRewrite, OwnerAndGroup) {
    if (TestTargetWindows()) GTEST_SKIP() << "a Windows file's owner is in its security descriptor";
    if (geteuid() != 0) GTEST_SKIP() << "only root can give files away and become another user";
    const std::string program = TestProgramForAnyone(CliProgram(CLI_PRETTY));
    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    struct OWNER_CASE {
        const char* name;
        std::string user;   // shell text before the program ("": root)
        const char* owner;  // chown's
        unsigned mode;
        bool refused;
    };
    const OWNER_CASE cases[] = {
        {"root_gives_any", "", "4321:8765", 0640, false},
        {"own_file_own_group", asNobody, "65534:65534", 0640, false},
        {"group_of_ours", "setpriv --reuid=65534 --regid=65534 --groups=8765", "65534:8765", 0640, false},
        {"group_not_ours", asNobody, "65534:8765", 0640, true},
        {"set_id_group_not_ours", asNobody, "65534:8765", 06775, true},
        {"owner_not_ours", asNobody, "4321:65534", 0666, true},
    };
    for (const OWNER_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string directory = TestTempDir();
        std::string path = directory + "/a.json";
        TestWriteFile(path, "[ 1 ]");
        std::string quoted = "'" + path + "'";
        char mode[8];
        snprintf(mode, sizeof mode, "%o", c.mode);
        std::string setup = "chmod 0777 '" + directory + "' && chown " + c.owner + " " + quoted +
                            " && chmod " + mode + " " + quoted;
        ASSERT_EQ(std::system(setup.c_str()), 0);
        TEST_RUN run = TestRunProgram(program, {"a.json"}, directory, c.user);
        EXPECT_EQ(run.output, c.refused ? "a.json\n\tSave I/O error.\n" : "a.json\n");
        EXPECT_EQ(run.errors, "");
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(TestReadFile(path), c.refused ? "[ 1 ]" : "[\n    1\n]");
        ASSERT_EQ(std::system(("stat -c %u:%g:%a " + quoted + " >'" + directory + "/../owner'").c_str()), 0);
        EXPECT_EQ(TestReadFile(directory + "/../owner"), std::string(c.owner) + ":" + mode + "\n");
        EXPECT_EQ(TestListDir(directory), std::vector<std::string>{"a.json"});
    }
}

// A symbolic link is followed: the file it names is rewritten, the link stays
// a link with the same target, and no temporary file appears on either side.
TEST(CliRewrite, SymbolicLinksFollowed) {
    struct LINK_CASE {
        const char* name;
        const char* argument;                                    // relative to the case's directory
        std::vector<std::pair<std::string, std::string>> links;  // link, target ("@" = the directory)
        const char* file;                                        // the file finally named
    };
    const LINK_CASE CASES[] = {
        {"relative", "link.json", {{"link.json", "data.json"}}, "data.json"},
        {"relative_other_directory", "links/l.json", {{"links/l.json", "../data/d.json"}}, "data/d.json"},
        {"absolute", "link.json", {{"link.json", "@/data/d.json"}}, "data/d.json"},
        {"chain",
         "one.json",
         {{"one.json", "links/two.json"}, {"links/two.json", "../data.json"}},
         "data.json"},
        {"absolute_argument", "@/links/l.json", {{"links/l.json", "../data.json"}}, "data.json"},
    };
    for (const LINK_CASE& c : CASES) {
        SCOPED_TRACE(c.name);
        std::string directory = TestTempDir();
        fs::create_directory(directory + "/links");
        fs::create_directory(directory + "/data");
        TestWriteFile(directory + "/" + c.file, "[ \"x\" , 2 ]");
        fs::permissions(directory + "/" + c.file, fs::perms(0640));
        for (const auto& [link, target] : c.links) {
            std::string resolved = target[0] == '@' ? directory + target.substr(1) : target;
            fs::create_symlink(resolved, directory + "/" + link);
        }
        std::vector<std::string> before = CliListTree(directory);
        std::string argument = c.argument[0] == '@' ? directory + (c.argument + 1) : c.argument;
        TEST_RUN run = TestRunProgram(CliProgram(CLI_COMPACT), {argument}, directory);
        EXPECT_EQ(run.output, argument + "\n");
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(TestReadFile(directory + "/" + c.file), "[\"x\",2]");
        if (!TestTargetWindows()) {  // permission bits: a Unix notion
            EXPECT_EQ(unsigned(fs::status(directory + "/" + c.file).permissions()), 0640u);
        }
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(directory + "/" + c.file)));
        for (const auto& [link, target] : c.links) {
            std::string resolved = target[0] == '@' ? directory + target.substr(1) : target;
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(directory + "/" + link))) << link;
            EXPECT_EQ(fs::read_symlink(directory + "/" + link).string(), resolved) << link;
        }
        EXPECT_EQ(CliListTree(directory), before);
    }
}

// A link that names nothing is a missing file; a link to a read-only file is refused.
TEST(CliRewrite, SymbolicLinkFailures) {
    std::string directory = TestTempDir();
    fs::create_symlink("nowhere.json", directory + "/dangling.json");
    TestWriteFile(directory + "/locked.json", "[ 1 ]");
    fs::permissions(directory + "/locked.json", fs::perms(0444));
    fs::create_symlink("locked.json", directory + "/locked-link.json");
    std::vector<std::string> before = CliListTree(directory);
    TEST_RUN run = TestRunProgram(CliProgram(CLI_PRETTY), {"dangling.json", "locked-link.json"}, directory);
    EXPECT_EQ(run.output, "dangling.json\n\tFile not found.\nlocked-link.json\n\tSave I/O error.\n");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(TestReadFile(directory + "/locked.json"), "[ 1 ]");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(directory + "/locked-link.json")));
    EXPECT_EQ(CliListTree(directory), before);
}

// A dot-file keeps its name and stays the only entry.
TEST(CliRewrite, DotFileStaysDotFile) {
    std::string directory = TestTempDir();
    TestWriteFile(directory + "/.hidden.json", "{\"a\":[]}");
    TEST_RUN run = TestRunProgram(CliProgram(CLI_PRETTY), {".hidden.json"}, directory);
    EXPECT_EQ(run.output, ".hidden.json\n");
    EXPECT_EQ(TestReadFile(directory + "/.hidden.json"), "{\n    \"a\" :\n    [\n        \n    ]\n}");
    EXPECT_EQ(TestListDir(directory), std::vector<std::string>{".hidden.json"});
}

// Compares each rewritten file with its original as Python's json module reads
// them (integers as doubles, as here); prints the names that differ.
static const char* const CLI_PYTHON_COMPARE = R"(
import json, sys
def load(path):
    data = open(path, 'rb').read().split(b'\0')[0].decode('utf-8', 'replace')
    return json.loads(data, parse_int=float)
for name in sys.argv[3:]:
    if load(sys.argv[1] + '/' + name) != load(sys.argv[2] + '/' + name):
        print(name)
)";

// Over a copy of every real-world document and every y_ parsing case, pretty
// then compact then pretty again gives back the first pretty text, byte for
// byte; the first pretty text holds the same values as the original, by an
// independent reader where there is one.
TEST(CliRewrite, RewritesAreStable) {
    std::string originals = TestTempDir();
    std::string directory = TestTempDir();
    std::vector<std::string> names;
    std::map<std::string, bool> refusedOnPurpose;
    // Numbered, since the extra corpus may hold names that the repository's have.
    auto take = [&](const std::string& path) {
        char number[16];
        snprintf(number, sizeof number, "%04zu-", names.size());
        std::string name = number + TestBaseName(path);
        names.push_back(name);
        refusedOnPurpose[name] = TestRefusedOnPurpose(TestBaseName(path));
        TestWriteFile(originals + "/" + name, TestReadFile(path));
    };
    for (const std::string& path : TestDocuments())
        take(path);
    for (const std::string& path : TestParsingCases()) {
        if (TestBaseName(path).rfind("y_", 0) == 0) take(path);
    }
    ASSERT_GT(names.size(), 100u);
    ASSERT_FALSE(refusedOnPurpose[names.back()]);  // so the run ends with a rewrite
    for (const std::string& name : names) {
        TestWriteFile(directory + "/" + name, TestReadFile(originals + "/" + name));
    }

    std::string expected;
    std::vector<std::string> rewritten;
    for (const std::string& name : names) {
        expected += name + "\n";
        if (refusedOnPurpose[name]) {
            expected += "\tErrorenous.\n";
        } else {
            rewritten.push_back(name);
        }
    }
    TEST_RUN first = TestRunProgram(CliProgram(CLI_PRETTY), names, directory);
    EXPECT_EQ(first.output, expected);
    EXPECT_EQ(first.errors, "");
    EXPECT_EQ(first.exitCode, 0);
    std::map<std::string, std::string> pretty;
    for (const std::string& name : names)
        pretty[name] = TestReadFile(directory + "/" + name);
    for (const std::string& name : names) {
        if (refusedOnPurpose[name]) {
            EXPECT_EQ(pretty[name], TestReadFile(originals + "/" + name)) << name;
        }
    }

    std::string nameLines;
    for (const std::string& name : rewritten)
        nameLines += name + "\n";
    TEST_RUN compact = TestRunProgram(CliProgram(CLI_COMPACT), rewritten, directory);
    EXPECT_EQ(compact.output, nameLines);
    EXPECT_EQ(compact.errors, "");
    EXPECT_EQ(compact.exitCode, 0);
    for (const std::string& name : rewritten) {
        std::string text = TestReadFile(directory + "/" + name);
        EXPECT_EQ(text.find_first_of("\n\r\t"), std::string::npos)
            << name;  // no layout, control units escaped
    }

    TEST_RUN again = TestRunProgram(CliProgram(CLI_PRETTY), rewritten, directory);
    EXPECT_EQ(again.output, nameLines);
    EXPECT_EQ(again.errors, "");
    EXPECT_EQ(again.exitCode, 0);
    for (const std::string& name : rewritten) {
        EXPECT_TRUE(TestReadFile(directory + "/" + name) == pretty[name]) << name;
    }
    EXPECT_EQ(TestListDir(directory).size(), names.size());

    ASSERT_EQ(std::system("python3 -c '' >/dev/null 2>&1"), 0)
        << "python3, which the build needs, is missing";
    std::string scratch = TestTempDir();
    TestWriteFile(scratch + "/compare.py", CLI_PYTHON_COMPARE);
    std::string command = "python3 '" + scratch + "/compare.py' '" + originals + "' '" + directory + "'";
    for (const std::string& name : rewritten)
        command += " '" + name + "'";
    command += " >'" + scratch + "/differing'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(TestReadFile(scratch + "/differing"), "");
}

// A file already in the layout is not replaced: every check of a replacement
// is made (a read-only one is still refused), but it keeps its inode, its
// modification time and its hard links. A file that changes is a new file;
// a hard link to it keeps the old bytes.
TEST(CliRewrite, UnchangedFileLeftAlone) {
    std::string directory = TestTempDir();
    const std::string spaced = "{ \"a\" : 1 }";
    const std::string compact = "{\"a\":1}";
    TestWriteFile(directory + "/same.json", compact);
    TestWriteFile(directory + "/changed.json", spaced);
    TestWriteFile(directory + "/locked.json", compact);
    fs::create_hard_link(directory + "/same.json", directory + "/same-link.json");
    fs::create_hard_link(directory + "/changed.json", directory + "/changed-link.json");
    fs::permissions(directory + "/locked.json", fs::perms(0444));
    const auto old = fs::last_write_time(directory + "/same.json") - std::chrono::hours(24 * 365);
    for (const char* name : {"same.json", "changed.json", "locked.json"})
        fs::last_write_time(directory + "/" + name, old);

    TEST_RUN run =
        TestRunProgram(CliProgram(CLI_COMPACT), {"same.json", "changed.json", "locked.json"}, directory);
    EXPECT_EQ(run.output, "same.json\nchanged.json\nlocked.json\n\tSave I/O error.\n");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(TestReadFile(directory + "/same.json"), compact);
    EXPECT_TRUE(fs::equivalent(directory + "/same.json", directory + "/same-link.json")) << "the same inode";
    EXPECT_EQ(fs::last_write_time(directory + "/same.json"), old);
    EXPECT_EQ(TestReadFile(directory + "/changed.json"), compact);
    EXPECT_FALSE(fs::equivalent(directory + "/changed.json", directory + "/changed-link.json"))
        << "a new file";
    EXPECT_EQ(TestReadFile(directory + "/changed-link.json"), spaced);
    EXPECT_NE(fs::last_write_time(directory + "/changed.json"), old);
    EXPECT_EQ(fs::last_write_time(directory + "/locked.json"), old);
}

// The rewritten file has exactly the original's access and attributes: every
// extended attribute the process can read and set (user attributes, the
// POSIX ACL), and nothing a default ACL of the directory would give a new
// file (it would widen or narrow who may read it).
TEST(CliRewrite, AccessAndAttributesKept) {
    if (TestTargetWindows()) GTEST_SKIP() << "extended attributes and POSIX ACLs are Linux's";
    struct ACCESS_CASE {
        const char* name;
        const char* directoryDefault;  // setfacl -d -m on the directory, or ""
        const char* file;              // shell text that sets the file up, on $f
    };
    const ACCESS_CASE cases[] = {
        {"attributes_and_acl", "",
         "python3 -c \"import os,sys; os.setxattr(sys.argv[1], 'user.note', b'hello'); "
         "os.setxattr(sys.argv[1], 'user.empty', b'')\" \"$f\" && setfacl -m u:4321:r,g:8765:rw \"$f\""},
        {"no_acl_under_a_wider_default", "u:nobody:rw", "setfacl -b \"$f\" && chmod 640 \"$f\""},
        {"acl_under_a_narrower_default", "u:nobody:---",
         "setfacl -b \"$f\" && chmod 640 \"$f\" && setfacl -m u:nobody:r \"$f\""},
    };
    for (const ACCESS_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string directory = TestTempDir();
        std::string path = directory + "/a.json";
        std::string quoted = "'" + path + "'";
        if (*c.directoryDefault != '\0') {
            std::string set = "setfacl -d -m " + std::string(c.directoryDefault) + " '" + directory + "'";
            ASSERT_EQ(std::system(set.c_str()), 0) << "setfacl (package acl) is needed";
        }
        TestWriteFile(path, "[ 1 ]");
        std::string set = "f=" + quoted + " && " + c.file;
        ASSERT_EQ(std::system(set.c_str()), 0) << "python3 and setfacl (package acl) are needed";
        // What a file carries, read back the same way before and after.
        std::string dump = "{ stat -c %a " + quoted +
                           " && python3 -c \"import os,sys; p=sys.argv[1]; "
                           "print(sorted((n, os.getxattr(p, n)) for n in os.listxattr(p)))\" " +
                           quoted + " && getfacl -c " + quoted + "; }";
        ASSERT_EQ(std::system((dump + " >'" + directory + "/before'").c_str()), 0);
        std::string before = TestReadFile(directory + "/before");

        TEST_RUN run = TestRunProgram(CliProgram(CLI_PRETTY), {"a.json"}, directory);
        EXPECT_EQ(run.output, "a.json\n");
        EXPECT_EQ(TestReadFile(path), "[\n    1\n]");
        ASSERT_EQ(std::system((dump + " >'" + directory + "/after'").c_str()), 0);
        EXPECT_EQ(TestReadFile(directory + "/after"), before);
    }
}

// A directory or a file whose flags forbid what a replacement does (append-only:
// nothing in it may be renamed or removed; immutable: nothing may change) is
// refused before anything is made: a temporary file could not be removed
// there. Also for a user who may add to the directory but not read it, whose
// program holds it only as a place (user 65534, from a copy of the program
// that user can reach).
TEST(CliRewrite, AppendOnlyAndImmutableRefused) {
    if (TestTargetWindows()) GTEST_SKIP() << "these flags are Linux's";
    std::string reason;
    if (TestFlaggableDir(&reason).empty()) GTEST_SKIP() << reason;
    const std::string program = TestProgramForAnyone(CliProgram(CLI_COMPACT));
    struct LOCK_CASE {
        const char* name;
        const char* flag;  // chattr's
        bool onDirectory;
        bool asOtherUser;  // user 65534, in a directory of mode 0733 that is not theirs
    };
    const LOCK_CASE cases[] = {
        {"append_only_directory", "a", true, false},
        {"immutable_directory", "i", true, false},
        {"append_only_file", "a", false, false},
        {"immutable_file", "i", false, false},
        {"append_only_directory_not_readable", "a", true, true},
    };
    for (const LOCK_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string directory = TestFlaggableDir(&reason);
        TestWriteFile(directory + "/a.json", "[1, 2]");
        if (c.asOtherUser) {
            std::string setup =
                "chown 65534:65534 '" + directory + "/a.json' && chmod 0733 '" + directory + "'";
            ASSERT_EQ(std::system(setup.c_str()), 0);
        }
        std::string target = "'" + directory + (c.onDirectory ? "" : "/a.json") + "'";
        std::string flag = c.flag;
        ASSERT_EQ(std::system(("chattr +" + flag + " " + target).c_str()), 0);
        TEST_RUN run =
            TestRunProgram(program, {"a.json"}, directory,
                           c.asOtherUser ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : "");
        std::vector<std::string> listing = TestListDir(directory);
        EXPECT_EQ(std::system(("chattr -" + flag + " " + target).c_str()), 0);
        EXPECT_EQ(run.output, "a.json\n\tSave I/O error.\n");
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(TestReadFile(directory + "/a.json"), "[1, 2]");
        EXPECT_EQ(listing, std::vector<std::string>{"a.json"}) << "nothing made";
    }
}

// Names at the length limit: the temporary name is cut so that it fits the
// system's 255 bytes, whatever the file's own name.
TEST(CliRewrite, LongestNames) {
    if (TestTargetWindows()) GTEST_SKIP() << "a Windows program's whole path fits MAX_PATH (260 bytes)";
    for (size_t length : {200u, 248u, 255u}) {
        SCOPED_TRACE(length);
        std::string directory = TestTempDir();
        std::string name = std::string(length - 5, 'n') + ".json";
        TestWriteFile(directory + "/" + name, "[ 1 ]");
        TEST_RUN run = TestRunProgram(CliProgram(CLI_COMPACT), {name}, directory);
        EXPECT_EQ(run.output, name + "\n");
        EXPECT_EQ(TestReadFile(directory + "/" + name), "[1]");
        EXPECT_EQ(TestListDir(directory), std::vector<std::string>{name});
    }
}

// A directory its user may search and write but not read (mode 0300) is
// held open only as a place, and the file in it is rewritten all the same.
TEST(CliRewrite, DirectoryThatCannotBeRead) {
    if (TestTargetWindows()) GTEST_SKIP() << "permission bits are Linux's";
    if (geteuid() != 0) GTEST_SKIP() << "only root can become a user of its own (root reads every directory)";
    std::string directory = TestTempDir();
    std::string box = directory + "/box";
    TestMakeFile(directory, "box/", "");
    TestWriteFile(box + "/a.json", "[ 1 ]");
    std::string setup = "chown -R 65534:65534 '" + box + "' && chmod 0300 '" + box + "'";
    ASSERT_EQ(std::system(setup.c_str()), 0);
    TEST_RUN run = TestRunProgram(TestProgramForAnyone(CliProgram(CLI_COMPACT)), {"box/a.json"}, directory,
                                  "setpriv --reuid=65534 --regid=65534 --clear-groups");
    EXPECT_EQ(run.output, "box/a.json\n");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.errors, "");
    ASSERT_EQ(std::system(("chmod 0755 '" + box + "'").c_str()), 0);
    EXPECT_EQ(TestReadFile(box + "/a.json"), "[1]");
    EXPECT_EQ(TestListDir(box), std::vector<std::string>{"a.json"});
}

// Special files and link chains: a FIFO is read to its end and refused for
// the save; a chain of 40 links (as many as the system follows) is followed
// for the load and the save alike; one of 41 names nothing.
TEST(CliRewrite, SpecialFilesAndLinkChains) {
    if (TestTargetWindows()) GTEST_SKIP() << "FIFOs and link chains are Linux's";
    std::string directory = TestTempDir();
    ASSERT_TRUE(TestStartFifoWriter(directory + "/fifo", "[ 1 ]"));
    TestWriteFile(directory + "/data.json", "[ true ]");
    TestMakeLinkChain(directory, "data.json", 41);
    TEST_RUN run = TestRunProgram(CliProgram(CLI_COMPACT), {"fifo", "link41", "link40"}, directory);
    EXPECT_EQ(run.output, "fifo\n\tSave I/O error.\nlink41\n\tFile not found.\nlink40\n");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(TestReadFile(directory + "/data.json"), "[true]");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(directory + "/link1")));
    EXPECT_EQ(TestListDir(directory).size(), 43u) << "no temporary file left";
}

// Under a file-size limit a write that passes it fails with the save, as any
// failing write does: the file stays, no temporary file is left, and the run
// goes on to the next file.
TEST(CliRewrite, FileSizeLimit) {
    if (TestTargetWindows()) GTEST_SKIP() << "the shell's file-size limit is Linux's";
    std::string directory = TestTempDir();
    std::string big = "[";
    for (int i = 0; i < 20000; i++)
        big += i == 0 ? "1" : ",1";
    big += "]";
    TestWriteFile(directory + "/big.json", big);
    TestWriteFile(directory + "/small.json", "[ 2 ]");
    TEST_RUN run =
        TestRunProgram(CliProgram(CLI_PRETTY), {"big.json", "small.json"}, directory, "ulimit -f 64 &&");
    EXPECT_EQ(run.output, "big.json\n\tSave I/O error.\nsmall.json\n");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(TestReadFile(directory + "/big.json"), big);
    EXPECT_EQ(TestReadFile(directory + "/small.json"), "[\n    2\n]");
    EXPECT_EQ(TestListDir(directory), (std::vector<std::string>{"big.json", "small.json"}));
}
