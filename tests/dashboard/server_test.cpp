#include "velmora/dashboard/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/past_sessions.hpp"
#include "tests/support/temp_dir.hpp"
#include "velmora/core/log.hpp"
#include "velmora/dashboard/runtime.hpp"
#include "velmora/dashboard/state.hpp"
#include "velmora/net/http_client.hpp"
#include "velmora/trader_core/execution/runbook.hpp"

namespace {

using velmora::core::Json;
using velmora::dashboard::DashboardHandle;
using velmora::dashboard::DashboardServer;
using velmora::dashboard::DashboardState;
using velmora::testing::TempDir;

// The dashboard's address on the loopback interface.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    return address;
}

void connect_loopback(int fd, int port) {
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
}

// A browser page's WebSocket, spoken over a plain socket so that the test
// decides when it reads. Its receive buffer is small, so what the server
// sends to a page that does not read piles up on the server's side.
class Page {
public:
    Page(int port, const std::string& origin, const std::string& path = "/ws") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        const int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const timeval limit{10, 0};  // a read that waits longer fails the test
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        connect_loopback(fd_, port);
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                    "Origin: " + origin + "\r\n\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            throw std::runtime_error("send failed");
        }
        // The answer's head, byte by byte so that no frame byte is taken.
        while (head_.size() < 4 || head_.compare(head_.size() - 4, 4, "\r\n\r\n") != 0) head_ += read_bytes(1);
    }
    ~Page() { ::close(fd_); }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    /// The answer's status line, e.g. "HTTP/1.1 101 Switching Protocols".
    std::string status() const { return head_.substr(0, head_.find("\r\n")); }
    /// The answer's head: status line and headers.
    const std::string& head() const { return head_; }

    /// The next text message, its fragments joined; control frames are
    /// passed over.
    Json next() { return Json::parse(next_text()); }
    std::string next_text() {
        std::string message;
        for (;;) {
            const std::string header = read_bytes(2);
            const bool fin = (header[0] & 0x80) != 0;
            const int opcode = header[0] & 0x0f;
            std::uint64_t length = header[1] & 0x7f;
            if (length >= 126) {
                const std::string ext = read_bytes(length == 126 ? 2 : 8);
                length = 0;
                for (const char c : ext) length = (length << 8) | static_cast<unsigned char>(c);
            }
            const std::string payload = read_bytes(static_cast<std::size_t>(length));
            if (opcode == 0x8) throw std::runtime_error("the server closed the page");
            if (opcode >= 0x8) continue;
            message += payload;
            if (fin) return message;
        }
    }

private:
    std::string read_bytes(std::size_t n) {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) throw std::runtime_error("the page's read ended or timed out");
            got += static_cast<std::size_t>(r);
        }
        return out;
    }

    int fd_ = -1;
    std::string head_;
};

// Sends `request` as it stands on a new connection and returns all that the
// server sends back until it closes the connection (or 10 s pass).
std::string raw_exchange(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    connect_loopback(fd, port);
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server stopped reading: its answer tells why
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

// The sockets this process has open (descriptors of other kinds come and
// go: the sanitizers open pipes of their own).
int open_sockets() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        n += std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:");
    }
    return n;
}

// Lowers this process's descriptor limit so that no further descriptor can
// be opened, and puts the limit back when it goes away.
class NoDescriptorLeft {
public:
    NoDescriptorLeft() {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
        int lowest_free = 0;
        while (::fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
    }
    ~NoDescriptorLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    NoDescriptorLeft(const NoDescriptorLeft&) = delete;
    NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

private:
    rlimit saved_{};
};

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The dashboard's log lines at warning or above that contain `needle`.
long logged(const velmora::core::log::LogCapture& logs, std::string_view needle) {
    const auto records = logs.records();
    return std::count_if(records.begin(), records.end(), [&](const velmora::core::log::Record& r) {
        return r.logger == "velmora.dashboard.server" && r.level >= spdlog::level::warn &&
               r.message.find(needle) != std::string::npos;
    });
}

// True once `done()` holds; false when `limit` of real time passed first.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(DashboardState, PayloadsMergeIntoTheShownState) {
    DashboardState state("bot-1", {"OGDC"}, 3, 2);
    state.apply(Json::parse(R"({"bot_id": "bot-1", "timestamp": "t1", "status": "ok", "equity": 100.0, "cash": 60.0,
        "positions_value": 40.0, "positions": [{"symbol": "OGDC", "qty": 4}], "prices": {"OGDC": 10.0},
        "trades": [{"symbol": "OGDC", "side": "BUY"}], "batches": [], "total_fees": 1.5})"));
    state.apply(Json::parse(R"({"type": "intraday", "symbol": "HBL", "rows": [{"price": 7.5}]})"));
    // A revaluation payload: figures and a point, no trades.
    for (const char* t : {"t2", "t3", "t4"}) {
        state.apply(Json{{"timestamp", t}, {"equity", 101.0}, {"cash", 60.0}, {"positions_value", 41.0}});
    }
    state.apply(Json::parse(R"({"trades": [{"symbol": "A"}, {"symbol": "B"}]})"));
    state.apply(Json("not a mapping"));

