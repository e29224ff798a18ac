// test_cli_docs.cpp - the documents' console sessions, run as they are
// written: the README's example and the EXAMPLES of each manual page. Every
// command of a session runs in one fresh directory, with the programs under
// test first on PATH, and what the session prints must be the document's
// lines exactly, so an example cannot drift from the programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

// A console session as a document shows it: commands (the lines after "$ ")
// and the output lines that follow each.
struct CLI_DOCS_SESSION {
    std::string script;    // the shell script that runs the commands
    std::string expected;  // the whole transcript, "$ " lines included
    int commands = 0;
};

struct CLI_DOCS_CASE {
    const char* name;
    const char* document;  // relative to the source tree
    bool page;             // a manual page; else the README's console block
};

}  // namespace

static std::string CliDocsQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

static void CliDocsAddLine(const std::string& line, CLI_DOCS_SESSION* session) {
    if (line.rfind("$ ", 0) == 0) {
        std::string command = line.substr(2);
        session->script += "printf '%s\\n' " + CliDocsQuote(line) + "\n" + command + "\n";
        session->commands++;
    }
    session->expected += line + "\n";
}

// The lines of the README's ```console block.
static bool CliDocsReadme(const std::string& text, CLI_DOCS_SESSION* session) {
    std::istringstream lines(text);
    std::string line;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (!inside) {
            inside = line == "```console";
        } else if (line == "```") {
            return true;
        } else {
            CliDocsAddLine(line, session);
        }
    }
    return false;
}

// A line of a manual page's example as man shows it: font changes dropped,
// the few escapes the examples use replaced. False on any other escape, which
// this reading would get wrong.
static bool CliDocsUnescape(const std::string& line, std::string* shown) {
    shown->clear();
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] != '\\') {
            *shown += line[i];
            continue;
        }
        std::string rest = line.substr(i + 1);
        if (rest.rfind("fB", 0) == 0 || rest.rfind("fP", 0) == 0 || rest.rfind("fR", 0) == 0) {
            i += 2;
        } else if (rest.rfind("(aq", 0) == 0 || rest.rfind("(dq", 0) == 0) {
            *shown += rest[1] == 'a' ? '\'' : '"';
            i += 3;
        } else if (rest.rfind("-", 0) == 0 || rest.rfind("e", 0) == 0) {
            *shown += rest[0] == '-' ? '-' : '\\';
            i += 1;
        } else if (rest.rfind("h'", 0) == 0 && rest.find("n'", 2) != std::string::npos) {
            size_t end = rest.find("n'", 2);
            shown->append(size_t(std::atoi(rest.substr(2, end - 2).c_str())), ' ');
            i += end + 2;
        } else {
            return false;
        }
    }
    return true;
}

// The .EX blocks of a manual page's EXAMPLES section that are sessions (their
// first line is a command), one after another.
static bool CliDocsPage(const std::string& text, CLI_DOCS_SESSION* session) {
    std::istringstream lines(text);
    std::string line;
    bool examples = false;
    bool block = false;
    bool sessionBlock = false;
    while (std::getline(lines, line)) {
        if (line.rfind(".SH", 0) == 0) {
            examples = line == ".SH EXAMPLES";
        } else if (examples && line == ".EX") {
            block = true;
            sessionBlock = false;
        } else if (block && line == ".EE") {
            block = false;
        } else if (block) {
            std::string shown;
            EXPECT_TRUE(CliDocsUnescape(line, &shown)) << "an escape this test does not read: " << line;
            if (!sessionBlock && shown.rfind("$ ", 0) != 0) {
                block = false;  // an example that is not a session
                continue;
            }
            sessionBlock = true;
            CliDocsAddLine(shown, session);
        }
    }
    return session->commands > 0;
}

static const CLI_DOCS_CASE CLI_DOCS_CASES[] = {
    {"readme", "README.md", false},
    {"json_check_page", "man/json-check.1", true},
    {"rewriters_page", "man/json-pretty.1", true},
};

TEST(CliDocs, ExamplesRunAsWritten) {
    for (const CLI_DOCS_CASE& c : CLI_DOCS_CASES) {
        SCOPED_TRACE(c.name);
        CLI_DOCS_SESSION session;
        std::string text = TestReadFile(std::string(JSON_SOURCE_DIR) + "/" + c.document);
        bool found = c.page ? CliDocsPage(text, &session) : CliDocsReadme(text, &session);
        ASSERT_TRUE(found && session.commands > 0) << c.document << " shows no console session";

        // The programs by their names, through the runner when there is one.
        // The documents show the Linux programs: the CR LF line ends of
        // Windows programs become LF as they leave, so that what reads them
        // in a pipe sees what it would see on Linux.
        std::string bin = TestTempDir();
        const std::pair<const char*, std::string> programs[] = {
            {"json-check", TestProgram("JSON_CHECK_PROGRAM", JSON_CHECK_PROGRAM)},
            {"json-pretty", TestProgram("JSON_PRETTY_PROGRAM", JSON_PRETTY_PROGRAM)},
            {"json-compact", TestProgram("JSON_COMPACT_PROGRAM", JSON_COMPACT_PROGRAM)},
        };
        std::string start = TestRunnerPrefix();
        for (const auto& [name, program] : programs) {
            std::string wrapper = bin + "/" + name;
            if (TestTargetWindows()) {
                TestWriteFile(wrapper, "#!/bin/bash\nset -o pipefail\n" + start + CliDocsQuote(program) +
                                           " \"$@\" | sed 's/\\r$//'\n");
            } else {
                TestWriteFile(wrapper, "#!/bin/sh\nexec " + start + CliDocsQuote(program) + " \"$@\"\n");
            }
            fs::permissions(wrapper, fs::perms::owner_all);
        }
        std::string directory = TestTempDir();
        std::string scratch = TestTempDir();
        TestWriteFile(scratch + "/session.sh", session.script + "exit 0\n");
        std::string command = "cd " + CliDocsQuote(directory) + " && PATH=" + CliDocsQuote(bin) +
                              ":\"$PATH\" sh " + CliDocsQuote(scratch + "/session.sh") + " </dev/null >" +
                              CliDocsQuote(scratch + "/out") + " 2>" + CliDocsQuote(scratch + "/err");
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        EXPECT_EQ(TestReadFile(scratch + "/out"), session.expected);
        EXPECT_EQ(TestReadFile(scratch + "/err"), "");
    }
}
