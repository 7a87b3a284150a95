/*
 * Serialises each record to one JSON line and appends it to a file per stream, forwarding system
 * and trade records to the optional backend hook. write takes the mutex and then either buffers
 * the line in held_, while a Hold is active for that stream, or passes it to append. append opens
 * the stream's file on first use, caches the descriptor in fds_, and writes the text. Hold objects
 * count nested holds per stream in holds_ and flush the buffer when the count reaches zero.
 * Failures in serialisation, opening, writing or the hook become warnings instead of exceptions.
 */
#include "velmora/utils/paper_trading_logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "velmora/core/errors.hpp"
#include "velmora/core/fs.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/text.hpp"

namespace velmora::utils {
namespace {

auto& logger() {
    // The named logger is looked up once and reused by every warning here.
    static auto log = core::log::get("velmora.utils.logger");
    return log;
}

// Held lines of a stream are written once they reach this size.
constexpr std::size_t kHeldLimit = std::size_t{1} << 20;

}  // namespace

// The dir_ initialiser reads bot_id_ after it has been moved in, which works because bot_id_ is
// declared before dir_.
PaperTradingLogger::PaperTradingLogger(std::string bot_id, const std::filesystem::path& log_root,
                                       BackendHook backend_hook)
    : bot_id_(std::move(bot_id)),
      dir_(log_root / core::fs::safe_component(bot_id_, core::text::kBotId)),
      hook_(std::move(backend_hook)) {}

PaperTradingLogger::~PaperTradingLogger() {
    // Only descriptors are closed. Nothing in held_ is written here, and Hold keeps a reference to
    // this logger, so every Hold must end before the logger does.
    for (const auto& [stream, fd] : fds_) ::close(fd);
}

void PaperTradingLogger::write(const char* stream, const core::Json& record) {
    // The lock also covers serialisation, so lines from several threads land whole and in lock
    // order.
    std::scoped_lock lock(mutex_);
    std::string line;
    try {
        line = core::to_json_text(record);
        line += '\n';
    } catch (const std::exception& e) {
        // A record that fails to serialise is dropped before any file or buffer is touched.
        logger()->warn("[{}] {} stream not written: {}", bot_id_, stream, core::text::error_text(e));
        return;
    }
    // holds_ uses the transparent std::less<>, so this lookup by string_view needs no std::string
    // per line.
    if (const auto held = holds_.find(std::string_view(stream)); held != holds_.end()) {
        // operator[] creates an empty buffer for the first held line, keyed by the same string as
        // the holds_ entry.
        std::string& pending = held_[held->first];
        pending += line;
        // Lines accumulate until the buffer reaches 1048576 bytes. They then go out in one append,
        // and the hold carries on with an empty buffer.
        if (pending.size() >= kHeldLimit) {
            append(held->first, pending);
            pending.clear();
        }
        return;
    }
    append(stream, line);
}

void PaperTradingLogger::append(const std::string& stream, const std::string& text) {
    try {
        auto it = fds_.find(stream);
        // Files are opened lazily, and only once per stream while writes succeed.
        if (it == fds_.end()) {
            // The directory is created whenever a file is opened, not per line, so a removed
            // directory is recreated on the next reopen.
            std::filesystem::create_directories(dir_);
            const std::filesystem::path path = dir_ / (stream + ".jsonl");
            // The file is created with mode 0644 (subject to the umask). O_CLOEXEC keeps the
            // descriptor out of child processes.
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) throw core::OSError("cannot append to " + path.string() + ": " + std::strerror(errno));
            it = fds_.emplace(stream, fd).first;
        }
        // One write per line (or per held run of lines) on an O_APPEND
        // descriptor: a line is never torn by another writer, and a short
        // write goes on where it stopped.
        if (const int err = core::fs::write_all(it->second, text); err != 0) {
            ::close(it->second);
            // Dropping the cached entry makes the next line reopen the file.
            fds_.erase(it);
            throw core::OSError("cannot append to " + stream + " stream: " + std::strerror(err));
        }
    } catch (const std::exception& e) {
        // Catches both the OSError thrown above and filesystem errors from create_directories,
        // turning either into a warning.
        logger()->warn("[{}] {} stream not written: {}", bot_id_, stream, core::text::error_text(e));
    }
}

PaperTradingLogger::Hold::Hold(PaperTradingLogger& logger, std::string stream)
    : logger_(logger), stream_(std::move(stream)) {
    std::scoped_lock lock(logger_.mutex_);
    // The first hold of a stream creates its count at zero before the increment, so the count
    // equals the number of live holds.
    ++logger_.holds_[stream_];
}