    const Json s = state.snapshot();
    EXPECT_EQ(s["bot"], Json::parse(R"({"id": "bot-1", "symbols": ["OGDC"]})"));
    // A cycle's own status is the cycle's; the badge shows the engine's state.
    EXPECT_EQ(s["status"], "starting");
    EXPECT_EQ(s["last_cycle"]["status"], "ok");
    EXPECT_EQ(s["equity"], 101.0);
    EXPECT_EQ(s["prices"], Json::parse(R"({"OGDC": 10.0, "HBL": 7.5})"));
    ASSERT_EQ(s["equity_history"].size(), 3u);  // capped, oldest dropped
    EXPECT_EQ(s["equity_history"][0]["timestamp"], "t2");
    EXPECT_EQ(s["recent_trades"], Json::parse(R"([{"symbol": "B"}, {"symbol": "A"}])"));  // newest first, capped
    EXPECT_EQ(s["last_cycle"]["total_fees"], 1.5);
    EXPECT_EQ(s["updated_at"], "t4");
}

// The badge follows the engine's status payloads as they change.
TEST(DashboardState, TheStatusIsTheEnginesState) {
    DashboardState state("bot-1", {"OGDC"});
    const auto status = [&] { return state.snapshot()["status"]; };
    EXPECT_EQ(status(), "starting");
    for (const char* s : {"running", "waiting for market open", "running", "error", "stopped"}) {
        state.apply(Json{{"timestamp", "t"}, {"type", "status"}, {"bot_id", "bot-1"}, {"status", s}});
        EXPECT_EQ(status(), s);
    }
    state.apply(Json{{"timestamp", "t5"}, {"status", "no_prices"}, {"equity", 5.0}, {"batches", Json::array()}});
    EXPECT_EQ(status(), "stopped");
    EXPECT_TRUE(state.snapshot()["equity_history"].back()["timestamp"] == "t5");  // a status payload is no point
    EXPECT_EQ(state.snapshot()["equity_history"].size(), 1u);
}

// The page is handed only points, trades and positions of the shapes it
// reads; what else a file or a publisher holds is left out and counted.
TEST(DashboardState, ValuesOfTheWrongShapeAreLeftOutAndCounted) {
    DashboardState state("bot-1", {"OGDC"});
    const auto hydrated = state.hydrate(Json::parse(R"({"status": "restored", "positions": "OGDC",
        "recent_trades": [null, {"symbol": "A"}],
        "equity_history": [null, {"timestamp": "a", "equity": 1.0}, 5, {"timestamp": "b", "equity": 2.0}]})"));
    EXPECT_EQ(hydrated.text(), "2 equity points, 1 trade, 1 positions entry");
    Json s = state.snapshot();
    EXPECT_EQ(s["equity_history"], Json::parse(R"([{"timestamp": "a", "equity": 1.0}, {"timestamp": "b", "equity": 2.0}])"));
    EXPECT_EQ(s["positions"], Json::array());
    EXPECT_EQ(s["recent_trades"], Json::parse(R"([{"symbol": "A"}])"));

    const struct {
        const char* payload;
        const char* positions;  // shown afterwards
        const char* left_out;
    } cases[] = {
        {R"({"positions": [{"symbol": "OGDC", "qty": 5}]})", R"([{"symbol": "OGDC", "qty": 5}])", ""},
        {R"({"positions": "OGDC"})", R"([{"symbol": "OGDC", "qty": 5}])", "1 positions entry"},  // kept as it was
        {R"({"positions": 7, "trades": [1, {"symbol": "B"}, "x"]})", R"([{"symbol": "OGDC", "qty": 5}])",
         "2 trades, 1 positions entry"},
        {R"({"positions": [null, {"symbol": "HBL"}]})", R"([{"symbol": "HBL"}])", "1 positions entry"},
        {R"({"positions": {"HBL": 10}})", R"({"HBL": 10})", ""},
        {R"({"positions": null})", R"({"HBL": 10})", ""},  // no value: nothing to show or to name
    };
    for (const auto& c : cases) {
        EXPECT_EQ(state.apply(Json::parse(c.payload)).text(), c.left_out) << c.payload;
        EXPECT_EQ(state.snapshot()["positions"], Json::parse(c.positions)) << c.payload;
    }
    EXPECT_EQ(state.snapshot()["recent_trades"], Json::parse(R"([{"symbol": "B"}, {"symbol": "A"}])"));
}

