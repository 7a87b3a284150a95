#pragma once
// Headless Chromium for tests of the dashboard page: it loads a page, runs its
// script and hands back the resulting document (or a screenshot). The flags
// keep it off the network but for the page's own loopback server.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace velmora::testing {

/// The Chromium program of this machine, or empty when there is none.
inline std::string chromium() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (std::filesystem::exists(path)) return path;
    }
    return "";
}

/// Runs `args` (no shell) with standard output into `out`; the exit status.
inline int run_program(std::vector<std::string> args, const std::filesystem::path& out) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Headless Chromium with a fresh profile in `profile` and no background
/// traffic; the page's script gets five seconds of virtual time.
inline std::vector<std::string> chromium_args(const std::string& exe, const std::filesystem::path& profile) {
    return {exe,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--user-data-dir=" + profile.string(),
            "--window-size=1280,900",
            "--virtual-time-budget=5000"};
}

/// The document of `url` once its script has run, or empty when Chromium
/// failed. `scratch` holds the profile and the dump.
inline std::string dump_dom(const std::string& exe, const std::filesystem::path& scratch, const std::string& url) {
    std::filesystem::create_directories(scratch);
    auto args = chromium_args(exe, scratch / "profile");
    args.push_back("--dump-dom");
    args.push_back(url);
    if (run_program(args, scratch / "dom.html") != 0) return "";
    std::stringstream dom;
    dom << std::ifstream(scratch / "dom.html").rdbuf();
    return dom.str();
}

}  // namespace velmora::testing
