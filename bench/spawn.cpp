// spawn.cpp - json-bench-spawn: runs one command and reports its costs, for
// bench/measure.py. A small launcher of its own, so that the peak RSS of the
// command is not raised by the memory of the Python process that drives the
// runs (a child's high-water mark starts at its parent's resident size).
//
//   json-bench-spawn IN OUT ERR PROGRAM [ARGUMENT...]
//
// IN, OUT and ERR become the command's standard input, output and error; they
// are opened before the clock starts, as a shell opens its redirections.
// Prints one line: wall seconds, user seconds, system seconds, peak RSS in KiB
// (descendants included), exit status (128 + n for signal n, 127 when the
// program cannot be started), minor page faults (first touches of memory).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

extern char** environ;

static double Seconds(const timeval& value) {
    return double(value.tv_sec) + double(value.tv_usec) * 1e-6;
}

int main(int count, char** arguments) {
    if (count < 5) {
        fputs("usage: json-bench-spawn IN OUT ERR PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    int in = open(arguments[1], O_RDONLY | O_CLOEXEC);
    int out = open(arguments[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(arguments[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || err < 0) {
        fprintf(stderr, "json-bench-spawn: cannot open the redirections: %s\n", strerror(errno));
        return 2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);

    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = 0;
    int failed = posix_spawnp(&child, arguments[4], &actions, nullptr, arguments + 4, environ);
    int status = 0;
    rusage usage{};
    if (failed == 0) {
        while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    posix_spawn_file_actions_destroy(&actions);

    int code = 127;
    if (failed == 0) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    double wall = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) * 1e-9;
    printf("%.9f %.6f %.6f %ld %d %ld\n", wall, Seconds(usage.ru_utime), Seconds(usage.ru_stime),
           usage.ru_maxrss, code, usage.ru_minflt);
    return 0;
}