TEST(DashboardServer, ServesThePageTheStateAndPastSessions) {
    TempDir tmp;
    {
        velmora::trader_core::execution::Runbook book("bot-1", tmp.path());
        book.start_session("paper", 1000.0, {"OGDC"});
        std::filesystem::create_directories(book.get_session_dir(book.current_session()->session_id));
        std::ofstream(book.get_session_dir(book.current_session()->session_id) / "equity_history.jsonl")
            << R"({"timestamp": "t0", "equity": 999.0, "cash": 999.0, "positions_value": 0.0})" << "\n";
    }
    DashboardServer server({.bot_id = "bot-1", .symbols = {"OGDC"}, .port = 0, .log_dir = tmp.path()});
    // The latest run's state is shown before anything is published.
    EXPECT_EQ(server.state()["equity"], 999.0);
    EXPECT_FALSE(server.is_running());
    server.start();
    ASSERT_TRUE(server.is_running());
    const velmora::net::HttpClient http;

    const auto page = http.get(server.url());
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<canvas"), std::string::npos);
    // Self-contained: no script, style or image is fetched from elsewhere.
    for (const char* outside : {"src=\"http", "href=\"http", "<link", "@import", "//cdn"}) {
        EXPECT_EQ(page.body.find(outside), std::string::npos) << outside;
    }

    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&server, w] {
            for (int i = 0; i < 50; ++i) {
                server.publish(Json{{"timestamp", "w" + std::to_string(w) + "-" + std::to_string(i)},
                                    {"equity", 1000.0 + i}, {"status", "running"}});
            }
        });
    }
    for (auto& t : writers) t.join();
    const Json state = http.get_json(server.url() + "api/state");
    EXPECT_EQ(state["status"], "running");
    EXPECT_EQ(state["equity_history"].size(), 201u);

    const Json sessions = http.get_json(server.url() + "api/sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["points"], 1);

    // A request naming another host is refused (a rebound name cannot reach it).
    EXPECT_EQ(http.get(server.url() + "api/state", {{"Host", "evil.invalid:80"}}).status, 403);
    EXPECT_EQ(http.request("POST", server.url() + "api/state", {}, std::string("{}")).status, 405);

    server.stop();
    EXPECT_FALSE(server.is_running());
    server.stop();  // twice is fine
    server.start();  // and it serves again
    EXPECT_EQ(http.get(server.url() + "health").status, 200);
}

