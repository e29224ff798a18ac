// test_signals_linux.cpp - the rewriters under signals, each in a child
// process running a program's whole run: every signal number a process can
// catch, arriving while a save has its temporary file (the instant it is
// made, or once it is written), whether sent to the process or to one of its
// threads, leaves no temporary file and has the effect its default action
// has, within the file in progress: one that ends a process ends it by the
// same signal (as a shell expects) with the file as it was; one that is
// ignored, or SIGXFSZ, which the rewriters ignore, lets the save complete;
// one that stops a process lets it complete once continued.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/test_support.h"
#include "tools/tool.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SIGNALS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SIGNALS_SANITIZED 1
#endif
#endif

// Who a signal is sent to.
enum SIGNAL_TARGET {
    SIGNAL_TO_PROCESS,        // kill(1): any thread that does not block it may take it
    SIGNAL_TO_MAIN_THREAD,    // tgkill to the thread whose id is the process's
    SIGNAL_TO_SAVING_THREAD,  // tgkill to the thread that runs the save
};

struct SIGNAL_SEND {
    int signal;
    SIGNAL_TARGET target;
    bool wait;     // wait for it to take effect before the save goes on
    bool ignored;  // ignored by the program's caller (nohup), through the kernel
};

// The kernel's record of a signal's action; the handler comes first in it on
// every architecture built here.
struct SIGNAL_ACTION {
    void* handler;
    unsigned char rest[248];
};

// What a signal does to a process: its default action, as POSIX gives it
// (SIGXFSZ: the rewriters ignore it), unless the C library handles it
// itself (glibc: 33, for its set-id calls), which then only returns.
enum SIGNAL_EFFECT { SIGNAL_ENDS, SIGNAL_IGNORED, SIGNAL_STOPS };

static SIGNAL_EFFECT SignalEffect(int which) {
    // Asked of the kernel: the C library would not tell of its own signals.
    // One already ignored stays so.
    SIGNAL_ACTION action = {};
    if (syscall(SYS_rt_sigaction, which, nullptr, &action, (NSIG - 1) / 8) == 0 && action.handler != nullptr)
        return SIGNAL_IGNORED;
    switch (which) {
        case SIGCHLD:
        case SIGCONT:
        case SIGURG:
        case SIGWINCH:
        case SIGXFSZ:
            return SIGNAL_IGNORED;
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
            return SIGNAL_STOPS;
        default:
            return SIGNAL_ENDS;
    }
}

static bool SignalIsFault(int which) {
    return which == SIGSEGV || which == SIGBUS || which == SIGILL || which == SIGFPE || which == SIGTRAP ||
           which == SIGSYS || which == SIGABRT;
}

// Puts back the default action of every signal this process found ignored,
// as a shell starts a program: one started by posix_spawn (system(3) among
// them) finds 32 and 33 ignored, which glibc's spawn does.
static void SignalsAsAShellStartsThem() {
    for (int which = 1; which < NSIG; which++) {
        SIGNAL_ACTION action = {};
        if (which == SIGKILL || which == SIGSTOP) continue;
        if (syscall(SYS_rt_sigaction, which, nullptr, &action, (NSIG - 1) / 8) != 0) continue;
        if (action.handler != reinterpret_cast<void*>(SIG_IGN)) continue;
        SIGNAL_ACTION standard = {};  // all zero: SIG_DFL
        syscall(SYS_rt_sigaction, which, &standard, nullptr, (NSIG - 1) / 8);
    }
}

// Run at a hook inside the save.
static void SignalSend(void* context) {
    const SIGNAL_SEND* send = static_cast<const SIGNAL_SEND*>(context);
    pid_t process = getpid();
    switch (send->target) {
        case SIGNAL_TO_PROCESS:
            kill(process, send->signal);
            break;
        case SIGNAL_TO_MAIN_THREAD:
            syscall(SYS_tgkill, process, process, send->signal);
            break;
        case SIGNAL_TO_SAVING_THREAD:
            syscall(SYS_tgkill, process, pid_t(syscall(SYS_gettid)), send->signal);
            break;
    }
    // A signal that ends the process must do so while this file's save is
    // in progress: two seconds, then the save goes on and the row fails.
    if (send->wait) {
        struct timespec pause = {0, 20 * 1000 * 1000};
        for (int i = 0; i < 100; i++)
            nanosleep(&pause, nullptr);
    }
}

// Runs json-pretty over `paths` in a child process, `send` sent at `hook` of
// each save; returns the child's wait status, a stop continued.
static int SignalRun(const std::vector<std::string>& paths, PLATFORM_HOOK hook, const SIGNAL_SEND& send) {
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        int null = open("/dev/null", O_WRONLY);  // the name lines are not this test's
        if (null >= 0) dup2(null, STDOUT_FILENO);
        if (send.ignored) {
            SIGNAL_ACTION ignore = {};
            ignore.handler = reinterpret_cast<void*>(SIG_IGN);
            syscall(SYS_rt_sigaction, send.signal, &ignore, nullptr, (NSIG - 1) / 8);
        }
        PlatformHookSet(hook, SignalSend, const_cast<SIGNAL_SEND*>(&send));
        TEST_ARGV argv;
        TestMakeArgv(paths, &argv);
        const TOOL_PROGRAM pretty = {true, JSON_BUILD_PRETTY, nullptr};
        ToolMain(&pretty, int(argv.strings.size()), argv.pointers.data());
        _exit(0);  // only when the signal did not end the process
    }
    int status = 0;
    if (waitpid(child, &status, WUNTRACED) != child) return -1;
    if (WIFSTOPPED(status)) {
        kill(child, SIGCONT);
        if (waitpid(child, &status, 0) != child) return -1;
    }
    return status;
}

