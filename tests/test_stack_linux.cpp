// test_stack_linux.cpp - the passes on stacks of every size, each in a child
// process, so that a stack run out shows as the signal that ends it: on a
// stack of any size, the levels a pass allows hold the whole pass, the save
// of the rewriters included, one level per JSON_STACK_PER_LEVEL of what the
// stack has beyond the program's reserve; one level more is refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/platform.h"
#include "tests/test_support.h"
#include "tools/tool.h"

// What a child asks of a pass on its small stack.
struct STACK_RUN {
    bool rewrites;
    std::vector<std::string> paths;  // the pass's arguments
    uint32_t levels;                 // out: ToolNestingLevels where the pass would stand
    JSON_RESULT status;              // out: the pass's run status
};

static void StackProbe(void* context) {
    STACK_RUN* run = static_cast<STACK_RUN*>(context);
    const TOOL_PROGRAM rewrite = {true, 0, nullptr};
    run->levels = ToolNestingLevels(run->rewrites ? &rewrite : &TOOL_CHECK);
}

static void StackPass(void* context) {
    STACK_RUN* run = static_cast<STACK_RUN*>(context);
    TEST_ARGV argv;  // made on this stack, as a program's are before its passes
    TestMakeArgv(run->paths, &argv);
    int count = int(argv.strings.size());
    run->status =
        run->rewrites ? RewriteRun(count, argv.pointers.data(), 0) : CheckRun(count, argv.pointers.data());
}

// `depth` levels: arrays around an object with a number, spaced so that the
// rewriters replace the file.
static std::string StackNest(uint32_t depth) {
    return std::string(depth - 1, '[') + "{\"k\": 1.5e3}" + std::string(depth - 1, ']');
}

TEST(PassStack, LevelsHoldOnEveryStack) {
    // Beyond the program's reserve, room for `extra` levels' share and for
    // the frames above the passes (a program's start, the test's own).
    const uint64_t above = 4 << 10;
    const uint64_t extras[] = {2 << 10, 16 << 10, 256 << 10, 1 << 20};
    for (bool rewrites : {false, true}) {
        uint64_t reserve = rewrites ? TOOL_STACK_RESERVE_REWRITE : TOOL_STACK_RESERVE_CHECK;
        for (uint64_t extra : extras) {
            uint64_t bytes = reserve + above + extra;
            SCOPED_TRACE(std::string(rewrites ? "json-compact" : "json-check") + ", stack of " +
                         std::to_string(bytes) + " bytes");
            std::string directory = TestTempDir();
            int channel[2];
            ASSERT_EQ(pipe(channel), 0);
            fflush(stdout);
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // Reports the levels, then the statuses of a document as
                // deep as allowed (one less: the pass stands a few bytes
                // lower than the probe) and of one deeper.
                int null = open("/dev/null", O_WRONLY);  // the name lines are not this test's
                if (null >= 0) dup2(null, STDOUT_FILENO);
                STACK_RUN probe = {rewrites, {}, 0, 0};
                if (!PlatformRunOnStack(bytes, StackProbe, &probe)) _exit(3);
                int32_t report[3] = {int32_t(probe.levels), 0, 0};
                for (int i = 0; i < 2; i++) {
                    uint32_t depth = i == 0 ? probe.levels - 1 : probe.levels + 1;
                    std::string path = directory + "/deep" + std::to_string(i) + ".json";
                    TestWriteFile(path, StackNest(depth < 1 ? 1 : depth));
                    STACK_RUN pass = {rewrites, {path}, 0, 0};
                    if (!PlatformRunOnStack(bytes, StackPass, &pass)) _exit(3);
                    report[1 + i] = pass.status;
                }
                _exit(write(channel[1], report, sizeof report) == sizeof report ? 0 : 4);
            }
            close(channel[1]);
            int32_t report[3] = {};
            ssize_t got = read(channel[0], report, sizeof report);
            close(channel[0]);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "the pass ran its stack out: " << status;
            ASSERT_EQ(got, ssize_t(sizeof report));
            // One level per JSON_STACK_PER_LEVEL beyond the reserve, less the
            // frames above the passes.
            EXPECT_LE(uint64_t(report[0]), (bytes - reserve) / JSON_STACK_PER_LEVEL);
            EXPECT_GE(uint64_t(report[0]), (bytes - reserve - above) / JSON_STACK_PER_LEVEL);
            EXPECT_EQ(report[1], 0);  // a completed pass
            EXPECT_EQ(report[2], JSON_ERROR_INSUFFICIENT_MEMORY);
            if (rewrites) {
                EXPECT_EQ(TestReadFile(directory + "/deep0.json").find(' '), std::string::npos) << "saved";
            }
        }
    }
}

// On the process's main stack, what the passes may count on is what is
// mapped already, not what the stack limit would let it grow to: under an
// address-space limit that growth can fail. Run again on the main stack, with
// a stack limit of 64 MiB.
TEST(PassStack, MainStackCountsWhatIsMapped) {
    if (std::getenv("JSON_TEST_MAIN_STACK") == nullptr) {
        std::string directory = TestTempDir();
        // This suite's own program, through the runner when there is one (an
        // emulator answers for /proc/self/exe with the program it runs).
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string command = "ulimit -s 65536 && JSON_TEST_MAIN_STACK=1 " + TestRunnerPrefix() + "'" + self +
                              "' --gtest_filter=PassStack.MainStackCountsWhatIsMapped >'" + directory +
                              "/out' 2>&1";
        int status = std::system(("bash -c \"" + command + "\"").c_str());
        EXPECT_EQ(status, 0) << TestReadFile(directory + "/out");
        EXPECT_NE(TestReadFile(directory + "/out").find("[  PASSED  ] 1 test"), std::string::npos);
        return;
    }
    uint64_t before = PlatformStackLeft();
    EXPECT_GT(before, 0u);
    EXPECT_LT(before, uint64_t(4) << 20) << "the limit's 64 MiB are not mapped yet";
    // Once used, the pages stay mapped: the stack counts them.
    EXPECT_GT(TestUseStack(64), 64u);
    EXPECT_GE(PlatformStackLeft(), before + (uint64_t(3) << 20));
}