TEST(DashboardServer, PushesEachPublishToPagesOfItsOwnOrigin) {
    TempDir tmp;
    DashboardServer server({.bot_id = "bot-1", .symbols = {"OGDC"}, .port = 0, .log_dir = tmp.path()});
    server.start();
    const int port = server.port();
    const std::string own = "http://127.0.0.1:" + std::to_string(port);

    Page page(port, own);
    ASSERT_EQ(page.status(), "HTTP/1.1 101 Switching Protocols");
    const Json first = page.next();
    EXPECT_EQ(first["type"], "snapshot");
    EXPECT_EQ(first["state"]["bot"]["id"], "bot-1");

    server.publish(Json{{"timestamp", "t1"}, {"equity", 1'000'250.5}, {"cash", 900'000.0}, {"status", "running"}});
    const Json update = page.next();
    EXPECT_EQ(update["type"], "update");
    EXPECT_EQ(update["state"]["equity"], 1'000'250.5);
    EXPECT_EQ(update["state"]["status"], "running");
    EXPECT_EQ(update["point"]["timestamp"], "t1");

    // A page of another site must not read the bot's data, nor may a
    // connection to another path.
    for (const auto& [origin, path] : std::vector<std::pair<std::string, std::string>>{
             {"http://evil.invalid", "/ws"}, {"http://127.0.0.1:1", "/ws"}, {"null", "/ws"}, {own, "/other"}}) {
        SCOPED_TRACE(origin + path);
        EXPECT_EQ(Page(port, origin, path).status(), "HTTP/1.1 403 Forbidden");
    }
    EXPECT_EQ(Page(port, "http://localhost:" + std::to_string(port)).status(), "HTTP/1.1 101 Switching Protocols");
    server.stop();
}

// A page that stops reading neither blocks publish nor makes the server
// keep every update for it: it gets the newest state when it reads again,
// while the other pages go on receiving every update.
TEST(DashboardServer, APageThatStopsReadingDropsUpdatesNotTheEngine) {
    TempDir tmp;
    DashboardServer server({.bot_id = "bot-1", .symbols = {"OGDC"}, .port = 0, .log_dir = tmp.path()});
    server.start();
    const std::string own = "http://127.0.0.1:" + std::to_string(server.port());
    Page live(server.port(), own);
    Page stalled(server.port(), own);
    ASSERT_EQ(live.next()["type"], "snapshot");

    // Updates of about 50 kB: together far more than the sockets hold.
    Json positions = Json::array();
    for (int i = 0; i < 400; ++i) {
        positions.push_back({{"symbol", "SYM" + std::to_string(i)}, {"qty", 1000 + i}, {"avg_cost", 101.25},
                             {"current_price", 102.5}, {"unrealized_pnl", 1250.0}});
    }
    constexpr int kUpdates = 300;
    const auto stamp = [](int i) { return "\"updated_at\": \"u" + std::to_string(i) + "\""; };
    for (int i = 0; i < kUpdates; ++i) {
        server.publish(Json{{"timestamp", "u" + std::to_string(i)}, {"equity", 1000.0 + i}, {"positions", positions}});
        // The live page sees this very update: the server has sent it to
        // every page, the stalled one included.
        while (live.next_text().find(stamp(i)) == std::string::npos) {
        }
    }
    int received = 0;
    std::string last;
    do {
        last = stalled.next_text();
        ++received;
    } while (last.find(stamp(kUpdates - 1)) == std::string::npos);
    EXPECT_LT(received, kUpdates) << "every update was kept for a page that did not read";
    const Json newest = Json::parse(last);
    EXPECT_EQ(newest["state"]["equity"], 1000.0 + kUpdates - 1);
    EXPECT_EQ(newest["state"]["positions"].size(), 400u);
    server.stop();
}

TEST(DashboardServer, ServesPastSessionsNewestFirst) {
    TempDir tmp;
    const std::filesystem::path bot = tmp.path() / "bot-1";
    const auto write = [](const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    };
    write(bot / "sessions.jsonl",
          R"({"session_id": "s1", "start_time": "2024-05-06T09:30:00+05:00"})" "\n"
          R"({"session_id": "s2", "start_time": "2024-05-07T09:30:00+05:00"})" "\n"
          R"({"session_id": "s3", "start_time": "2024-05-08T09:30:00+05:00"})" "\n");
    write(bot / "s1" / "session_info.json", R"({"session_id": "s1", "symbols": ["OGDC"], "initial_cash": 500.0})");
    write(bot / "s1" / "equity_history.jsonl",
          R"({"timestamp": "a", "equity": 500.0, "cash": 500.0, "positions_value": 0.0})" "\n"
          R"({"timestamp": "b", "equity": 510.0, "cash": 400.0, "positions_value": 110.0})" "\n");
    write(bot / "s1" / "trades.csv", "symbol,side,quantity\nOGDC,BUY,1\n");
    write(bot / "s2" / "session_info.json", R"({"session_id": "s2", "symbols": ["HBL"]})");
    write(bot / "s2" / "equity_history.jsonl", R"({"timestamp": "c", "equity": 700.0, "cash": 700.0})" "\n");
    write(bot / "s3" / "session_info.json", R"({"session_id": "s3"})");  // no points: not shown
    write(bot / "active_session.json", R"({"session_id": "s2"})");

    DashboardServer server({.bot_id = "bot-1", .symbols = {"HBL"}, .port = 0, .log_dir = tmp.path()});
    server.start();
    const velmora::net::HttpClient http;
    const Json sessions = http.get_json(server.url() + "api/sessions");
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0]["session_id"], "s2");
    EXPECT_EQ(sessions[1]["session_id"], "s1");
    const Json& s1 = sessions[1];
    EXPECT_EQ(s1["session_info"]["initial_cash"], 500.0);
    EXPECT_EQ(s1["points"], 2);
    EXPECT_EQ(s1["trades"], 1);
    EXPECT_EQ(s1["snapshot"]["status"], "restored");
    EXPECT_EQ(s1["snapshot"]["equity"], 510.0);
    EXPECT_EQ(s1["snapshot"]["positions_value"], 110.0);
    EXPECT_EQ(s1["snapshot"]["bot"]["symbols"], Json::array({"OGDC"}));
    EXPECT_FALSE(s1["snapshot"].contains("equity_history"));  // the list carries counts, not the points

    // A page that opens gets the active session's state first.
    Page page(server.port(), "http://127.0.0.1:" + std::to_string(server.port()));
    const Json first = page.next();
    EXPECT_EQ(first["state"]["status"], "restored");
    EXPECT_EQ(first["state"]["equity"], 700.0);
    EXPECT_EQ(first["state"]["equity_history"].size(), 1u);
    server.stop();
}

// A past session whose files cannot be read (here bytes that are not UTF-8),
// and a registry line that cannot be read, are left out and each named once
// in the log, however often pages ask; the readable sessions are all shown.
TEST(DashboardServer, AnUnreadablePastSessionHidesNoOther) {
    for (const std::string bad_line : {"", R"({"session_id": 7, "start_time": "2024-05-09"})", "[]", "null",
                                       "{\"session_id\": \"s6\", \"start_time\": \"2024-05-06\", \"mode\": \"\xff\"}"}) {
        SCOPED_TRACE(bad_line);
        TempDir tmp;
        const std::filesystem::path bot = tmp.path() / "bot-1";
        std::string registry;
        for (int i = 1; i <= 5; ++i) {
            const std::string id = "s" + std::to_string(i);
            registry += R"({"session_id": ")" + id + R"(", "start_time": "2024-05-0)" + std::to_string(i) + "\"}\n";
            write_file(bot / id / "equity_history.jsonl", R"({"timestamp": "a", "equity": 5.0})" "\n");
        }
        // Bad lines by the thousand are named in one log line.
        std::string bad;
        for (int i = 0; i < 2000; ++i) bad += bad_line + "\n";
        write_file(bot / "sessions.jsonl", registry + bad);
        write_file(bot / "s3" / "trades.csv", "\xff\xfesymbol,side\n");
        velmora::core::log::LogCapture logs;
        DashboardServer server({.bot_id = "bot-1", .symbols = {"OGDC"}, .port = 0, .log_dir = tmp.path()});
        server.start();
        const velmora::net::HttpClient http;
        for (int request = 0; request < 2; ++request) {
            const Json sessions = http.get_json(server.url() + "api/sessions");
            std::vector<std::string> ids;
            for (const Json& s : sessions) ids.push_back(s["session_id"]);
            EXPECT_EQ(ids, (std::vector<std::string>{"s5", "s4", "s2", "s1"}));
        }
        EXPECT_EQ(logged(logs, "past session 's3' of bot-1 cannot be read and is left out"), 1);
        EXPECT_EQ(logged(logs, "line 6 of sessions.jsonl of bot-1 cannot be read and is left out"),
                  bad_line.empty() ? 0 : 1);
        EXPECT_EQ(logged(logs, "2000 lines of the file left out"), bad_line.empty() ? 0 : 1);
        EXPECT_EQ(logged(logs, "of sessions.jsonl of bot-1"), bad_line.empty() ? 0 : 1);
        EXPECT_EQ(logged(logs, "could not be read"), 0);
        server.stop();
    }
}

