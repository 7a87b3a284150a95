#pragma once
// PaperTradingLogger: the live engine's structured record of a paper run. Each
// kind of record is one JSON line in its own stream file under
// <log_root>/<bot_id>/:
//   system.jsonl     {"timestamp", "event", "message", "level", "context"}
//   trades.jsonl     {"timestamp", "symbol", "side", "quantity", "price", "cost",
//                     "commission", "cash_before", "cash_after", "position_before",
//                     "position_after", "realized_pnl", "equity_after",
//                     "unrealized_after", "slippage_value"}
//   prices.jsonl     {"timestamp", "symbol", "old_price", "new_price",
//                     "position_qty", "unrealized_pnl", "equity"}
//   portfolio.jsonl  {"timestamp", "cash", "positions_value", "equity",
//                     "realized_pnl", "unrealized_pnl"}
// System events and trades are also handed to the backend hook, when one is
// given, as hook(level, message, context, stream) with stream "system" or
// "trades". A failing hook or an unwritable file is logged at warning level
// (logger "velmora.utils.logger") and never reaches the caller: the record of
// a run must not stop the run. Safe to call from several threads.
//
// A stream can be held (Hold): its lines are kept in memory, in order, and
// appended in one write when the hold ends (or when they pass 1 MiB). The
// live engine holds "system" over a cycle's pass, which logs an event per
// symbol: one write a cycle instead of one per symbol. A crash during a hold
// loses the held lines.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "velmora/core/datetime.hpp"
#include "velmora/core/json.hpp"

namespace velmora::utils {

struct TradeLogLine {
    core::DateTime timestamp;
    std::string symbol;
    std::string side;
    double quantity = 0.0;
    double price = 0.0;
    double cost = 0.0;
    double commission = 0.0;
    double cash_before = 0.0;
    double cash_after = 0.0;
    double position_before = 0.0;
    double position_after = 0.0;
    double realized_pnl = 0.0;
    double equity_after = 0.0;
    double unrealized_after = 0.0;
    double slippage_value = 0.0;
};

class PaperTradingLogger {
public:
    using BackendHook =
        std::function<void(const std::string& level, const std::string& message, const core::Json& context,
                           const std::string& stream)>;

    /// The bot id must be one path component (core::ValueError).
    PaperTradingLogger(std::string bot_id, const std::filesystem::path& log_root, BackendHook backend_hook = {});
    ~PaperTradingLogger();
    PaperTradingLogger(const PaperTradingLogger&) = delete;
    PaperTradingLogger& operator=(const PaperTradingLogger&) = delete;

    void log_system(const std::string& event, const std::string& message, const std::string& level = "info",
                    std::optional<core::Json> context = std::nullopt);
    void log_trade(const TradeLogLine& trade);
    /// One price line; `old_price` is null for a symbol seen for the first time.
    void log_price_update(const core::DateTime& timestamp, const std::string& symbol, std::optional<double> old_price,
                          double new_price, double position_qty, double unrealized_pnl, double equity);
    void log_portfolio_snapshot(const core::DateTime& timestamp, double cash, double positions_value, double equity,
                                double realized_pnl, double unrealized_pnl);

    const std::filesystem::path& stream_dir() const { return dir_; }

    /// Holds the lines of one stream while it lives (see above); holds of
    /// one stream nest, the last one to end writes.
    class Hold {
    public:
        Hold(PaperTradingLogger& logger, std::string stream);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        PaperTradingLogger& logger_;
        std::string stream_;
    };

private:
    void write(const char* stream, const core::Json& record);
    /// Appends `text` to the stream's file; the caller holds the mutex.
    void append(const std::string& stream, const std::string& text);
    void forward(const std::string& level, const std::string& message, const core::Json& context,
                 const std::string& stream);

    std::string bot_id_;
    std::filesystem::path dir_;
    BackendHook hook_;
    std::mutex mutex_;
    /// Open append-only descriptors per stream: a live cycle writes a system
    /// event per symbol, and opening the file for each line cost more than
    /// the rest of the cycle. A failed write closes its descriptor so that
    /// the next line opens the file again.
    std::map<std::string, int> fds_;
    /// Held streams: how many holds each has, and their lines not yet written.
    std::map<std::string, int, std::less<>> holds_;
    std::map<std::string, std::string, std::less<>> held_;
};

}  // namespace velmora::utils
