// The dashboard page in a real browser: headless Chromium loads it from the
// server, runs its script and shows what was published.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "velmora/dashboard/server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velmora::core::Json;

std::string browser() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (fs::exists(path)) return path;
    }
    return "";
}

// Runs `args` (no shell) with standard output into `out`; the exit status.
int run(std::vector<std::string> args, const fs::path& out) {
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

std::vector<std::string> chromium_args(const std::string& exe, const fs::path& profile) {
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

TEST(DashboardPage, ShowsThePublishedStateInABrowser) {
    const std::string exe = browser();
    if (exe.empty()) GTEST_SKIP() << "no Chromium on this machine (scripts/install-deps.sh installs it)";
    velmora::testing::TempDir tmp;
    velmora::dashboard::DashboardServer server({.bot_id = "bot-7", .symbols = {"OGDC", "HBL"}, .port = 0,
                                                .log_dir = tmp.path()});
    server.start();
    server.publish(Json::parse(R"({"timestamp": "2024-05-06T10:15:00+05:00", "status": "ok",
        "equity": 1234567.0, "cash": 234567.0, "positions_value": 1000000.0,
        "positions": [{"symbol": "OGDC", "qty": 10000, "avg_cost": 99.5, "unrealized_pnl": 5000.0}],
        "prices": {"OGDC": 100.0},
        "trades": [{"timestamp": "2024-05-06T10:15:00+05:00", "symbol": "OGDC", "side": "BUY", "quantity": 10000,
                    "price": 99.5}]})"));

    auto dom_args = chromium_args(exe, tmp.path() / "profile-dom");
    dom_args.push_back("--dump-dom");
    dom_args.push_back(server.url());
    ASSERT_EQ(run(dom_args, tmp.path() / "dom.html"), 0);
    std::stringstream dom;
    dom << std::ifstream(tmp.path() / "dom.html").rdbuf();
    const std::string html = dom.str();
    EXPECT_NE(html.find(R"(id="equity">1,234,567<)"), std::string::npos) << html.substr(0, 2000);
    EXPECT_NE(html.find(R"(id="cash">234,567<)"), std::string::npos);
    EXPECT_NE(html.find("Velmora - bot-7"), std::string::npos);
    EXPECT_NE(html.find("<td>OGDC</td>"), std::string::npos);

    const fs::path shot = tmp.path() / "dashboard.png";
    auto shot_args = chromium_args(exe, tmp.path() / "profile-shot");
    shot_args.push_back("--screenshot=" + shot.string());
    shot_args.push_back(server.url());
    ASSERT_EQ(run(shot_args, tmp.path() / "shot.log"), 0);
    ASSERT_TRUE(fs::exists(shot));
    std::ifstream png(shot, std::ios::binary);
    char magic[8] = {};
    png.read(magic, 8);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
    // Keep a copy for whoever wants to look at the page.
    if (const char* keep = std::getenv("VELMORA_KEEP_SCREENSHOT")) fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
    server.stop();
}

}  // namespace
