#pragma once
// Child processes for tests: a save loop killed with SIGKILL part-way, to
// check what a crash in the middle of a write leaves on disk, and workers
// that run side by side, to check what several processes do to one file.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora::testing {

/// Runs `work(k)` for k = 0 .. n-1, each in a child process of its own, all
/// at once; true when every child returned normally. A child that throws
/// writes what it threw to standard error.
inline bool all_children_succeed(int n, const std::function<void(int)>& work) {
    std::vector<pid_t> pids;
    for (int k = 0; k < n; ++k) {
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            int code = 0;
            try {
                work(k);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child %d failed: %s\n", k, e.what());
                code = 1;
            } catch (...) {
                std::fprintf(stderr, "child %d failed\n", k);
                code = 1;
            }
            ::_exit(code);
        }
        pids.push_back(pid);
    }
    bool ok = true;
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return ok;
}

/// Forks a child that calls `step(i)` for i = 1, 2, ... and reports each
/// finished step through a pipe. Once the parent has seen `kill_after` steps
/// finish, and then waited `linger` more, it kills the child with SIGKILL
/// (the child is then usually inside a later step; a linger swept over a
/// step's length moves the kill across the inside of a step) and returns the
/// number of the last step reported finished before the kill. The step in
/// flight may or may not have taken effect.
inline std::int64_t run_and_kill(const std::function<void(std::int64_t)>& step, std::int64_t kill_after,
                                 std::chrono::microseconds linger = {}) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        for (std::int64_t i = 1; i < 10'000'000; ++i) {
            step(i);
            if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(2);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::int64_t last = 0;
    std::int64_t got = 0;
    while (last < kill_after && ::read(fds[0], &got, sizeof got) == sizeof got) last = got;
    if (linger.count() > 0) std::this_thread::sleep_for(linger);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Steps reported between the last read and the kill.
    while (::read(fds[0], &got, sizeof got) == sizeof got) last = got;
    ::close(fds[0]);
    return last;
}

}  // namespace velmora::testing
