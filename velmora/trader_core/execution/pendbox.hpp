#pragma once
// The queue of deferred signals: signals a bot generates while the exchange
// is closed, kept in an SQLite file so that they can be executed when it
// opens, also after the process has restarted.
//
//   Pendbox box({.bot_id = "b1", .user_id = "u1"});   // user_data/signals/u1_b1_signals.db
//   std::string id = box.enqueue_signal("OGDC", "BUY", "BUY", "BUY", generated_at, 95.5, 95.1, 100);
//   for (const QueuedSignal& s : box.get_queued_signals()) { ...; box.mark_executed(s.signal_id); }
//
// A signal's id is "<bot_id>_<symbol>_<ISO text of generated_at>". A row
// starts "queued" and becomes "executed" or "failed"; enqueuing the same id
// again refreshes a queued row but never brings an executed or failed one back
// to "queued" (it would be traded twice). Every operation touches only the
// rows of this instance's bot and user.
//
// Times are stored as the caller gives them (with their own offset, or none);
// ordering and ageing compare the instants, not the texts, so signals stamped
// in different offsets still come oldest first and age correctly.
//
// Every operation opens its own connection (busy time-out 5 s) under the
// instance's mutex and writes in one immediate transaction, whose write lock
// is asked for again while other writers keep winning it (up to 30 s in
// all); a failure rolls
// back and propagates (core::RuntimeError for an open failure, SQLite::Exception
// for a statement). Lines go through utils::log_line with the prefix
// "[Pendbox] ", after the database work. Instances on one file, in one process
// or several, are serialised only by SQLite's file locking.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/datetime.hpp"
#include "velmora/core/json.hpp"

namespace velmora::core::sqlite {
class DatabaseFile;
class Connection;
}  // namespace velmora::core::sqlite

namespace velmora::trader_core::execution {

/// One stored signal, as get_queued_signals gives it.
struct QueuedSignal {
    std::string signal_id;
    std::string symbol;
    std::optional<std::string> side;
    std::string strategy_signal;
    std::string bias;
    /// With the offset it was stored with (naive when it had none).
    core::DateTime generated_at;
    double signal_price = 0.0;
    double vwap = 0.0;
    std::int64_t target_qty = 0;
    std::string note;
    double delta_pct = 0.0;
    std::optional<std::string> batch_label;
    std::string status;
    std::optional<core::DateTime> executed_at;

    /// The fourteen keys in field order; times as ISO text.
    core::Json to_dict() const;
};

struct PendboxOptions {
    /// The database file; none: user_data/signals/<user_id>_<bot_id>_signals.db
    /// under the working folder, whose folder is then created.
    std::optional<std::filesystem::path> db_path;
    std::string bot_id = "default";
    std::string user_id = "default";
};

class Pendbox {
public:
    /// Creates the table and its indexes when missing. Both ids must be
    /// names (core::text::name_fault: no control or format characters, at
    /// most 128 characters) and, without a db_path, where they name the file,
    /// single file-name components that together fit one file name
    /// (core::fs::check_file_name): ValueError before anything is created. A
    /// given path is used as it is (made absolute now) and its folder is not
    /// created.
    explicit Pendbox(PendboxOptions options = {});
    ~Pendbox();

    const std::string& bot_id() const { return bot_id_; }
    const std::string& user_id() const { return user_id_; }
    /// The absolute path of the database file.
    const std::filesystem::path& db_path() const;

    /// Stores a signal as "queued" and returns its id. Logs
    /// "[Pendbox] Queued signal: <symbol> <side or None> @ <price .2f> (ID: <id>)".
    /// An id that is already executed or failed is left as it is (logged as
    /// kept) and its id returned. A symbol or side that is no name
    /// (core::text::name_fault) is refused with core::ValueError before
    /// anything is stored, so every signal stored here is listed again.
    std::string enqueue_signal(const std::string& symbol, const std::optional<std::string>& side,
                               const std::string& strategy_signal, const std::string& bias,
                               const core::DateTime& generated_at, double signal_price, double vwap,
                               std::int64_t target_qty, const std::string& note = "", double delta_pct = 0.0,
                               const std::optional<std::string>& batch_label = std::nullopt);

    /// The rows with `status`, oldest generated_at first. A row whose id,
    /// symbol or side is no name (written by another writer of the file) is
    /// left out, with the line "[Pendbox] Left out stored signal <id>: <fault>"
    /// ("[Pendbox] Left out a stored signal: <fault>" when the id is at
    /// fault), the fault showing the name escaped and cut; it stays in the
    /// file as it is.
    std::vector<QueuedSignal> get_queued_signals(const std::string& status = "queued");

    /// Sets "executed" and executed_at (default now, UTC); logs
    /// "[Pendbox] Marked signal <id> as executed", also when no row matched.
    void mark_executed(const std::string& signal_id, std::optional<core::DateTime> executed_at = std::nullopt);

    /// Sets "failed" and appends " | Failed: <reason>" to the note (a missing
    /// note counts as empty); logs "[Pendbox] Marked signal <id> as failed: <reason>".
    void mark_failed(const std::string& signal_id, const std::string& reason = "");

    void remove_signal(const std::string& signal_id);

    /// Removes executed and failed rows whose later of executed_at and
    /// created_at is more than `days` days ago; returns how many. Logs
    /// "[Pendbox] Cleared <n> old signal(s) older than <days> days" when n > 0.
    /// ValueError when `days` reaches beyond the calendar (over 700,000).
    std::int64_t clear_old_signals(std::int64_t days = 7);

    std::int64_t count_queued();

private:
    void _init_queue_table();
    core::sqlite::Connection open() const;

    std::string bot_id_;
    std::string user_id_;
    std::unique_ptr<core::sqlite::DatabaseFile> file_;
    std::mutex _lock;
};

}  // namespace velmora::trader_core::execution
