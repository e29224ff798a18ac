// test_man_pages.cpp - the manual pages follow the code's single tables: the
// message line of every outcome of a pass (tools/report.cpp, through
// ToolReport) and the exit status of every result a run can end with (the
// result table of json/json.h), both ways: nothing the code prints or ends
// with is missing from a page, and a page lists no status the code does not have.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "json/json.h"
#include "tests/test_support.h"
#include "tools/tool.h"

// Whether `line` is a row of a page's exit table: spaces, the exit status,
// two spaces, the result in hexadecimal (or "0" padded to its width), spaces,
// a name: "  16  0xA0000010  JSON_ERROR_VALUE_EXPECTED". (Read by hand: GCC 12
// warns inside <regex> in the sanitizer builds, whose warnings are errors.)
static bool ManExitTableRow(const std::string& line) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto hex = [&](char c) { return digit(c) || (c >= 'A' && c <= 'F'); };
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos || !digit(line[at])) return false;
    while (at < line.size() && digit(line[at]))
        at++;
    if (line.compare(at, 2, "  ") != 0) return false;
    at += 2;
    std::string code = line.substr(at, 10);
    bool hexadecimal = code.size() == 10 && code.compare(0, 2, "0x") == 0;
    for (size_t i = 2; hexadecimal && i < code.size(); i++)
        hexadecimal = hex(code[i]);
    if (!hexadecimal && code != "0         ") return false;
    at += 10;
    if (at >= line.size() || line[at] != ' ') return false;
    at = line.find_first_not_of(' ', at);
    if (at == std::string::npos) return false;
    for (; at < line.size(); at++) {
        if (!letter(line[at])) return false;
    }
    return true;
}

// What ToolReport prints for `outcome`.
static std::string ManReportLine(const TOOL_PROGRAM* program, TOOL_OUTCOME outcome) {
    JSON_RESULT status = 0;
    TestCaptureBegin();
    ToolReport(program, outcome, JSON_ERROR_VALUE_EXPECTED, &status);
    return TestCaptureEnd();
}

TEST(ManPages, FollowTheCodesTables) {
    const TOOL_PROGRAM rewrite = {true, JSON_BUILD_PRETTY, nullptr};
    struct PAGE_CASE {
        const char* page;
        const TOOL_PROGRAM* program;
    };
    const PAGE_CASE cases[] = {
        {"json-check.1", &TOOL_CHECK}, {"json-pretty.1", &rewrite},  // the rewriters' page
    };
    for (const PAGE_CASE& c : cases) {
        SCOPED_TRACE(c.page);
        std::string page = TestReadFile(std::string(JSON_MAN_DIR) + "/" + c.page);
        ASSERT_FALSE(page.empty());

        // Every message line, as the page shows it: .B "<tab>Message."
        for (int outcome = TOOL_DONE + 1; outcome < TOOL_OUTCOME_KINDS; outcome++) {
            std::string line = ManReportLine(c.program, TOOL_OUTCOME(outcome));
            if (line.empty()) continue;  // this program never prints it
            ASSERT_EQ(line.back(), '\n');
            line.pop_back();
            if (!c.program->rewrites && outcome == TOOL_PARSE_FAILED) {
                EXPECT_EQ(line, "\tJSON_ERROR_VALUE_EXPECTED");  // a name: the exit table lists them
                continue;
            }
            std::string shown = line;
            for (size_t at = 0; (at = shown.find('-', at)) != std::string::npos; at += 2)
                shown.replace(at, 1, "\\-");
            EXPECT_NE(page.find(".B \"" + shown + "\"\n"), std::string::npos) << "missing: " << line;
        }
        EXPECT_EQ(ManReportLine(c.program, TOOL_DONE), "") << "a completed pass prints nothing";

        // The exit table: "  16  0xA0000010  JSON_ERROR_VALUE_EXPECTED" for each
        // result a run can end with; the low 8 bits are the Linux exit status.
        std::set<std::string> expected = {"   0  0           success"};
        for (const JSON_RESULT_ROW& row : JSON_RESULT_ROWS) {
            if (row.code == JSON_ERROR_SUCCESS) continue;
            if (row.source == JSON_FROM_INSIDE || row.source == JSON_FROM_NOWHERE) continue;
            char text[96];
            snprintf(text, sizeof text, "%4u  0x%08X  %s", unsigned(uint32_t(row.code) & 0xFF),
                     unsigned(uint32_t(row.code)), row.name);
            expected.insert(text);
        }
        std::set<std::string> listed;
        size_t at = 0;
        while (at < page.size()) {
            size_t end = page.find('\n', at);
            std::string line = page.substr(at, end - at);
            if (ManExitTableRow(line)) listed.insert(line);
            at = end == std::string::npos ? page.size() : end + 1;
        }
        EXPECT_EQ(listed, expected);
        // The status of a lost report, which no result has.
        char lost[64];
        snprintf(lost, sizeof lost, "Exit status %d, which no result has", TOOL_EXIT_REPORT_LOST);
        EXPECT_NE(page.find(lost), std::string::npos);
        for (const JSON_RESULT_ROW& row : JSON_RESULT_ROWS) {
            EXPECT_NE(uint32_t(row.code) & 0xFF, uint32_t(TOOL_EXIT_REPORT_LOST)) << row.name;
        }
    }
}
