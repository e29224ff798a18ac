// test_signals_linux.cpp - the rewriters under signals, each in a child
// process: every signal whose default action ends the process, arriving while
// a replacement has its temporary file (the instant it is made, or once it is
// written), removes that file and ends the process with the same signal, as a
// shell expects; the file stays as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/test_support.h"
#include "tools/tool.h"

// Sent to the whole process, as kill(1) sends it: any thread that does not
// block it may take it.
static void SignalSend(void* context) {
    kill(getpid(), *static_cast<int*>(context));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SIGNALS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SIGNALS_SANITIZED 1
#endif
#endif

// Each of `signals` at each hook of the save, in a child of its own.
static void SignalsExpectCleanUp(const std::vector<int>& signals) {
    struct HOOK_CASE {
        const char* name;
        PLATFORM_HOOK hook;
    };
    const HOOK_CASE hooks[] = {
        {"made, not yet marked", PLATFORM_HOOK_CREATED},
        {"written", PLATFORM_HOOK_WRITTEN},
    };
    for (const HOOK_CASE& h : hooks) {
        for (int which : signals) {
            SCOPED_TRACE(std::string(h.name) + ", " + strsignal(which));
            std::string directory = TestTempDir();
            std::string path = directory + "/a.json";
            TestWriteFile(path, "[ 1 ]");
            fflush(stdout);
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // The child: a program's whole run (its pass on a thread of
                // its own), whose save is hit by the signal at the hook.
                struct rlimit noCore = {0, 0};
                setrlimit(RLIMIT_CORE, &noCore);
                int signal = which;
                PlatformHookSet(h.hook, SignalSend, &signal);
                TEST_ARGV argv;
                TestMakeArgv({path}, &argv);
                const TOOL_PROGRAM pretty = {true, JSON_BUILD_PRETTY, nullptr};
                ToolMain(&pretty, int(argv.strings.size()), argv.pointers.data());
                _exit(0);  // only when the signal did not end the process
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == which) << "wait status " << status;
            EXPECT_EQ(TestReadFile(path), "[ 1 ]");
            EXPECT_EQ(TestListDir(directory), std::vector<std::string>{"a.json"}) << "no temporary file left";
        }
    }
}

TEST(RewriteSignals, TemporaryFileRemoved) {
    std::vector<int> signals = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                                SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPIPE, SIGRTMIN + 2};
#ifndef SIGNALS_SANITIZED
    // Faults too; under a sanitizer they are its to report.
    signals.insert(signals.end(), {SIGABRT, SIGTRAP});
#endif
    SignalsExpectCleanUp(signals);
}

// The signals of memory faults, sent as kill(1) sends them: a test of their
// own, since an emulator (qemu-user) takes them for its own faults.
TEST(RewriteSignals, TemporaryFileRemovedOnMemoryFaultSignals) {
#ifdef SIGNALS_SANITIZED
    GTEST_SKIP() << "under a sanitizer, memory faults are its to report";
#endif
    SignalsExpectCleanUp({SIGSEGV, SIGBUS});
}