static const char* const SIGNAL_BEFORE = "[ 1 ]";
static const char* const SIGNAL_AFTER = "[\n    1\n]";

// Each of `signals` sent to the process at each of two points of the save: the
// temporary file is gone, and the process ended as the signal ends one (the
// file as it was) or went on as one that the signal does not end (the file
// rewritten).
static void SignalsDuringASave(const std::vector<int>& signals) {
    struct HOOK_CASE {
        const char* name;
        PLATFORM_HOOK hook;
        bool wait;  // the signal can take effect at once (it is not held back)
    };
    const HOOK_CASE hooks[] = {
        {"made, not yet marked", PLATFORM_HOOK_CREATED, false},
        {"written", PLATFORM_HOOK_WRITTEN, true},
    };
    SignalsAsAShellStartsThem();
    for (const HOOK_CASE& h : hooks) {
        for (int which : signals) {
            SCOPED_TRACE(std::string(h.name) + ", signal " + std::to_string(which) + " (" + strsignal(which) +
                         ")");
            SIGNAL_EFFECT effect = SignalEffect(which);
            std::string directory = TestTempDir();
            std::string path = directory + "/a.json";
            TestWriteFile(path, SIGNAL_BEFORE);
            SIGNAL_SEND send = {which, SIGNAL_TO_PROCESS, h.wait && effect == SIGNAL_ENDS, false};
            int status = SignalRun({path}, h.hook, send);
            if (effect == SIGNAL_ENDS) {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == which) << "wait status " << status;
                EXPECT_EQ(TestReadFile(path), SIGNAL_BEFORE);
            } else {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
                EXPECT_EQ(TestReadFile(path), SIGNAL_AFTER);
            }
            EXPECT_EQ(TestListDir(directory), std::vector<std::string>{"a.json"}) << "no temporary file left";
        }
    }
}

// Every number up to the kernel's highest, those the C library keeps for its
// threads (32, 33) included; SIGKILL and SIGSTOP cannot be caught, and the
// memory faults have a test of their own.
TEST(RewriteSignals, EveryNumberDuringASave) {
    std::vector<int> signals;
    for (int which = 1; which < NSIG; which++) {
        if (which == SIGKILL || which == SIGSTOP || which == SIGSEGV || which == SIGBUS) continue;
#ifdef SIGNALS_SANITIZED
        if (SignalIsFault(which)) continue;  // a sanitizer's to report
#else
        (void)SignalIsFault;
#endif
        signals.push_back(which);
    }
    EXPECT_GE(signals.size(), 50u);
    SignalsDuringASave(signals);
}

// The signals of memory faults, sent as kill(1) sends them: a test of their
// own, since an emulator (qemu-user) takes them for its own faults.
TEST(RewriteSignals, TemporaryFileRemovedOnMemoryFaultSignals) {
#ifdef SIGNALS_SANITIZED
    GTEST_SKIP() << "under a sanitizer, memory faults are its to report";
#endif
    SignalsDuringASave({SIGSEGV, SIGBUS});
}

// A signal sent to one thread takes effect within the file in progress,
// whichever thread it is sent to: the run ends before the next file.
TEST(RewriteSignals, ToEitherThreadWithinTheFile) {
    const int signals[] = {SIGTERM, SIGINT, SIGHUP, 32, SIGRTMIN + 2};
    const SIGNAL_TARGET targets[] = {SIGNAL_TO_MAIN_THREAD, SIGNAL_TO_SAVING_THREAD};
    SignalsAsAShellStartsThem();
    for (SIGNAL_TARGET target : targets) {
        for (int which : signals) {
            SCOPED_TRACE(std::string(target == SIGNAL_TO_MAIN_THREAD ? "main thread" : "saving thread") +
                         ", signal " + std::to_string(which));
            std::string directory = TestTempDir();
            TestWriteFile(directory + "/a.json", SIGNAL_BEFORE);
            TestWriteFile(directory + "/b.json", SIGNAL_BEFORE);
            SIGNAL_SEND send = {which, target, true, false};
            int status =
                SignalRun({directory + "/a.json", directory + "/b.json"}, PLATFORM_HOOK_WRITTEN, send);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == which) << "wait status " << status;
            EXPECT_EQ(TestReadFile(directory + "/a.json"), SIGNAL_BEFORE);
            EXPECT_EQ(TestReadFile(directory + "/b.json"), SIGNAL_BEFORE);
            EXPECT_EQ(TestListDir(directory), (std::vector<std::string>{"a.json", "b.json"}));
        }
    }
}

// A signal the program's caller ignores (nohup, or glibc's posix_spawn for
// 32 and 33) stays ignored: the save completes.
TEST(RewriteSignals, IgnoredStayIgnored) {
    SignalsAsAShellStartsThem();
    for (int which : {SIGHUP, SIGINT, 32, 33}) {
        SCOPED_TRACE("signal " + std::to_string(which));
        std::string directory = TestTempDir();
        TestWriteFile(directory + "/a.json", SIGNAL_BEFORE);
        SIGNAL_SEND send = {which, SIGNAL_TO_PROCESS, false, true};
        int status = SignalRun({directory + "/a.json"}, PLATFORM_HOOK_WRITTEN, send);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_EQ(TestReadFile(directory + "/a.json"), SIGNAL_AFTER);
        EXPECT_EQ(TestListDir(directory), std::vector<std::string>{"a.json"});
    }
}
