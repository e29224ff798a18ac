// test_signals_linux.cpp - the rewriters under signals, each in a child
// process: SIGINT, SIGTERM and SIGHUP arriving while a replacement has its
// temporary file written remove that file and end the process with the same
// signal, as a shell expects; the file stays as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/test_support.h"
#include "tools/tool.h"

static void SignalRaise(void* context) {
    raise(*static_cast<int*>(context));
}

TEST(RewriteSignals, TemporaryFileRemoved) {
    for (int which : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(which));
        std::string directory = TestTempDir();
        std::string path = directory + "/a.json";
        TestWriteFile(path, "[ 1 ]");
        fflush(stdout);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child: a program's start, then a pass whose save is hit by
            // the signal once the temporary file is written.
            PlatformGuardSignals();
            int signal = which;
            PlatformHookSet(PLATFORM_HOOK_WRITTEN, SignalRaise, &signal);
            TEST_ARGV argv;
            TestMakeArgv({path}, &argv);
            RewriteRun(int(argv.strings.size()), argv.pointers.data(), JSON_BUILD_PRETTY);
            _exit(0);  // only when the signal did not end the process
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == which) << "wait status " << status;
        EXPECT_EQ(TestReadFile(path), "[ 1 ]");
        EXPECT_EQ(TestListDir(directory), std::vector<std::string>{"a.json"}) << "no temporary file left";
    }
}
