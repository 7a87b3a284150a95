/*
 * Keeps a bot's deferred trading signals in one SQLite table, limited to one bot id and user id,
 * so they outlast a restart until they are executed or failed. The constructor checks both ids,
 * picks or builds the file path, and creates the table and its indexes. Each later operation takes
 * the instance mutex, opens a fresh connection through the DatabaseFile and runs its statement,
 * with every write inside an immediate transaction. Rows go from queued to executed or failed
 * through enqueue_signal, mark_executed and mark_failed. get_queued_signals reads them back and
 * skips rows whose names fail the name check. Log lines are written only after the lock block has
 * ended.
 */
#include "velmora/trader_core/execution/pendbox.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/fs.hpp"
#include "velmora/core/sqlite.hpp"
#include "velmora/core/text.hpp"
#include "velmora/utils/logger.hpp"

namespace velmora::trader_core::execution {
namespace {

namespace sql = core::sqlite;
namespace stdfs = std::filesystem;
using core::DateTime;
using core::Json;

constexpr std::int64_t kMaxDays = 700'000;  // about 1,900 years: the cut-off stays a calendar date

// Reads column i as text and maps SQL NULL to no value; an empty string stays a present, empty
// value.
std::optional<std::string> opt_text(const SQLite::Statement& row, int i) {
    const SQLite::Column c = row.getColumn(i);
    return c.isNull() ? std::nullopt : std::optional<std::string>(c.getString());
}

// Each id is checked as a single path component before they are joined, and then the joined name
// is checked as a whole, so two ids that each pass can still be refused together. The folder is
// relative to the working folder. create_directories reports through the error code, which becomes
// OSError, and passes when the folder already exists.
stdfs::path default_path(const std::string& bot_id, const std::string& user_id) {
    core::fs::safe_component(user_id, core::text::kUserId);
    core::fs::safe_component(bot_id, core::text::kBotId);
    const std::string name = user_id + "_" + bot_id + "_signals.db";
    core::fs::check_file_name(name, "user id or bot id");
    const stdfs::path folder = stdfs::path("user_data") / "signals";
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    if (ec) throw core::OSError(fmt::format("cannot create folder {}: {}", folder.string(), ec.message()));
    return folder / name;
}

// Another writer of the file may have stored what this one refuses: a row
// whose id, symbol or side is no name (core::text::name_fault) is left out,
// and this is the line that says so, showing it escaped; none for a row that
// is fine.
std::optional<std::string> left_out_line(const QueuedSignal& s) {
    using namespace core::text;
    // A faulty id is reported in a line that does not show the id. The side is checked only when
    // the symbol passes and a side is present, so at most one fault is reported for each row.
    if (auto fault = name_fault(kSignalId, s.signal_id)) return "[Pendbox] Left out a stored signal: " + *fault;
    std::optional<std::string> fault = name_fault(kSymbol, s.symbol);
    if (!fault && s.side) fault = name_fault(kSide, *s.side);
    if (!fault) return std::nullopt;
    return fmt::format("[Pendbox] Left out stored signal {}: {}", s.signal_id, *fault);
}

}  // namespace

// Absent optional fields become JSON null, and both times are written with iso().
Json QueuedSignal::to_dict() const {
    Json out = Json::object();
    out["signal_id"] = signal_id;
    out["symbol"] = symbol;
    out["side"] = side ? Json(*side) : Json(nullptr);
    out["strategy_signal"] = strategy_signal;
    out["bias"] = bias;
    out["generated_at"] = generated_at.iso();
    out["signal_price"] = signal_price;
    out["vwap"] = vwap;
    out["target_qty"] = target_qty;
    out["note"] = note;
    out["delta_pct"] = delta_pct;
    out["batch_label"] = batch_label ? Json(*batch_label) : Json(nullptr);
    out["status"] = status;
    out["executed_at"] = executed_at ? Json(executed_at->iso()) : Json(nullptr);
    return out;
}

// The ids are checked before default_path runs, so a bad id never creates the signals folder; the
// table is set up last, once file_ exists.
Pendbox::Pendbox(PendboxOptions options) : bot_id_(std::move(options.bot_id)), user_id_(std::move(options.user_id)) {
    // Both ids are in every row, and the bot id in every signal id and line:
    // one that is no name is refused before anything is created.
    core::text::check_name(core::text::kUserId, user_id_);
    core::text::check_name(core::text::kBotId, bot_id_);
    // A given path bypasses default_path, so the file-name checks and the folder creation do not
    // apply to it.
    const stdfs::path path = options.db_path ? *options.db_path : default_path(bot_id_, user_id_);
    file_ = std::make_unique<sql::DatabaseFile>(path,
                                                sql::OpenOptions{.create_file = true, .create_folder = false});
    _init_queue_table();
}

Pendbox::~Pendbox() = default;

const stdfs::path& Pendbox::db_path() const { return file_->file(); }

// Every call returns a new connection, and callers keep it for a single operation only.
sql::Connection Pendbox::open() const {
    return file_->open();
}

// Table and indexes use IF NOT EXISTS inside one immediate transaction, so reopening an existing
// file leaves its rows as they are.
void Pendbox::_init_queue_table() {
    sql::Connection c = file_->open();
    c.immediate([&] {
        c.exec(
            "CREATE TABLE IF NOT EXISTS pendbox ("
            " signal_id TEXT PRIMARY KEY,"
            " bot_id TEXT NOT NULL,"
            " user_id TEXT NOT NULL,"
            " symbol TEXT NOT NULL,"
            " side TEXT,"
            " strategy_signal TEXT NOT NULL,"
            " bias TEXT NOT NULL,"
            " generated_at TEXT NOT NULL,"
            " signal_price REAL NOT NULL,"
            " vwap REAL NOT NULL,"
            " target_qty INTEGER NOT NULL,"
            " note TEXT DEFAULT '',"
            " delta_pct REAL DEFAULT 0.0,"
            " batch_label TEXT,"
            " status TEXT DEFAULT 'queued',"
            " executed_at TEXT,"
            " created_at TEXT NOT NULL,"
            " UNIQUE(signal_id))");
        c.exec("CREATE INDEX IF NOT EXISTS idx_signal_status ON pendbox (status, bot_id, user_id)");
        c.exec("CREATE INDEX IF NOT EXISTS idx_signal_generated ON pendbox (generated_at)");
        c.exec("CREATE INDEX IF NOT EXISTS idx_signal_bot_user ON pendbox (bot_id, user_id, status)");
    });
}

std::string Pendbox::enqueue_signal(const std::string& symbol, const std::optional<std::string>& side,
                                    const std::string& strategy_signal, const std::string& bias,
                                    const DateTime& generated_at, double signal_price, double vwap,
                                    std::int64_t target_qty, const std::string& note, double delta_pct,
                                    const std::optional<std::string>& batch_label) {
    // The symbol names the signal's id and every line about it; the side is
    // listed and shown as it is. Whatever is stored here is listed again.
    core::text::check_name(core::text::kSymbol, symbol);
    if (side) core::text::check_name(core::text::kSide, *side);
    const std::string generated_text = generated_at.iso();
    // Example: bot b1, symbol OGDC and a generated_at whose ISO text is T give b1_OGDC_T. The same
    // bot, symbol and time text always give the same id, which is how a repeated enqueue reaches
    // the conflict clause.
    const std::string signal_id = bot_id_ + "_" + symbol + "_" + generated_text;
    // Set only when the upsert changed nothing, which means the existing row is executed or
    // failed.
    std::optional<std::string> kept_status;
    {
        std::scoped_lock lock(_lock);
        sql::Connection c = open();
        c.immediate([&] {
            // A row of the same id is refreshed only while it is still queued:
            // bringing an executed or failed signal back to "queued" would
            // trade it a second time after a restart.
            const int changed = c.execute(
                "INSERT INTO pendbox (signal_id, bot_id, user_id, symbol, side, strategy_signal, bias, "
                "generated_at, signal_price, vwap, target_qty, note, delta_pct, batch_label, status, created_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(signal_id) DO UPDATE SET bot_id = excluded.bot_id, user_id = excluded.user_id, "
                "symbol = excluded.symbol, side = excluded.side, strategy_signal = excluded.strategy_signal, "
                "bias = excluded.bias, generated_at = excluded.generated_at, "
                "signal_price = excluded.signal_price, vwap = excluded.vwap, target_qty = excluded.target_qty, "
                "note = excluded.note, delta_pct = excluded.delta_pct, batch_label = excluded.batch_label, "
                "status = excluded.status, executed_at = NULL, created_at = excluded.created_at "
                "WHERE pendbox.status IS NULL OR pendbox.status NOT IN ('executed', 'failed')",
                signal_id, bot_id_, user_id_, symbol, side, strategy_signal, bias, generated_text, signal_price,
                vwap, target_qty, note, delta_pct, batch_label, std::string_view("queued"),
                core::now_utc().iso());
            // A conflict blocked by the WHERE clause reports zero changed rows, and the stored
            // status is then read in the same transaction for the kept line.
            if (changed == 0)
                kept_status = c.scalar<std::string>("SELECT status FROM pendbox WHERE signal_id = ?", signal_id);
        });
    }
    // Logging happens after the lock and the transaction have ended, so a slow logger does not
    // hold up the database.
    if (kept_status) {
        utils::log_line(fmt::format("[Pendbox] Kept signal {}: already {}, not queued again", signal_id,
                                    *kept_status));
    } else {
        utils::log_line(fmt::format("[Pendbox] Queued signal: {} {} @ {} (ID: {})", symbol,
                                    core::text::excerpt(side.value_or("None")), core::text::fixed(signal_price, 2),
                                    signal_id));
    }
    return signal_id;
}

std::vector<QueuedSignal> Pendbox::get_queued_signals(const std::string& status) {
    std::vector<QueuedSignal> out;
    std::vector<std::string> left_out;
    {
        std::scoped_lock lock(_lock);
        sql::Connection c = open();
        // Ordered by instant (offsets may differ between rows), then by text
        // for a fixed order of equal instants.
        c.each_row(
            "SELECT signal_id, symbol, side, strategy_signal, bias, generated_at, signal_price, vwap, target_qty, "
            "note, delta_pct, batch_label, status, executed_at FROM pendbox "
            "WHERE bot_id = ? AND user_id = ? AND status = ? ORDER BY julianday(generated_at), generated_at",
            [&](const SQLite::Statement& row) {
                // Each row is rebuilt in column order, and generated_at is parsed from its stored
                // text. A NULL or empty executed_at leaves executed_at unset.
                QueuedSignal s;
                s.signal_id = row.getColumn(0).getString();
                s.symbol = row.getColumn(1).getString();
                s.side = opt_text(row, 2);
                s.strategy_signal = row.getColumn(3).getString();
                s.bias = row.getColumn(4).getString();
                s.generated_at = DateTime::parse_iso(row.getColumn(5).getString());
                s.signal_price = row.getColumn(6).getDouble();
                s.vwap = row.getColumn(7).getDouble();
                s.target_qty = row.getColumn(8).getInt64();
                s.note = row.getColumn(9).getString();
                s.delta_pct = row.getColumn(10).getDouble();
                s.batch_label = opt_text(row, 11);
                s.status = row.getColumn(12).getString();
                if (std::optional<std::string> at = opt_text(row, 13); at && !at->empty())
                    s.executed_at = DateTime::parse_iso(*at);
                // A row that fails the name check is skipped but not deleted, and its line is kept
                // until the lock is released.
                if (std::optional<std::string> line = left_out_line(s)) {
                    left_out.push_back(std::move(*line));
                    return;
                }
                out.push_back(std::move(s));
            },
            bot_id_, user_id_, status);
    }
    // The lines are logged outside the lock, in query order.
    for (const auto& line : left_out) utils::log_line(line);
    return out;
}

// The time is taken before the lock, so it records when the call was made and not when the lock
// was won. The changed count is not checked: an unknown id updates nothing and the line is still
// logged.
void Pendbox::mark_executed(const std::string& signal_id, std::optional<DateTime> executed_at) {
    const std::string at = executed_at.value_or(core::now_utc()).iso();
    {
        std::scoped_lock lock(_lock);
        sql::Connection c = open();
        c.immediate([&] {
            c.execute("UPDATE pendbox SET status = 'executed', executed_at = ? "
                      "WHERE signal_id = ? AND bot_id = ? AND user_id = ?",
                      at, signal_id, bot_id_, user_id_);
        });
    }
    utils::log_line(fmt::format("[Pendbox] Marked signal {} as executed", core::text::excerpt(signal_id)));
}

void Pendbox::mark_failed(const std::string& signal_id, const std::string& reason) {
    {
        std::scoped_lock lock(_lock);
        sql::Connection c = open();
        c.immediate([&] {
            // A missing note counts as empty, so the reason is never lost to
            // a null concatenation.
            c.execute("UPDATE pendbox SET status = 'failed', note = COALESCE(note, '') || ' | Failed: ' || ? "
                      "WHERE signal_id = ? AND bot_id = ? AND user_id = ?",
                      reason, signal_id, bot_id_, user_id_);
        });
    }
    // This line is logged even when no row matched the id.
    utils::log_line(fmt::format("[Pendbox] Marked signal {} as failed: {}", core::text::excerpt(signal_id),
                                core::text::excerpt(reason)));
}

// Deletes the row whatever its status, queued included; an unknown id deletes nothing and raises
// no error.
void Pendbox::remove_signal(const std::string& signal_id) {
    std::scoped_lock lock(_lock);
    sql::Connection c = open();
    c.immediate([&] {
        c.execute("DELETE FROM pendbox WHERE signal_id = ? AND bot_id = ? AND user_id = ?", signal_id, bot_id_,
                  user_id_);
    });
}

std::int64_t Pendbox::clear_old_signals(std::int64_t days) {
    // Both bounds are checked, so the cutoff stays a calendar date in either direction. A negative
    // value moves the cutoff into the future: days = -1 gives now plus 24 hours, so every executed
    // or failed row of this bot and user qualifies.
    if (days > kMaxDays || days < -kMaxDays)
        throw core::ValueError(fmt::format("days must be between {} and {}, not {}", -kMaxDays, kMaxDays, days));
    // Example: days = 7 gives now minus 168 hours as ISO text, and days = 0 makes the cutoff now.
    const std::string cutoff = (core::now_utc() - std::chrono::hours(24) * days).iso();
    std::int64_t removed = 0;
    {
        std::scoped_lock lock(_lock);
        sql::Connection c = open();
        // Age is the execution time, or the time the row was queued when it
        // failed without ever executing; compared as instants.
        removed = c.immediate([&] {
            // Queued rows are never removed here, whatever their age. NULLIF makes an empty
            // executed_at count as missing, so created_at, which is set on every insert, is used
            // in its place.
            return c.execute(
                "DELETE FROM pendbox WHERE bot_id = ? AND user_id = ? AND (status = 'executed' OR status = 'failed') "
                "AND julianday(COALESCE(NULLIF(executed_at, ''), created_at)) < julianday(?)",
                bot_id_, user_id_, cutoff);
        });
    }
    // Nothing is logged when no row was removed.
    if (removed > 0)
        utils::log_line(fmt::format("[Pendbox] Cleared {} old signal(s) older than {} days", removed, days));
    return removed;
}

// Counts only the queued rows of this bot and user; a missing scalar result counts as zero.
std::int64_t Pendbox::count_queued() {
    std::scoped_lock lock(_lock);
    sql::Connection c = open();
    return c.scalar<std::int64_t>("SELECT COUNT(*) FROM pendbox WHERE bot_id = ? AND user_id = ? AND status = 'queued'",
                                  bot_id_, user_id_)
        .value_or(0);
}

}  // namespace velmora::trader_core::execution
