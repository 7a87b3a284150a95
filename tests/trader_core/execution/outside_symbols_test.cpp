// Symbols that come from outside a paper bot (the backend's executions, the
// account file, the deferred-signal store, an order) reach console lines,
// files and requests. One that holds control or format characters is refused
// where it comes in, with a warning that shows it escaped; the rest of the
// account goes on as it was.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/sandbox_backend.hpp"
#include "tests/support/sandbox_server.hpp"
#include "tests/trader_core/execution/marketloop_support.hpp"
#include "velmora/client.hpp"
#include "velmora/core/fs.hpp"
#include "velmora/core/sqlite.hpp"
#include "velmora/trader_core/execution/pendbox.hpp"
#include "velmora/utils/logger.hpp"

namespace velmora::testing {
namespace {

using core::DateTime;
using core::Json;
using trader_core::execution::Pendbox;

// A symbol that clears the terminal and begins a line of its own choosing
// (in capitals: upper-casing leaves it as it is).
const std::string kHostile = "OGDC\x1b[2J\n2026-12-14 09:00:00 [INFO] FORGED X 5 @ 10.00";
const std::string kRefused =
    "symbol 'OGDC\\x1b[2J\\n2026-12-14 09:00:00 [INFO] FORGED X 5 @ 10.00' holds control or format characters";
constexpr const char* kForged = "2026-12-14 09:00:00";

/// Standard output and standard error read at their descriptors, with
/// log_line writing to standard output as in a user's program; given back
/// by finish(), or on destruction when an assertion ends the test early.
class ConsoleCapture {
public:
    ConsoleCapture() : previous_(velmora::utils::set_line_sink({})) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
    }
    ~ConsoleCapture() {
        if (done_) return;
        // Ended early: what was captured, the failure's own message among
        // it, still reaches the console.
        const auto [out, err] = finish();
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fwrite(err.data(), 1, err.size(), stderr);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::pair<std::string, std::string> finish() {
        done_ = true;
        std::pair<std::string, std::string> out{::testing::internal::GetCapturedStdout(),
                                                ::testing::internal::GetCapturedStderr()};
        velmora::utils::set_line_sink(previous_);
        return out;
    }

private:
    velmora::utils::LineSink previous_;
    bool done_ = false;
};

class OutsideSymbolTest : public EngineFixture {
protected:
    SandboxServer server{{.tick_interval = std::chrono::milliseconds(0)}};
    SandboxBackend backend{server};
};

// The hostile symbol takes every way in, with standard output and standard
// error read at their descriptors (log_line writes to standard output, as in
// a user's program): no line is forged, no escape reaches the terminal, and
// each refusal is one line that shows the symbol escaped.
TEST_F(OutsideSymbolTest, IsRefusedWhereItComesInAndNeverForgesALine) {
    const std::string account = "user_data/accounts/default-bot1.json";
    ConsoleCapture console;

    // The backend's executions: the hostile one is skipped and counts as
    // seen, the other is booked; the save writes the account file.
    double cash = 0.0;
    {
        auto e = make_engine();
        e->_backend_client = std::make_shared<client::Velmora>(client::VelmoraOptions{
            .bot_id = "bot1", .api_token = "sandbox-token", .backend_url = server.http_url()});
        backend.add_execution("bot1", Json{{"symbol", kHostile}, {"side", "BUY"}, {"quantity", 5}, {"price", 10.0},
                                           {"executed_at", "2024-01-15T05:00:01+00:00"}});
        backend.add_execution("bot1", Json{{"symbol", "HBL"}, {"side", "BUY"}, {"quantity", 7}, {"price", 20.0},
                                           {"executed_at", "2024-01-15T05:00:02+00:00"}});
        for (int pass = 0; pass < 2; ++pass)
            core::aio::run([&]() -> core::aio::Awaitable<void> {
                core::aio::Awaitable<void> sync = e->_sync_positions_with_backend();
                co_await std::move(sync);
            });
        const auto summary = e->portfolio->get_summary();
        e->_save_account_state(summary, summary.equity);
        cash = summary.cash;
        EXPECT_EQ(e->portfolio->trade_count(), 1u);
    }

    // The account file holds it too, written in by hand beside HBL: the
    // restart leaves it out and restores the rest.
    Json data = core::parse_json(core::fs::read_file(account));
    data["positions"][kHostile] = Json{{"qty", 5}, {"avg_cost", 10.0}};
    core::fs::write_file_atomic(account, core::to_json_text(data, {.indent = 2}));
    auto e = make_engine();
    EXPECT_DOUBLE_EQ(e->portfolio->cash(), cash);
    EXPECT_EQ(e->portfolio->get_summary().positions.size(), 1u);
    EXPECT_DOUBLE_EQ(e->portfolio->position_qty("HBL"), 7.0);

    // The deferred-signal store: refused when it is enqueued, left out when
    // another writer stored it in the file; the other signal is filled.
    Pendbox box({.db_path = dir.path() / "signals.db", .bot_id = "bot1"});
    e->pendbox = std::shared_ptr<Pendbox>(&box, [](Pendbox*) {});
    const DateTime at = DateTime::parse_iso("2024-01-15T04:00:00+00:00");
    SignalSnapshot held{.symbol = kHostile, .side = "BUY", .strategy_signal = "BUY", .bias = "BUY",
                        .generated_at = at, .signal_price = 10.0, .vwap = 10.0, .target_qty = 5};
    e->_save_signal_to_queue(held);
    EXPECT_FALSE(held.signal_id);
    box.enqueue_signal("HBL", "BUY", "BUY", "BUY", at, 20.0, 20.0, 3);
    const DateTime later = at + std::chrono::hours(1);
    {
        core::sqlite::Connection other(box.db_path());
        other.execute(
            "INSERT INTO pendbox (signal_id, bot_id, user_id, symbol, side, strategy_signal, bias, generated_at, "
            "signal_price, vwap, target_qty, status, created_at) "
            "VALUES (?, 'bot1', 'default', ?, 'BUY', 'BUY', 'BUY', ?, 10.0, 10.0, 5, 'queued', ?)",
            "bot1_" + kHostile + "_" + later.iso(), kHostile, later.iso(), later.iso());
    }
    e->_load_queued_signals_from_storage();
    EXPECT_EQ(e->_queued_signals.size(), 1u);
    e->_last_seen_price["HBL"] = 20.0;
    e->_process_queued_signals(core::clock().now());
    EXPECT_DOUBLE_EQ(e->portfolio->position_qty("HBL"), 10.0);
    EXPECT_EQ(box.count_queued(), 1);  // the other writer's row stays as it is

    // An order, and a run that lists it.
    const Json refused = e->execute_order(kHostile, "BUY", 5, std::nullopt, 10.0);
    EXPECT_FALSE(refused.at("success").get<bool>());
    EXPECT_EQ(refused.value("error", std::string()), kRefused);
    EXPECT_THROW(make_engine({.bot_id = "bot2"}, {"HBL", kHostile}), core::ValueError);
    EXPECT_DOUBLE_EQ(e->portfolio->position_qty("HBL"), 10.0);

    const auto [out, err] = console.finish();
    for (const auto& [name, text] : {std::pair<const char*, const std::string&>{"stdout", out}, {"stderr", err}}) {
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << name;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            EXPECT_FALSE(line.starts_with(kForged)) << name << ": " << line;
    }
    for (const std::string& line : std::vector<std::string>{
             "Skipping backend execution: " + kRefused,
             "[WARN] Paper account file " + account + ": position left out: " + kRefused,
             "Updated position: HBL x 7 @ 20.00",
             "⚠️ Failed to save signal to persistent storage: " + kRefused,
             "[Pendbox] Left out stored signal 'bot1_OGDC\\x1b[2J\\n2026-12-14 09:00:00 [INFO] FORGED X 5 @ "
             "10.00_2024-01-15T05:00:00+00:00': its id holds control or format characters",
             "[HBL] Queued BUY signal executed successfully.",
         })
        EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\nin:\n" << out;
}

}  // namespace
}  // namespace velmora::testing