PaperTradingLogger::Hold::~Hold() {
    std::scoped_lock lock(logger_.mutex_);
    const auto it = logger_.holds_.find(stream_);
    // Only the last hold of a stream flushes. A missing entry leaves nothing to do.
    if (it == logger_.holds_.end() || --it->second > 0) return;
    logger_.holds_.erase(it);
    const auto pending = logger_.held_.find(stream_);
    if (pending == logger_.held_.end()) return;
    // The text is moved out and its entry erased before appending, so the stream is no longer held
    // when its lines are written.
    const std::string text = std::move(pending->second);
    logger_.held_.erase(pending);
    // The mutex is still held here, which append requires.
    if (!text.empty()) logger_.append(stream_, text);
}

void PaperTradingLogger::forward(const std::string& level, const std::string& message, const core::Json& context,
                                 const std::string& stream) {
    // Without a hook, forwarding does nothing at all.
    if (!hook_) return;
    try {
        hook_(level, message, context, stream);
    } catch (const std::exception& e) {
        logger()->warn("[{}] backend log hook failed: {}", bot_id_, core::text::error_text(e));
    }
}

void PaperTradingLogger::log_system(const std::string& event, const std::string& message, const std::string& level,
                                    std::optional<core::Json> context) {
    // The backend's copy of the context (the event added) is made only when
    // there is a backend: a live cycle logs an event per symbol.
    core::Json forwarded;
    if (hook_) {
        // A missing or non-object context becomes an empty object so "event" can be added. The
        // file record keeps the original context.
        forwarded = context && context->is_object() ? *context : core::Json::object();
        forwarded["event"] = event;
    }
    core::Json record = core::Json::object();
    record["timestamp"] = core::clock().now().iso();
    record["event"] = event;
    record["message"] = message;
    record["level"] = level;
    // The context is moved only after the backend copy was made. A missing context is written as
    // JSON null.
    record["context"] = context ? std::move(*context) : core::Json(nullptr);
    write("system", record);
    // The hook runs after the line is written and without the logger's mutex held.
    if (hook_) forward(level, message, forwarded, "system");
}

void PaperTradingLogger::log_trade(const TradeLogLine& t) {
    core::Json record = core::Json::object();
    record["timestamp"] = t.timestamp.iso();
    record["symbol"] = t.symbol;
    record["side"] = t.side;
    record["quantity"] = t.quantity;
    record["price"] = t.price;
    record["cost"] = t.cost;
    record["commission"] = t.commission;
    record["cash_before"] = t.cash_before;
    record["cash_after"] = t.cash_after;
    record["position_before"] = t.position_before;
    record["position_after"] = t.position_after;
    record["realized_pnl"] = t.realized_pnl;
    record["equity_after"] = t.equity_after;
    record["unrealized_after"] = t.unrealized_after;
    record["slippage_value"] = t.slippage_value;
    write("trades", record);
    // The message is the side, a space and the symbol, and the whole trade record is passed as
    // context.
    forward("info", t.side + " " + t.symbol, record, "trades");
}

void PaperTradingLogger::log_price_update(const core::DateTime& timestamp, const std::string& symbol,
                                          std::optional<double> old_price, double new_price, double position_qty,
                                          double unrealized_pnl, double equity) {
    core::Json record = core::Json::object();
    record["timestamp"] = timestamp.iso();
    record["symbol"] = symbol;
    // A missing old price is stored as a default-constructed core::Json, the null the header
    // describes.
    record["old_price"] = old_price ? core::Json(*old_price) : core::Json();
    record["new_price"] = new_price;
    record["position_qty"] = position_qty;
    record["unrealized_pnl"] = unrealized_pnl;
    record["equity"] = equity;
    // Price and portfolio records go only to their files, never to the hook.
    write("prices", record);
}

void PaperTradingLogger::log_portfolio_snapshot(const core::DateTime& timestamp, double cash, double positions_value,
                                                double equity, double realized_pnl, double unrealized_pnl) {
    core::Json record = core::Json::object();
    record["timestamp"] = timestamp.iso();
    record["cash"] = cash;
    record["positions_value"] = positions_value;
    record["equity"] = equity;
    record["realized_pnl"] = realized_pnl;
    record["unrealized_pnl"] = unrealized_pnl;
    write("portfolio", record);
}

}  // namespace velmora::utils
