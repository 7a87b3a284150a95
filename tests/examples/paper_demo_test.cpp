// Runs the paper-trading demo as a user would: it starts its own sandbox
// backend, serves the dashboard while the session runs and ends by itself.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/chromium.hpp"
#include "tests/support/sandbox_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "velmora/core/json.hpp"
#include "velmora/net/http_client.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using velmora::core::Json;

// The demo started with `args` in the current folder, its standard output
// and error read through one pipe.
class Demo {
public:
    explicit Demo(std::vector<std::string> args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        out_ = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        args.insert(args.begin(), VELMORA_PAPER_DEMO);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, VELMORA_PAPER_DEMO, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) throw std::runtime_error("cannot start the demo");
    }
    ~Demo() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    Demo(const Demo&) = delete;
    Demo& operator=(const Demo&) = delete;

    /// Reads output until `needle` has come (true), the output ended or the
    /// limit passed (false).
    bool read_until(const std::string& needle, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (output_.find(needle) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                     std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) return output_.find(needle) != std::string::npos;
            output_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    /// Reads to the end of the output and returns the exit status (-1 when
    /// the demo did not end within the limit, or was killed).
    int finish(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        read_until(std::string(1, '\0'), limit);  // never printed: reads to the end
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            ::poll(nullptr, 0, 20);
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

    /// The text after `label` up to the end of its line.
    std::string value_after(const std::string& label) const {
        const auto at = output_.find(label);
        if (at == std::string::npos) return "";
        const auto start = at + label.size();
        return output_.substr(start, output_.find('\n', start) - start);
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

TEST(PaperDemo, RunsASessionAgainstItsOwnSandboxWithTheDashboard) {
    velmora::testing::TempDir dir;
    velmora::testing::ScopedCwd cwd(dir.path());
    Demo demo({"--no-browser", "--dashboard-port", "0", "--seconds", "3"});

    ASSERT_TRUE(demo.read_until("(Ctrl-C ends it sooner)\n", 60s)) << demo.output();
    const std::string url = demo.value_after("Dashboard: ");
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    // The page is served while the session runs, for the demo's bot.
    const velmora::net::HttpClient http;
    const auto page = http.get(url);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<canvas"), std::string::npos);
    EXPECT_EQ(http.get_json(url + "api/state")["bot"]["id"], "paper-demo");

    EXPECT_EQ(demo.finish(90s), 0) << demo.output();
    const std::string& out = demo.output();
    EXPECT_NE(out.find("Sandbox backend: http://127.0.0.1:"), std::string::npos) << out;
    EXPECT_NE(out.find("WebSocket connection established"), std::string::npos) << out;
    EXPECT_NE(out.find("second(s) passed"), std::string::npos) << out;
    EXPECT_NE(out.find("Trading session stopped"), std::string::npos) << out;
    EXPECT_NE(out.find("Session files: logs/paper-demo/"), std::string::npos) << out;
    EXPECT_EQ(out.find("sandbox-token"), std::string::npos) << "the token is never shown";
    // The session's files are where the dashboard reads past sessions.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "logs" / "paper-demo" / "sessions.jsonl"));
    // The dashboard closed with the session.
    EXPECT_ANY_THROW(http.get(url));
}

// The demo as a user watches it, in real time: its strategy buys on the
// first one-minute bar; the dashboard page then shows a trade, a position,
// the engine running and an equity that moves with the prices; after a
// second run the first session is listed under past sessions.
TEST(PaperDemo, TradesOnItsFirstBarAndTheDashboardShowsIt) {
    velmora::testing::TempDir dir;
    velmora::testing::ScopedCwd cwd(dir.path());
    const std::string browser = velmora::testing::chromium();
    const velmora::net::HttpClient http;
    const auto page = [&](const std::string& url, const std::string& scratch) {
        return browser.empty() ? std::string() : velmora::testing::dump_dom(browser, dir.path() / scratch, url);
    };
    const auto between = [](const std::string& html, const std::string& from, const std::string& to) {
        const auto at = html.find(from);
        if (at == std::string::npos) return std::string();
        return html.substr(at + from.size(), html.find(to, at + from.size()) - at - from.size());
    };
    std::string first_session;
    {
        Demo demo({"--no-browser", "--dashboard-port", "0", "--cycles", "3"});
        ASSERT_TRUE(demo.read_until("(Ctrl-C ends it sooner)\n", 60s)) << demo.output();
        const std::string url = demo.value_after("Dashboard: ");
        // The first bar closes within the minute, and the strategy buys on it.
        ASSERT_TRUE(demo.read_until("📊 Bar closed: ", 90s)) << demo.output();
        Json state;
        for (int i = 0; i < 100; ++i) {
            state = http.get_json(url + "api/state");
            if (!state["recent_trades"].empty() && !state["positions"].empty()) break;
            ::poll(nullptr, 0, 100);
        }
        ASSERT_FALSE(state["recent_trades"].empty()) << state.dump();
        EXPECT_EQ(state["recent_trades"][0]["side"], "BUY");
        EXPECT_FALSE(state["positions"].empty());
        EXPECT_EQ(state["status"], "running");
        if (!browser.empty()) {
            // Two moments of the page: the trade, a position and the state,
            // and an equity that moved with the prices.
            const std::string first = page(url, "moment-1");
            EXPECT_NE(first.find(R"(class="running">running<)"), std::string::npos) << first;
            EXPECT_NE(between(first, R"(<tbody id="trades">)", "</tbody>").find(">BUY</td>"), std::string::npos)
                << first;
            EXPECT_NE(between(first, R"(<tbody id="positions">)", "</tbody>").find("<tr>"), std::string::npos);
            const std::string equity = between(first, R"(id="equity">)", "<");
            std::string later = equity;
            for (int i = 0; i < 10 && later == equity; ++i)
                later = between(page(url, "moment-" + std::to_string(i + 2)), R"(id="equity">)", "<");
            EXPECT_NE(later, equity) << "the equity never moved";
        }
        ::kill(demo.pid(), SIGINT);  // Ctrl-C: the same shutdown
        EXPECT_EQ(demo.finish(60s), 0) << demo.output();
        const std::string fills = demo.value_after("Fills this session: ");
        EXPECT_GE(std::atoi(fills.c_str()), 1) << demo.output();
        const auto registry = dir.path() / "logs" / "paper-demo" / "sessions.jsonl";
        std::ifstream in(registry);
        std::string line;
        ASSERT_TRUE(std::getline(in, line));
        first_session = Json::parse(line)["session_id"].get<std::string>();
    }
    // Long enough for a browser on a loaded machine; Ctrl-C ends it once
    // the page has been read.
    Demo again({"--no-browser", "--dashboard-port", "0", "--seconds", "120"});
    ASSERT_TRUE(again.read_until("(Ctrl-C ends it sooner)\n", 60s)) << again.output();
    const std::string url = again.value_after("Dashboard: ");
    const Json sessions = http.get_json(url + "api/sessions");
    bool listed = false;
    for (const auto& s : sessions) listed = listed || s["session_id"] == first_session;
    EXPECT_TRUE(listed) << sessions.dump();
    if (!browser.empty()) {
        const std::string html = page(url, "second-run");
        EXPECT_NE(between(html, R"(<tbody id="sessions">)", "</tbody>").find(first_session), std::string::npos)
            << html;
    }
    ::kill(again.pid(), SIGINT);
    EXPECT_EQ(again.finish(60s), 0) << again.output();
}

// A backend behind a failing proxy answers the token check with the proxy's
// page, which tries to forge a log line and colour the terminal. The demo
// says why it stopped on one line, the page escaped.
TEST(PaperDemo, ShowsABackendErrorPageOnOneLine) {
    const std::string page = "oops\n2099-01-01 00:00:00.000 critical velmora.auth: forged line\x1b[31m";
    for (const unsigned status : {500u, 502u}) {
        SCOPED_TRACE(status);
        velmora::testing::TempDir dir;
        velmora::testing::ScopedCwd cwd(dir.path());
        velmora::testing::SandboxServer backend({.tick_interval = 0ms});
        backend.answer_every_request(velmora::testing::SandboxAnswer{status, page, "text/plain"});
        Demo demo({"--no-browser", "--dashboard-port", "0", "--backend", backend.http_url(), "--token", "t0ken"});

        EXPECT_EQ(demo.finish(60s), 1) << demo.output();
        const std::string& out = demo.output();
        EXPECT_NE(out.find("paper_demo: HTTP " + std::to_string(status) + " for GET " +
                           backend.http_url("/auth/verify") +
                           ": oops\\n2099-01-01 00:00:00.000 critical velmora.auth: forged line\\x1b[31m\n"),
                  std::string::npos)
            << out;
        EXPECT_FALSE(out.starts_with("2099-01-01") || out.find("\n2099-01-01") != std::string::npos) << out;
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    }
}

TEST(PaperDemo, AnswersHelpAndRefusesBadOptions) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "usage: paper_demo"},
        {{"--cycles", "x"}, 2, "--cycles expects a whole number from 0 to 1000, got 'x'"},
        {{"--cycle-minutes", "0"}, 2, "--cycle-minutes expects a whole number from 1 to 1440"},
        {{"--cycles", "0"}, 2, "--cycles 0 needs --seconds"},
        {{"--bogus"}, 2, "unknown option --bogus"},
    };
    for (const auto& c : cases) {
        Demo demo(c.args);
        EXPECT_EQ(demo.finish(30s), c.status) << demo.output();
        EXPECT_NE(demo.output().find(c.says), std::string::npos) << demo.output();
    }
}

}  // namespace
