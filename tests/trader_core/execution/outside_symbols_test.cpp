// Names that come from outside a paper bot (symbols from the backend's
// executions, the account file, the portfolio store, the deferred-signal
// store and orders; the bot's, user's and account's ids from its settings)
// reach console lines, files and requests. One that is no name (control or
// format characters, too long) is refused where it comes in, with an error
// or warning that shows it escaped; the rest of the account goes on as it
// was.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/sandbox_backend.hpp"
#include "tests/support/sandbox_server.hpp"
#include "tests/trader_core/execution/marketloop_support.hpp"
#include "velmora/client.hpp"
#include "velmora/core/fs.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/sqlite.hpp"
#include "velmora/trader_core/execution/pendbox.hpp"
#include "velmora/trader_core/execution/simwallet.hpp"
#include "velmora/trader_core/utils/metrics_csv.hpp"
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
             "[Pendbox] Left out a stored signal: signal id 'bot1_OGDC\\x1b[2J\\n2026-12-14 09:00:00 [INFO] FORGED X 5 "
             "@ 10.00_2024-01-15T05:00:00+00:00' holds control or format characters",
             "[HBL] Queued BUY signal executed successfully.",
         })
        EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\nin:\n" << out;
}

// The engine's own portfolio store is a way in too: a stored position whose
// symbol is no name is left out of the restore with one warning that shows
// it escaped. It is not held, so it is neither valued nor subscribed to (the
// stream subscribes to the held positions) nor written into the account
// file; the rest of the store (cash, the other position, the trades) comes
// back, and its row stays in the file as it is.
TEST_F(OutsideSymbolTest, AStoredPositionThatIsNoNameIsLeftOutOfTheRestore) {
    const std::string store = "user_data/portfolios/bot1.db";
    const std::string account = "user_data/accounts/default-bot1.json";
    double cash = 0.0;
    {
        auto e = make_engine();
        e->portfolio->buy("HBL", 7, 20.0);
        cash = e->portfolio->cash();
        e->is_running = true;
        e->stop();
    }
    core::sqlite::Connection(store).execute(
        "INSERT INTO positions (symbol, quantity, avg_cost, last_price) VALUES (?, 5, 10.0, 10.0)", kHostile);

    core::log::LogCapture logs;
    auto e = make_engine();
    std::vector<std::string> warnings;
    for (const auto& r : logs.records())
        if (r.message.find("left out") != std::string::npos) warnings.push_back(r.message);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Portfolio store ")) << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with("bot1.db: position left out: " + kRefused)) << warnings[0];
    EXPECT_DOUBLE_EQ(e->portfolio->cash(), cash);
    const auto summary = e->portfolio->get_summary();
    ASSERT_EQ(summary.positions.size(), 1u);
    EXPECT_EQ(summary.positions[0].symbol, "HBL");
    EXPECT_EQ(e->portfolio->trade_count(), 1u);
    e->is_running = true;
    e->stop();
    EXPECT_EQ(core::parse_json(core::fs::read_file(account)).at("positions"),
              (Json{{"HBL", {{"qty", 7.0}, {"avg_cost", 20.0}}}}));
    e.reset();
    EXPECT_EQ(core::sqlite::Connection(store).scalar<std::int64_t>("SELECT COUNT(*) FROM positions WHERE symbol = ?",
                                                                   kHostile),
              1);
}

// A bot's, user's or account's id that is no name is refused where it comes
// in (the engine's settings, the trader, the account it is resolved from),
// with its text escaped and cut, before any line shows it or any file is
// made, and so are ids that make a file name longer than the disk takes; at
// the bound they are taken, and the account is kept.
TEST_F(OutsideSymbolTest, IdsThatAreNoNamesStopTheEngineBeforeAnythingIsMade) {
    ConsoleCapture console;
    std::string wide;
    for (int i = 0; i < 128; ++i) wide += "\U0001D400";  // a letter of 4 bytes
    const std::string too_long = " bytes, too long for the file system (at most 223 here): shorten the ";
    const struct {
        std::string bot, user;
        std::optional<std::string> account;
        std::string error;
    } cases[] = {
        {"bot\x1b[2J", "default", std::nullopt, "bot id 'bot\\x1b[2J' holds control or format characters"},
        {"bot1\u200b", "default", std::nullopt, "bot id 'bot1\\u200b' holds control or format characters"},
        {std::string(129, 'b'), "default", std::nullopt,
         "bot id '" + std::string(128, 'b') + "... (129 bytes in all)' is longer than 128 characters"},
        {"bot1", "\ufeffu1", std::nullopt, "user id '\\ufeffu1' holds control or format characters"},
        {"bot1", "default", "acct\x1b]0;x\x07", "account id 'acct\\x1b]0;x\\x07' holds control or format characters"},
        {std::string(128, 'b'), std::string(128, 'u'), std::nullopt,
         "file name '" + std::string(128, 'u') + "-" + std::string(128, 'b') + "-metrics.csv' is 269" + too_long +
             "user id or bot id"},
        {wide, "default", std::nullopt, "file name '" + wide + "' is 512" + too_long + "bot id"},
    };
    for (const auto& c : cases) {
        config->user_id = c.user;
        config->account_id = c.account;
        try {
            make_engine({.bot_id = c.bot});
            ADD_FAILURE() << c.error;
        } catch (const core::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    EXPECT_FALSE(std::filesystem::exists("user_data"));
    EXPECT_FALSE(std::filesystem::exists("logs"));
    // The longest ids the engine's files take: the positions CSV file
    // "<user>-<bot>-metrics_positions.csv" has 223 bytes.
    config->user_id = std::string(72, 'u');
    config->account_id = std::string(128, 'a');
    auto e = make_engine({.bot_id = std::string(128, 'b')});
    EXPECT_EQ(e->csv_writer->positions_path().filename().string().size(), 223u);
    e->portfolio->buy("HBL", 7, 20.0);
    const auto summary = e->portfolio->get_summary();
    e->_save_account_state(summary, summary.equity);
    ASSERT_TRUE(e->account_manager->load_account());
    EXPECT_EQ(e->account_manager->load_account()->positions.size(), 1u);
    const auto [out, err] = console.finish();
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace velmora::testing