// Past sessions are read off the server's one thread: while a page's
// request for them is being read (here 10,000 equity points, with the
// positions records beside them), /health answers at once, pages asking
// at the same moment share one read, and a server stopped during a read
// serves again once started.
TEST(DashboardServer, ReadingPastSessionsHoldsNoOtherAnswer) {
    TempDir tmp;
    velmora::testing::write_past_sessions(tmp.path() / "bot-1", 10, 1'000);
    DashboardServer server({.bot_id = "bot-1", .symbols = {"OGDC"}, .port = 0, .log_dir = tmp.path()});
    server.start();
    using clock = std::chrono::steady_clock;
    const auto ask = [&](const std::string& path) {
        const velmora::net::HttpClient http({.timeout = std::chrono::seconds(60)});
        auto response = http.get(server.url() + path);
        return std::pair{std::move(response), clock::now()};
    };
    std::vector<std::thread> pages;
    std::vector<std::pair<velmora::net::HttpResponse, clock::time_point>> past(2);
    for (std::size_t i = 0; i < past.size(); ++i) {
        pages.emplace_back([&, i] {
            try {
                past[i] = ask("api/sessions");
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto [health, health_done] = ask("health");
    for (auto& page : pages) page.join();
    EXPECT_EQ(health.status, 200);
    for (const auto& [response, done] : past) {
        ASSERT_EQ(response.status, 200);
        EXPECT_EQ(velmora::core::parse_json(response.body).size(), 10u);
        EXPECT_EQ(response.body, past[0].first.body);
        EXPECT_LT(health_done, done) << "/health waited for the past sessions";
    }

    std::thread cut([&] {
        try {
            (void)ask("api/sessions");
        } catch (const std::exception&) {  // the server stopped under it
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.stop();
    cut.join();
    server.start();
    const auto [again, again_done] = ask("api/sessions");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, past[0].first.body);
    server.stop();
}

// One file of the active session that cannot be read is left out and named
// once; the dashboard starts with everything else of that session.
TEST(DashboardServer, TheActiveSessionKeepsWhatCanBeRead) {
    TempDir tmp;
    const std::filesystem::path bot = tmp.path() / "bot-1";
    write_file(bot / "active_session.json", R"({"session_id": "s1"})");
    write_file(bot / "s1" / "equity_history.jsonl",
               R"({"timestamp": "a", "equity": 5.0})" "\n" R"({"timestamp": "b", "equity": 6.0})" "\n");
    write_file(bot / "s1" / "positions_snapshot.jsonl", R"({"positions": [{"symbol": "OGDC", "qty": 3}]})" "\n");
    write_file(bot / "s1" / "trades.csv", "\xff\xfesymbol,side\n");
    velmora::core::log::LogCapture logs;
    DashboardServer server({.bot_id = "bot-1", .symbols = {"OGDC"}, .port = 0, .log_dir = tmp.path()});
    const Json state = server.state();
    EXPECT_EQ(state["status"], "restored");
    EXPECT_EQ(state["equity"], 6.0);
    EXPECT_EQ(state["equity_history"].size(), 2u);
    EXPECT_EQ(state["positions"], Json::parse(R"([{"symbol": "OGDC", "qty": 3}])"));
    EXPECT_EQ(logged(logs, "trades.csv of session 's1' of bot-1 cannot be read and is left out: "), 1);
    EXPECT_EQ(logged(logs, "could not be read"), 0);
}

// A damaged active session and a malformed publish are named in the log,
// the first publish as a warning and later ones at debug level.
TEST(DashboardServer, NamesWhatItLeavesOut) {
    TempDir tmp;
    const std::filesystem::path bot = tmp.path() / "bot-1";
    write_file(bot / "active_session.json", R"({"session_id": "s1"})");
    write_file(bot / "s1" / "equity_history.jsonl", "null\n" R"({"timestamp": "a", "equity": 5.0})" "\n"
                                                    R"({"timestamp": "b", "equity": 6.0})" "\nnull\n");
    write_file(bot / "s1" / "positions_snapshot.jsonl", R"({"positions": "OGDC"})" "\n");
    velmora::core::log::LogCapture logs;
    DashboardServer server({.bot_id = "bot-1", .symbols = {"OGDC"}, .port = 0, .log_dir = tmp.path()});
    // A line that is no equity point costs only itself, the last one too:
    // the state is the last valid point's.
    EXPECT_EQ(logged(logs, "line 1 of equity_history.jsonl of session 's1' of bot-1 cannot be read and is left "
                           "out: an equity point must be a mapping, not None; 2 lines of the file left out, the "
                           "others kept"),
              1);
    EXPECT_EQ(logged(logs, "earlier state of bot-1: 1 positions entry of the wrong shape left out"), 1);
    EXPECT_EQ(server.state()["equity_history"].size(), 2u);
    EXPECT_EQ(server.state()["equity"], 6.0);
    for (int i = 0; i < 3; ++i) server.publish(Json{{"positions", "OGDC"}});
    EXPECT_EQ(logged(logs, "a payload for the dashboard of bot-1 held 1 positions entry of the wrong shape"), 1);
    EXPECT_EQ(server.state()["positions"], Json::array());
}

// JSON has no token for NaN or the infinities: a figure that is not finite
// reaches every answer and page frame as null, so that the page can read it.
TEST(DashboardServer, FiguresThatAreNotFiniteAreSentAsNull) {
    TempDir tmp;
    DashboardServer server({.bot_id = "bot-1", .symbols = {"OGDC"}, .port = 0, .log_dir = tmp.path()});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    server.publish(Json{{"timestamp", "t1"}, {"equity", nan}, {"cash", inf}, {"positions_value", -inf}});
    server.start();
    Page page(server.port(), "http://127.0.0.1:" + std::to_string(server.port()));
    const Json snapshot = page.next();
    EXPECT_TRUE(snapshot["state"]["equity"].is_null());
    EXPECT_TRUE(snapshot["state"]["cash"].is_null());
    EXPECT_TRUE(snapshot["state"]["equity_history"][0]["equity"].is_null());

    server.publish(Json{{"timestamp", "t2"}, {"equity", nan}});
    const Json update = page.next();
    EXPECT_TRUE(update["state"]["equity"].is_null());
    EXPECT_TRUE(update["state"]["positions_value"].is_null());
    EXPECT_EQ(update["point"]["timestamp"], "t2");
    EXPECT_TRUE(update["point"]["equity"].is_null());
    const Json state = velmora::net::HttpClient().get_json(server.url() + "api/state");
    EXPECT_TRUE(state["equity"].is_null());
    server.stop();
}

// A past session as deeply nested as the JSON reader accepts is served like
// any other. A request whose answer cannot be built still gets one (a 500,
// and one log line); a page whose state cannot be written is told and closed;
// an update that cannot be written is skipped, not the server's thread.
TEST(DashboardServer, EveryRequestGetsAnAnswer) {
    TempDir tmp;
    const std::filesystem::path bot = tmp.path() / "bot-1";
    // A position holding 508 levels: 511 with the file's line around it.
    const std::string deep = R"([{"symbol":"OGDC","lots":)" + std::string(508, '[') + std::string(508, ']') + "}]";
    write_file(bot / "sessions.jsonl", R"({"session_id": "s1", "start_time": "2024-05-06T09:30:00+05:00"})" "\n");
    write_file(bot / "active_session.json", R"({"session_id": "s1"})");
    write_file(bot / "s1" / "equity_history.jsonl", R"({"timestamp": "a", "equity": 5.0})" "\n");
    write_file(bot / "s1" / "positions_snapshot.jsonl", R"({"positions": )" + deep + "}\n");
    velmora::core::log::LogCapture logs;
    DashboardServer server({.bot_id = "bot-1", .symbols = {"OGDC"}, .port = 0, .log_dir = tmp.path()});
    server.start();
    const std::string own = "http://127.0.0.1:" + std::to_string(server.port());
    const velmora::net::HttpClient http;

    const auto sessions = http.get(server.url() + "api/sessions");
    ASSERT_EQ(sessions.status, 200);
    EXPECT_EQ(Json::parse(sessions.body).at(0)["snapshot"]["positions"].dump(), deep);
    EXPECT_EQ(http.get(server.url() + "api/state").status, 200);
    Page page(server.port(), own);
    EXPECT_EQ(page.next()["state"]["positions"].dump(), deep);

    // Nesting that no JSON writer writes, which only code can build.
    Json deeper = Json::array();
    for (int i = 0; i < 2000; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(deeper));
        deeper = std::move(outer);
    }
    server.publish(Json{{"metrics", std::move(deeper)}});
    const auto failed = http.get(server.url() + "api/state");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "internal error");
    EXPECT_EQ(logged(logs, "cannot answer GET /api/state: JSON nesting is deeper than"), 1);
    Page refused(server.port(), own);
    EXPECT_THROW(refused.next(), std::runtime_error);  // closed without a state
    EXPECT_EQ(logged(logs, "cannot send its state to a page"), 1);

    // The open page missed the update it could not be sent and gets the next.
    server.publish(Json{{"timestamp", "t9"}, {"equity", 9.0}, {"metrics", Json::object()}});
    EXPECT_EQ(page.next()["point"]["timestamp"], "t9");
    EXPECT_EQ(logged(logs, "cannot send an update to its pages"), 1);
    EXPECT_EQ(http.get(server.url() + "health").status, 200);
    server.stop();
}

// A request HTTP/1.1 cannot frame is refused with the status HTTP names for
// it and the connection closed: nothing after it is read as a request of its
// own, and the peer is told rather than cut off.
TEST(DashboardServer, RefusesRequestsItCannotFrame) {
    TempDir tmp;
    DashboardServer server({.bot_id = "bot-1", .symbols = {"OGDC"}, .port = 0, .log_dir = tmp.path()});
    server.start();
    const std::string get = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    const std::string smuggled = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const struct {
        const char* name;
        std::string request;
        const char* status;
    } cases[] = {
        {"a transfer coding that is not chunked", get + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, "400"},
        {"chunked after another coding", get + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled, "400"},
        {"two transfer codings", get + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
        {"no HTTP request line", "HELLO\r\n\r\n" + smuggled, "400"},
        {"headers of 9 kB", get + "X-Pad: " + std::string(9'000, 'a') + "\r\n\r\n", "431"},
        {"headers of 60 kB", get + "X-Pad: " + std::string(60'000, 'a') + "\r\n\r\n", "431"},
        {"a body beyond the limit", get + "Content-Length: 100000\r\n\r\n" + std::string(100'000, 'b'), "413"},
        {"a chunked body beyond the limit",
         get + "Transfer-Encoding: chunked\r\n\r\n186a0\r\n" + std::string(100'000, 'b') + "\r\n0\r\n\r\n", "413"},
        {"a chunked body within the limit (answered)",
         get + "Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = raw_exchange(server.port(), c.request);
        EXPECT_EQ(answer.substr(0, 13), std::string("HTTP/1.1 ") + c.status + " ") << answer;
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    }
    EXPECT_EQ(velmora::net::HttpClient().get(server.url() + "health").status, 200);
    server.stop();
}

// Every answer, the refusals included, tells the browser not to sniff its
// type and not to show it in another site's frame.
TEST(DashboardServer, EveryAnswerForbidsSniffingAndFraming) {
    TempDir tmp;
    DashboardServer server({.bot_id = "bot-1", .symbols = {"OGDC"}, .port = 0, .log_dir = tmp.path()});
    server.start();
    const int port = server.port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
    std::vector<std::pair<std::string, std::string>> heads;  // (what, the answer's head)
    const std::vector<std::string> requests = {
        "GET / HTTP/1.1\r\n" + host,
        "GET /api/state HTTP/1.1\r\n" + host,
        "HEAD /health HTTP/1.1\r\n" + host,
        "GET /nowhere HTTP/1.1\r\n" + host,
        "POST /api/state HTTP/1.1\r\n" + host,
        "GET / HTTP/1.1\r\nHost: evil.invalid\r\nConnection: close\r\n",
        "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: xchunked\r\n",
    };
    for (const std::string& request : requests) {
        const std::string answer = raw_exchange(port, request + "\r\n");
        heads.emplace_back(request.substr(0, request.find('\r')), answer.substr(0, answer.find("\r\n\r\n")));
    }
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    heads.emplace_back("a page's WebSocket", Page(port, own).head());
    heads.emplace_back("a WebSocket of another site", Page(port, "http://evil.invalid").head());
    for (const auto& [what, head] : heads) {
        SCOPED_TRACE(what + "\n" + head);
        EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff"), std::string::npos);
        EXPECT_NE(head.find("\r\nX-Frame-Options: DENY"), std::string::npos);
        // One policy, which keeps every other site from framing the answer.
        const auto policy = head.find("\r\nContent-Security-Policy: ");
        ASSERT_NE(policy, std::string::npos);
        EXPECT_EQ(head.find("Content-Security-Policy", policy + 3), std::string::npos);
        const std::string line = head.substr(policy + 2, head.find("\r\n", policy + 2) - policy - 2);
        EXPECT_NE(line.find("frame-ancestors 'none'"), std::string::npos);
    }
    EXPECT_NE(heads[0].second.find("default-src 'none'"), std::string::npos) << "the page keeps its own policy";
    server.stop();
}

// Any local program can hold connections open until the server has no
// descriptor left. The server says so once, goes on trying and serves again
// once descriptors are there; it must not stop accepting for good.
TEST(DashboardServer, ServesAgainAfterRunningOutOfDescriptors) {
    TempDir tmp;
    velmora::core::log::LogCapture logs;
    DashboardServer server({.bot_id = "bot-1", .symbols = {"OGDC"}, .port = 0, .log_level = "debug",
                            .log_dir = tmp.path()});
    server.start();
    const auto failures = [&logs] {
        const auto records = logs.records();
        return std::count_if(records.begin(), records.end(), [](const velmora::core::log::Record& r) {
            return r.logger == "velmora.dashboard.server" && r.message.find("accept") != std::string::npos &&
                   r.message.find("again after") == std::string::npos;
        });
    };

    const sockaddr_in address = loopback(server.port());
    constexpr int kIdle = 100;
    std::vector<int> clients;
    for (int i = 0; i <= kIdle; ++i) {
        clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_GE(clients.back(), 0);
    }
    // 100 idle connections, each holding one of the server's descriptors.
    const int before = open_sockets();
    for (int i = 0; i < kIdle; ++i) {
        ASSERT_EQ(::connect(clients[i], reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ASSERT_TRUE(eventually([&] { return open_sockets() >= before + kIdle; }));
    {
        // With none left the next connection cannot be accepted: a storm of
        // failed accepts, here the first one and two retries. (The limit
        // comes back before anything else runs: the test build's sanitizers
        // need descriptors of their own.)
        const NoDescriptorLeft limit;
        ASSERT_EQ(::connect(clients.back(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_TRUE(eventually([&] { return failures() >= 3; })) << "the server never ran out of descriptors";
    }
    for (const int fd : clients) ::close(fd);
    const velmora::net::HttpClient http({.timeout = std::chrono::milliseconds(1000)});
    EXPECT_TRUE(eventually([&] {
        try {
            return http.get(server.url() + "health").status == 200;
        } catch (const velmora::net::HttpError&) {
            return false;
        }
    })) << "the server no longer accepts connections";

    // Logged once for the whole storm at the server's usual level, and once
    // more when it accepts again.
    std::vector<std::string> shown;
    for (const auto& r : logs.records()) {
        if (r.logger == "velmora.dashboard.server" && r.level >= spdlog::level::warn) shown.push_back(r.message);
    }
    ASSERT_EQ(shown.size(), 2u) << ::testing::PrintToString(shown);
    EXPECT_NE(shown[0].find("cannot accept connections: Too many open files"), std::string::npos) << shown[0];
    EXPECT_NE(shown[1].find("accepts connections again after"), std::string::npos) << shown[1];
    server.stop();
}

TEST(DashboardHandle, StartEnsureRunningAndOwnership) {
    TempDir tmp;
    DashboardHandle handle({.bot_id = "bot-1", .symbols = {"OGDC"}, .host = "127.0.0.1", .port = 0,
                            .log_dir = tmp.path()});
    int opened = 0;
    handle._set_browser_opener([&](const std::string& url) {
        EXPECT_EQ(url, handle.url());
        ++opened;
    });
    EXPECT_FALSE(handle.owned_by_trader());
    handle.close();  // never started: still fine

    handle.start(false);
    EXPECT_TRUE(handle.is_running());
    EXPECT_EQ(opened, 0);
    handle.start(true);  // serving: only the choice is recorded
    EXPECT_EQ(opened, 0);
    EXPECT_TRUE(handle._auto_open());

    // Un-owned: a restart never opens the browser and clears the choice.
    handle.close();
    handle.ensure_running();
    EXPECT_EQ(opened, 0);
    EXPECT_FALSE(handle._auto_open());

    // Owned after a start that asked for the browser: it opens again.
    handle.mark_owned(true);
    handle.close();
    handle.start(true);
    EXPECT_EQ(opened, 1);
    handle.close();
    handle.ensure_running();
    EXPECT_EQ(opened, 2);

    // An opener that fails does not stop the start.
    handle._set_browser_opener([](const std::string&) { throw std::runtime_error("no display"); });
    handle.close();
    EXPECT_NO_THROW(handle.start(true));
    EXPECT_TRUE(handle.is_running());
    handle.close();
}

struct FakeTrader : velmora::dashboard::DashboardOwner {
    std::shared_ptr<DashboardHandle> handle;
    std::string dashboard_bot_id() const override { return "bot-9"; }
    std::vector<std::string> dashboard_symbols() const override { return {"HBL"}; }
    void set_dashboard_handle(std::shared_ptr<DashboardHandle> h) override { handle = std::move(h); }
};

TEST(DashboardHandle, StartDashboardStoresAnUnownedHandleOnTheTrader) {
    FakeTrader trader;
    auto first = velmora::dashboard::start_dashboard(trader, {.port = 0, .auto_open = false});
    EXPECT_EQ(trader.handle, first);
    EXPECT_TRUE(first->is_running());
    EXPECT_FALSE(first->owned_by_trader());
    EXPECT_EQ(first->server().state()["bot"]["id"], "bot-9");
    auto second = velmora::dashboard::start_dashboard(trader, {.port = 0, .auto_open = false});
    EXPECT_EQ(trader.handle, second);
    EXPECT_TRUE(first->is_running());  // the earlier one is left as it was
    first->close();
    second->close();
}

}  // namespace
