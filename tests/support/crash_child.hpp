#pragma once
// Runs a save loop in a child process and kills it with SIGKILL part-way, to
// check what a crash in the middle of a write leaves on disk.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

namespace velmora::testing {

/// Forks a child that calls `step(i)` for i = 1, 2, ... and reports each
/// finished step through a pipe. Once the parent has seen `kill_after` steps
/// finish, it kills the child with SIGKILL (the child is then usually inside
/// a later step) and returns the number of the last step reported finished
/// before the kill. The step in flight may or may not have taken effect.
inline std::int64_t run_and_kill(const std::function<void(std::int64_t)>& step, std::int64_t kill_after) {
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
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Steps reported between the last read and the kill.
    while (::read(fds[0], &got, sizeof got) == sizeof got) last = got;
    ::close(fds[0]);
    return last;
}

}  // namespace velmora::testing
