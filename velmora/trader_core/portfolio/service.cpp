#include "velmora/trader_core/portfolio/service.hpp"

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <exception>
#include <limits>
#include <utility>

#include <sys/mman.h>

#include <fmt/format.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/sqlite.hpp"
#include "velmora/core/text.hpp"

namespace velmora::trader_core::portfolio {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kUrlPrefix = "sqlite:///";
constexpr int kSchemaVersion = 3;
static_assert(PortfolioOptions::kDefaultWriteWait.count() == core::sqlite::kDefaultWriteWaitMs,
              "the store's write wait defaults to the SQLite layer's");
// A quantity this close to zero after a fill is zero: it is what is left of
// whole shares after floating-point sums, not a holding.
constexpr double kQuantityEpsilon = 1e-9;

std::shared_ptr<spdlog::logger> logger() {
    return core::log::get("velmora.trader_core.portfolio.service");
}

using core::text::iequals;

bool usable_price(double price) { return std::isfinite(price) && price > 0.0; }

// The order of std::string's compare (bytes as unsigned, a prefix first),
// inline: symbols are a few bytes, shorter than a call to memcmp. Equal
// symbols, the usual case, are settled by one fixed-length compare.
int compare_symbols(std::string_view a, std::string_view b) {
    if (a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0) return 0;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// A quantity or amount in a message: whole numbers without decimals.
std::string number_text(double value) {
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15)
        return fmt::format("{:.0f}", value);
    return core::text::float_repr(value);
}

// The file of a db_url, or none for an in-memory store.
std::optional<stdfs::path> path_of_url(const std::string& url) {
    if (url.empty()) return std::nullopt;
    if (url.rfind(kUrlPrefix, 0) != 0 || url.size() == kUrlPrefix.size())
        throw core::ValueError(
            fmt::format("Unsupported db_url {}: expected sqlite:///<path>", core::text::quoted(url)));
    std::string rest = url.substr(kUrlPrefix.size());
    if (rest == ":memory:") return std::nullopt;
    return stdfs::path(rest);
}

// A symbol the account may hold: not empty, and a name
// (core::text::name_fault: nothing a console line would have to escape, no
// longer than a symbol may be).
void check_account_symbol(std::string_view symbol) {
    if (symbol.empty()) throw core::ValueError("Symbol must not be empty");
    core::text::check_name(core::text::kSymbol, symbol);
}

// A saved position to restore names a symbol and holds finite numbers;
// checked before anything is written.
void check_restore(std::string_view symbol, double quantity, double avg_cost) {
    check_account_symbol(symbol);
    if (!std::isfinite(quantity) || !std::isfinite(avg_cost))
        throw core::ValueError(fmt::format("Position of {} must be finite, got {} @ {}", core::text::upper(symbol),
                                           number_text(quantity), number_text(avg_cost)));
}

void check_restores(const std::vector<PositionRestore>& positions) {
    for (const auto& p : positions) check_restore(p.symbol, p.quantity, p.avg_cost);
}

core::Json iso_or_null(const std::optional<core::DateTime>& t) {
    return t ? core::Json(t->iso()) : core::Json(nullptr);
}

// ---- The SQLite file ---------------------------------------------------------

struct Slot {
    std::string symbol;  // upper case
    double qty = 0.0;
    double avg_cost = 0.0;
    double mark = 0.0;  // set by every fill and restore, so an open position always has one
};

// `slot` holding `quantity` at `avg_cost`, as a restore sets it: what is
// left of whole shares after floating-point sums is no holding, a closed
// position has no cost, and a position without a usable mark is marked at
// its cost.
void restore_into(Slot& slot, double quantity, double avg_cost) {
    slot.qty = std::fabs(quantity) < kQuantityEpsilon ? 0.0 : quantity;
    slot.avg_cost = slot.qty == 0.0 ? 0.0 : avg_cost;
    if (!usable_price(slot.mark)) slot.mark = avg_cost;
}

// Whether two slots hold the same position (marks aside).
bool same_holding(const Slot& a, const Slot& b) { return a.qty == b.qty && a.avg_cost == b.avg_cost; }

// Allocates blocks of 2 MiB and more on 2 MiB boundaries and asks the kernel
// for transparent huge pages there. A backtest's curve takes one snapshot per
// bar; touching fresh memory one 4 KiB page at a time costs more than the
// rest of a revaluation, one fault per 2 MiB does not. Smaller blocks come
// from malloc as usual.
template <class T>
struct HugePageAllocator {
    using value_type = T;
    static constexpr std::size_t kHugePage = std::size_t{1} << 21;

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) {}

    T* allocate(std::size_t n) {
        std::size_t bytes = n * sizeof(T);
        void* p = nullptr;
        if (bytes >= kHugePage) {
            bytes = (bytes + kHugePage - 1) & ~(kHugePage - 1);
            p = std::aligned_alloc(kHugePage, bytes);
            if (p) ::madvise(p, bytes, MADV_HUGEPAGE);  // a hint: refused, it is ordinary memory
        } else {
            p = std::malloc(bytes);
        }
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) { std::free(p); }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const {
        return true;
    }
};

template <class T>
using Column = std::vector<T, HugePageAllocator<T>>;

// Equity snapshots as columns: instant, equity and cash, 24 bytes a snapshot
// (a backtest takes one per bar, and fresh memory is what a long curve costs).
// The offsets the time stamps were given in are kept as runs: a run of bars
// almost always shares one.
class SnapshotLog {
public:
    void push(const core::DateTime& ts, double equity, double cash) {
        const std::optional<int> offset = ts.offset_seconds();
        const OffsetRun tag{micros_.size(), offset.value_or(0), offset.has_value()};
        if (runs_.empty() || runs_.back().offset != tag.offset || runs_.back().aware != tag.aware)
            runs_.push_back(tag);
        micros_.push_back(ts.utc_micros());
        equity_.push_back(equity);
        cash_.push_back(cash);
    }

    void push(const EquitySnapshot& s) { push(s.timestamp, s.equity, s.cash); }

    void reserve(std::size_t count) {
        micros_.reserve(count);
        equity_.reserve(count);
        cash_.reserve(count);
    }

    std::size_t size() const { return micros_.size(); }
    std::span<const std::int64_t> micros() const { return micros_; }
    std::span<const double> equity() const { return equity_; }
    std::span<const double> cash() const { return cash_; }

    // Snapshots [from, to) as records.
    std::vector<EquitySnapshot> records(std::size_t from, std::size_t to) const {
        std::vector<EquitySnapshot> out;
        if (from >= to) return out;
        out.reserve(to - from);
        auto run = std::upper_bound(runs_.begin(), runs_.end(), from,
                                    [](std::size_t i, const OffsetRun& r) { return i < r.first; });
        --run;  // runs_[0].first == 0, so some run holds `from`
        for (std::size_t i = from; i < to; ++i) {
            if (run + 1 != runs_.end() && (run + 1)->first <= i) ++run;
            const std::optional<int> offset = run->aware ? std::optional<int>(run->offset) : std::nullopt;
            out.push_back(EquitySnapshot{core::DateTime::from_utc_micros(micros_[i], offset), equity_[i], cash_[i],
                                         equity_[i] - cash_[i]});
        }
        return out;
    }

private:
    struct OffsetRun {
        std::size_t first;  // index of the run's first snapshot
        int offset;
        bool aware;
    };
    Column<std::int64_t> micros_;
    Column<double> equity_;
    Column<double> cash_;
    std::vector<OffsetRun> runs_;
};

struct AccountRow {
    std::string bot_id;
    double initial_cash = 0.0;
    double cash = 0.0;
    double realized_pnl = 0.0;
    std::optional<core::DateTime> last_updated;
    std::int64_t revision = 0;
    // Whose account the store holds; none in a file written before owners
    // were recorded, or by a service given no user.
    std::optional<std::string> user_id;
};

// One connection kept open for the service's lifetime, holding the file's
// writer lock: a second service on the same file, in this or another process,
// is refused at open instead of overwriting this one's cash and trades. Every
// call is made under the service's mutex; every statement binds its values.
class Store {
public:
    Store(const stdfs::path& file, std::chrono::milliseconds write_wait)
        : db_(file, {.create_folder = true,
                     .write_wait_ms = static_cast<int>(std::min<std::int64_t>(write_wait.count(), INT32_MAX)),
                     .exclusive_writer = true}) {
        db_.migrate(kSchemaVersion, [](core::sqlite::Connection& c, int from) {
            if (from > 0) {
                // Files of the first version count no revisions: one that holds
                // anything starts at 1, so it never passes for an untouched store.
                if (from < 2)
                    c.exec(
                        "ALTER TABLE portfolio_account ADD COLUMN revision INTEGER NOT NULL DEFAULT 0;"
                        "UPDATE portfolio_account SET revision = 1 WHERE EXISTS (SELECT 1 FROM trades)"
                        " OR EXISTS (SELECT 1 FROM positions) OR cash <> initial_cash;");
                // Files of the second version name no owner; the first user
                // that opens one becomes it.
                c.exec("ALTER TABLE portfolio_account ADD COLUMN user_id TEXT;");
                return;
            }
            c.exec(
                "CREATE TABLE IF NOT EXISTS portfolio_account ("
                " id INTEGER PRIMARY KEY CHECK (id = 1),"
                " bot_id TEXT NOT NULL,"
                " initial_cash REAL NOT NULL,"
                " cash REAL NOT NULL,"
                " realized_pnl REAL NOT NULL,"
                " last_updated TEXT,"
                " revision INTEGER NOT NULL DEFAULT 0,"
                " user_id TEXT);"
                "CREATE TABLE IF NOT EXISTS positions ("
                " symbol TEXT PRIMARY KEY NOT NULL,"
                " quantity REAL NOT NULL,"
                " avg_cost REAL NOT NULL,"
                " last_price REAL);"
                "CREATE TABLE IF NOT EXISTS trades ("
                " id INTEGER PRIMARY KEY,"
                " ts TEXT NOT NULL,"
                " symbol TEXT NOT NULL,"
                " side TEXT NOT NULL,"
                " quantity REAL NOT NULL,"
                " price REAL NOT NULL,"
                " cost REAL NOT NULL,"
                " fees REAL NOT NULL,"
                " slippage_bps REAL NOT NULL,"
                " pnl_realized REAL NOT NULL);"
                "CREATE TABLE IF NOT EXISTS equity_snapshots ("
                " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                " ts TEXT NOT NULL,"
                " equity REAL NOT NULL,"
                " cash REAL NOT NULL,"
                " positions_value REAL NOT NULL);");
        });
    }

    const stdfs::path& file() const { return db_.file(); }

    std::optional<AccountRow> read_account() {
        std::optional<AccountRow> out;
        db_.each_row(
            "SELECT bot_id, initial_cash, cash, realized_pnl, last_updated, revision, user_id FROM portfolio_account "
            "WHERE id = 1",
            [&](const SQLite::Statement& q) {
                AccountRow row;
                row.bot_id = q.getColumn(0).getString();
                row.initial_cash = q.getColumn(1).getDouble();
                row.cash = q.getColumn(2).getDouble();
                row.realized_pnl = q.getColumn(3).getDouble();
                if (!q.getColumn(4).isNull())
                    row.last_updated = core::DateTime::parse_iso(q.getColumn(4).getString());
                row.revision = q.getColumn(5).getInt64();
                if (!q.getColumn(6).isNull()) row.user_id = q.getColumn(6).getString();
                out = std::move(row);
            });
        return out;
    }

    std::vector<Slot> read_positions() {
        std::vector<Slot> out;
        db_.each_row("SELECT symbol, quantity, avg_cost, last_price FROM positions ORDER BY rowid",
                     [&](const SQLite::Statement& q) {
                         Slot s;
                         s.symbol = core::text::upper(q.getColumn(0).getString());
                         s.qty = q.getColumn(1).getDouble();
                         s.avg_cost = q.getColumn(2).getDouble();
                         const double last = q.getColumn(3).isNull() ? 0.0 : q.getColumn(3).getDouble();
                         s.mark = usable_price(last) ? last : s.avg_cost;
                         out.push_back(std::move(s));
                     });
        return out;
    }

    std::vector<Trade> read_trades() {
        std::vector<Trade> out;
        db_.each_row(
            "SELECT id, ts, symbol, side, quantity, price, cost, fees, slippage_bps, pnl_realized "
            "FROM trades ORDER BY id",
            [&](const SQLite::Statement& q) {
                Trade t;
                t.id = q.getColumn(0).getInt64();
                t.ts = core::DateTime::parse_iso(q.getColumn(1).getString());
                t.symbol = q.getColumn(2).getString();
                t.side = q.getColumn(3).getString();
                t.quantity = q.getColumn(4).getDouble();
                t.price = q.getColumn(5).getDouble();
                t.cost = q.getColumn(6).getDouble();
                t.fees = q.getColumn(7).getDouble();
                t.slippage_bps = q.getColumn(8).getDouble();
                t.pnl_realized = q.getColumn(9).getDouble();
                out.push_back(std::move(t));
            });
        return out;
    }

    std::vector<EquitySnapshot> read_snapshots() {
        std::vector<EquitySnapshot> out;
        db_.each_row("SELECT ts, equity, cash, positions_value FROM equity_snapshots ORDER BY id",
                     [&](const SQLite::Statement& q) {
                         EquitySnapshot s;
                         s.timestamp = core::DateTime::parse_iso(q.getColumn(0).getString());
                         s.equity = q.getColumn(1).getDouble();
                         s.cash = q.getColumn(2).getDouble();
                         s.positions_value = q.getColumn(3).getDouble();
                         out.push_back(s);
                     });
        return out;
    }

    // The writers below run inside a transaction that the caller holds.

    void write_account(const AccountRow& row) {
        std::optional<std::string> last_updated;
        if (row.last_updated) last_updated = row.last_updated->iso();
        db_.execute(
            "INSERT INTO portfolio_account (id, bot_id, initial_cash, cash, realized_pnl, last_updated, revision, "
            "user_id) VALUES (1, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT(id) DO UPDATE SET cash = excluded.cash, "
            "realized_pnl = excluded.realized_pnl, last_updated = excluded.last_updated, "
            "revision = excluded.revision",
            row.bot_id, row.initial_cash, row.cash, row.realized_pnl, last_updated, row.revision, row.user_id);
    }

    // Records the store's owner in a store that names none: no owner, or
    // the empty text, which the owner check takes for none as well.
    void claim(const std::string& user_id) {
        db_.execute("UPDATE portfolio_account SET user_id = ? WHERE id = 1 AND (user_id IS NULL OR user_id = '')",
                    user_id);
    }

    // Stores an open position, or removes a closed one.
    void write_position(const Slot& slot) {
        if (slot.qty == 0.0) {
            db_.execute("DELETE FROM positions WHERE symbol = ?", slot.symbol);
            return;
        }
        db_.execute(
            "INSERT INTO positions (symbol, quantity, avg_cost, last_price) VALUES (?, ?, ?, ?) "
            "ON CONFLICT(symbol) DO UPDATE SET quantity = excluded.quantity, "
            "avg_cost = excluded.avg_cost, last_price = excluded.last_price",
            slot.symbol, slot.qty, slot.avg_cost, slot.mark);
    }

    void write_marks(const std::vector<Slot>& slots) {
        SQLite::Statement q = db_.statement("UPDATE positions SET last_price = ? WHERE symbol = ?");
        for (const Slot& s : slots) {
            if (s.qty == 0.0) continue;
            core::sqlite::bind_all(q, s.mark, s.symbol);
            q.exec();
            q.reset();
        }
    }

    void write_trade(const Trade& t) {
        db_.execute(
            "INSERT INTO trades (id, ts, symbol, side, quantity, price, cost, fees, slippage_bps, pnl_realized) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            t.id, t.ts.iso(), t.symbol, t.side, t.quantity, t.price, t.cost, t.fees, t.slippage_bps,
            t.pnl_realized);
    }

    void write_snapshots(std::span<const EquitySnapshot> snaps) {
        if (snaps.empty()) return;
        SQLite::Statement q =
            db_.statement("INSERT INTO equity_snapshots (ts, equity, cash, positions_value) VALUES (?, ?, ?, ?)");
        for (const EquitySnapshot& s : snaps) {
            core::sqlite::bind_all(q, s.timestamp.iso(), s.equity, s.cash, s.positions_value);
            q.exec();
            q.reset();
        }
    }

    // Runs `work` in one transaction: committed after it, rolled back when
    // it throws. Inside an open batch it is a savepoint of the batch.
    template <class F>
    void transaction(F&& work) {
        db_.immediate(std::forward<F>(work));
    }

    // A batch: one transaction held open over several writes.
    void begin_batch() { db_.begin(); }
    void commit_batch() { db_.commit(); }
    void rollback_batch() noexcept { db_.rollback(); }
    bool in_transaction() { return db_.in_transaction(); }

private:
    core::sqlite::Connection db_;
};

[[noreturn]] void rethrow_store_error(const stdfs::path& file, const std::exception& e) {
    std::throw_with_nested(core::RuntimeError(fmt::format("portfolio store {}: {}", file.string(), e.what())));
}

}  // namespace

// ---- Free functions and records ---------------------------------------------------

std::string_view side_name(Side side) { return side == Side::Buy ? "BUY" : "SELL"; }

Side parse_side(std::string_view text) {
    if (iequals(text, "BUY")) return Side::Buy;
    if (iequals(text, "SELL")) return Side::Sell;
    throw core::ValueError(fmt::format("Side must be BUY or SELL, got {}", core::text::quoted(text)));
}

core::Json PositionRow::to_dict() const {
    core::Json out = core::Json::object();
    out["symbol"] = symbol;
    out["qty"] = qty;
    out["avg_cost"] = avg_cost;
    return out;
}

const PositionRow* PortfolioSummary::find(std::string_view symbol) const {
    for (const PositionRow& p : positions)
        if (iequals(p.symbol, symbol)) return &p;
    return nullptr;
}

core::Json PortfolioSummary::to_dict() const {
    core::Json rows = core::Json::array();
    for (const PositionRow& p : positions) rows.push_back(p.to_dict());
    core::Json out = core::Json::object();
    out["cash"] = cash;
    out["positions"] = std::move(rows);
    out["unrealized_pnl"] = unrealized_pnl;
    out["realized_pnl"] = realized_pnl;
    out["equity"] = equity;
    out["last_updated"] = iso_or_null(last_updated);
    return out;
}

core::Json Trade::to_dict() const {
    core::Json out = core::Json::object();
    out["id"] = id;
    out["ts"] = ts.iso();
    out["symbol"] = symbol;
    out["side"] = side;
    out["quantity"] = quantity;
    out["price"] = price;
    out["cost"] = cost;
    out["fees"] = fees;
    out["slippage_bps"] = slippage_bps;
    out["pnl_realized"] = pnl_realized;
    return out;
}

core::Json EquitySnapshot::to_dict() const {
    core::Json out = core::Json::object();
    out["timestamp"] = timestamp.iso();
    out["equity"] = equity;
    out["cash"] = cash;
    out["positions_value"] = positions_value;
    return out;
}

// ---- The service ------------------------------------------------------------------

struct PortfolioService::Impl {
    PortfolioOptions options;
    std::optional<stdfs::path> path;
    std::unique_ptr<Store> store;

    mutable std::mutex mutex;
    double initial_cash = 0.0;
    double cash = 0.0;
    double realized = 0.0;
    std::vector<Slot> slots;
    // Upper-case symbol -> index in `slots`. A live engine revalues every
    // held position on each tick; a scan with caseless compares per symbol
    // made that quadratic in the positions.
    struct SymbolHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::size_t, SymbolHash, std::equal_to<>> slot_index;
    // The entries of slot_index in the byte order of their symbols, which is
    // a price mapping's order too: a revaluation at a whole mapping walks
    // both side by side instead of hashing every symbol. Rebuilt on first use
    // after a symbol is added.
    std::vector<std::pair<std::string, std::size_t>> sorted_index;
    bool sorted_index_stale = true;
    Column<Trade> trades;
    SnapshotLog snapshots;
    std::size_t stored_snapshots = 0;  // snapshots [0, stored_snapshots) are in the file
    // The store's last write by this service; none before the first.
    std::optional<std::chrono::steady_clock::time_point> last_write;
    std::optional<core::DateTime> last_updated;
    // Counts the changes of cash and positions, stored with them in one
    // transaction: the paper account file records the revision it was saved
    // at, so a restart can tell which of the two files is behind.
    std::int64_t revision = 0;
    double session_start_equity = 0.0;
    std::size_t session_start_snapshot = 0;

    // Write batches (WriteBatch objects alive) and, once the first write of
    // a batch opened its transaction, what memory held then: a commit that
    // fails puts memory back to it, so memory and file agree again.
    struct BatchStart {
        double cash = 0.0;
        double realized = 0.0;
        std::optional<core::DateTime> last_updated;
        std::int64_t revision = 0;
        std::vector<Slot> slots;
        std::size_t trades = 0;
        std::size_t stored_snapshots = 0;
    };
    int batches = 0;
    std::optional<BatchStart> batch_start;

    // ---- Helpers; the caller holds the mutex --------------------------------

    // Index of `symbol` (any ASCII letter case) in `slots`, or none.
    std::optional<std::size_t> slot_of(std::string_view symbol) const {
        if (auto it = slot_index.find(symbol); it != slot_index.end()) return it->second;
        if (std::none_of(symbol.begin(), symbol.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
            return std::nullopt;
        if (auto it = slot_index.find(core::text::upper(symbol)); it != slot_index.end()) return it->second;
        return std::nullopt;
    }
    void reindex() {
        slot_index.clear();
        for (std::size_t i = 0; i < slots.size(); ++i) slot_index.emplace(core::text::upper(slots[i].symbol), i);
        sorted_index_stale = true;
    }

    // Marks each slot whose symbol is a key of `prices` (any ASCII letter
    // case; keys not held are ignored), in the mapping's order, as one
    // slot_of look-up per key would.
    void mark_all(const PriceMap& prices) {
        auto set = [&](std::size_t i, double price) {
            if (usable_price(price)) slots[i].mark = price;
        };
        // A few prices against many slots: look each up.
        if (prices.size() * 8 < slot_index.size()) {
            for (const auto& [symbol, price] : prices)
                if (const auto i = slot_of(symbol)) set(*i, price);
            return;
        }
        if (sorted_index_stale) {
            sorted_index.assign(slot_index.begin(), slot_index.end());
            std::sort(sorted_index.begin(), sorted_index.end());
            sorted_index_stale = false;
        }
        auto next = sorted_index.begin();
        const auto end = sorted_index.end();
        for (const auto& [symbol, price] : prices) {
            int order = 1;
            while (next != end && (order = compare_symbols(next->first, symbol)) < 0) ++next;
            if (order == 0) {
                set(next->second, price);
            } else if (std::any_of(symbol.begin(), symbol.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
                // Lower-case letters: the upper-case form sorts elsewhere.
                if (auto it = slot_index.find(core::text::upper(symbol)); it != slot_index.end()) set(it->second, price);
            }
        }
    }

    Slot* find_slot(std::string_view symbol) {
        const auto i = slot_of(symbol);
        return i ? &slots[*i] : nullptr;
    }
    const Slot* find_slot(std::string_view symbol) const {
        const auto i = slot_of(symbol);
        return i ? &slots[*i] : nullptr;
    }

    SlotId intern(std::string_view symbol) {
        if (const auto i = slot_of(symbol)) return static_cast<SlotId>(*i);
        if (symbol.empty()) throw core::ValueError("Symbol must not be empty");
        slots.push_back(Slot{core::text::upper(symbol)});
        slot_index.emplace(slots.back().symbol, slots.size() - 1);
        sorted_index_stale = true;
        return static_cast<SlotId>(slots.size() - 1);
    }

    double positions_value() const {
        double total = 0.0;
        for (const Slot& s : slots) total += s.qty * s.mark;
        return total;
    }

    AccountRow account_row() const {
        return AccountRow{options.bot_id, initial_cash, cash, realized, last_updated, revision, owner()};
    }

    std::optional<std::string> owner() const {
        return options.user_id.empty() ? std::nullopt : std::optional<std::string>(options.user_id);
    }

    // Runs `write` on the store inside one transaction, together with any
    // pending snapshots; nothing happens for an in-memory portfolio. The
    // caller changes its memory only after this returns.
    template <class Write>
    void persist(Write&& write) {
        if (!store) return;
        if (batches > 0 && !batch_start) open_batch();
        const std::size_t pending_end = snapshots.size();
        try {
            store->transaction([&] {
                write(*store);
                store->write_snapshots(snapshots.records(stored_snapshots, pending_end));
            });
        } catch (const SQLite::Exception& e) {
            // Some errors (a full disk, an I/O error) roll the whole batch
            // back, not just this write's savepoint.
            if (batch_start && !store->in_transaction()) abandon_batch();
            rethrow_store_error(store->file(), e);
        }
        stored_snapshots = pending_end;
        last_write = std::chrono::steady_clock::now();
    }

    void open_batch() {
        try {
            store->begin_batch();
        } catch (const SQLite::Exception& e) {
            rethrow_store_error(store->file(), e);
        }
        batch_start = BatchStart{cash, realized, last_updated, revision, slots, trades.size(), stored_snapshots};
    }

    // Commits the open batch. On failure the file is rolled back and memory
    // put back to where the batch began (symbols interned since keep their
    // slots, flat), then the error is raised.
    void commit_batch() {
        if (!batch_start) return;
        try {
            store->commit_batch();
            batch_start.reset();
            return;
        } catch (const SQLite::Exception& e) {
            store->rollback_batch();
            abandon_batch();
            rethrow_store_error(store->file(), e);
        }
    }

    // The batch's transaction is gone (rolled back): memory goes back to
    // where the batch began, and a later write opens a new transaction.
    void abandon_batch() {
        const BatchStart& b = *batch_start;
        cash = b.cash;
        realized = b.realized;
        last_updated = b.last_updated;
        revision = b.revision;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (i < b.slots.size()) {
                slots[i] = b.slots[i];
            } else {
                slots[i].qty = 0.0;
                slots[i].avg_cost = 0.0;
            }
        }
        trades.resize(b.trades);
        stored_snapshots = b.stored_snapshots;
        batch_start.reset();
    }

    void flush_snapshots() {
        if (!store || stored_snapshots == snapshots.size()) return;
        persist([&](Store& s) {
            s.write_marks(slots);
            s.write_account(account_row());
        });
    }

    void mark(SlotId id, double price) {
        if (id >= slots.size())
            throw core::ValueError(fmt::format("Unknown portfolio slot {}", id));
        if (usable_price(price)) slots[id].mark = price;
    }

    double take_snapshot(const core::DateTime& ts) {
        const double pv = positions_value();
        const double equity = cash + pv;
        snapshots.push(ts, equity, cash);
        last_updated = ts;
        if (store && snapshots.size() - stored_snapshots >= options.snapshot_batch &&
            (!last_write || std::chrono::steady_clock::now() - *last_write >= options.snapshot_flush_interval))
            flush_snapshots();
        return equity;
    }

    PortfolioSummary summary(const PriceMap* prices, std::vector<double>* used_prices = nullptr) const {
        PortfolioSummary out;
        out.cash = cash;
        out.realized_pnl = realized;
        out.last_updated = last_updated;
        out.revision = revision;
        double pv = 0.0;
        double unrealized = 0.0;
        for (const Slot& s : slots) {
            if (s.qty == 0.0) continue;
            double price = s.mark;
            if (prices) {
                auto it = prices->find(s.symbol);
                if (it == prices->end())
                    it = std::find_if(prices->begin(), prices->end(),
                                      [&](const auto& kv) { return iequals(kv.first, s.symbol); });
                if (it != prices->end() && usable_price(it->second)) price = it->second;
            }
            pv += s.qty * price;
            unrealized += s.qty * (price - s.avg_cost);
            out.positions.push_back(PositionRow{s.symbol, s.qty, s.avg_cost});
            if (used_prices) used_prices->push_back(price);
        }
        out.unrealized_pnl = unrealized;
        out.equity = cash + pv;
        return out;
    }

    Trade apply_fill(const core::DateTime& ts, std::string_view symbol, Side side, double quantity,
                     double price, double fees, double slippage_bps, bool enforce_limits) {
        check_account_symbol(symbol);
        if (!(std::isfinite(quantity) && quantity > 0.0))
            throw core::ValueError(fmt::format("Quantity must be positive, got {}", number_text(quantity)));
        if (!usable_price(price))
            throw core::ValueError(fmt::format("Price must be positive, got {}", number_text(price)));
        if (!(std::isfinite(fees) && fees >= 0.0))
            throw core::ValueError(fmt::format("Fees must not be negative, got {}", number_text(fees)));
        if (!std::isfinite(slippage_bps)) slippage_bps = 0.0;

        const Slot* existing = find_slot(symbol);
        const double held = existing ? existing->qty : 0.0;
        const double notional = quantity * price;
        if (enforce_limits) {
            if (side == Side::Buy && !options.allow_negative_cash) {
                const double total = notional + fees;
                if (total > cash + 1e-9 * std::max(1.0, std::fabs(total)))
                    throw core::ValueError(fmt::format("Insufficient cash: need {}, have {}",
                                                       core::text::fixed(total, 2), core::text::fixed(cash, 2)));
            }
            if (side == Side::Sell && !options.allow_short && quantity > held + kQuantityEpsilon)
                throw core::ValueError(fmt::format("Short selling not allowed: hold {} {}, cannot sell {}",
                                                   number_text(held), core::text::upper(symbol),
                                                   number_text(quantity)));
        }

        // The position after the fill, computed aside so that a failed write
        // changes nothing.
        const double sign = side == Side::Buy ? 1.0 : -1.0;
        const double old_avg = existing ? existing->avg_cost : 0.0;
        double new_qty = 0.0;
        double new_avg = 0.0;
        double pnl = 0.0;
        if (held == 0.0 || (held > 0.0) == (sign > 0.0)) {
            // Opening or adding: the fees join the cost basis (a short's basis
            // is its net proceeds per share).
            const double size = std::fabs(held);
            new_qty = held + sign * quantity;
            new_avg = (size * old_avg + notional + sign * fees) / (size + quantity);
        } else {
            // Reducing, closing or going through zero.
            const double closed = std::min(quantity, std::fabs(held));
            const double closed_fees = fees * (closed / quantity);
            const double held_sign = held > 0.0 ? 1.0 : -1.0;
            pnl = held_sign * (price - old_avg) * closed - closed_fees;
            const double opened = quantity - closed;
            if (opened > kQuantityEpsilon) {
                new_qty = sign * opened;
                new_avg = price + sign * (fees - closed_fees) / opened;
            } else {
                new_qty = held + sign * quantity;
                new_avg = old_avg;
            }
        }
        if (std::fabs(new_qty) < kQuantityEpsilon) {
            new_qty = 0.0;
            new_avg = 0.0;
        }

        const SlotId id = intern(symbol);
        Slot after = slots[id];
        after.qty = new_qty;
        after.avg_cost = new_avg;
        after.mark = price;

        Trade trade;
        trade.id = trades.empty() ? 1 : trades.back().id + 1;
        trade.ts = ts;
        trade.symbol = after.symbol;
        trade.side = std::string(side_name(side));
        trade.quantity = quantity;
        trade.price = price;
        trade.cost = notional;
        trade.fees = fees;
        trade.slippage_bps = slippage_bps;
        trade.pnl_realized = pnl;

        const double new_cash = cash - sign * notional - fees;
        if (store) {
            AccountRow row{options.bot_id, initial_cash, new_cash, realized + pnl, ts, revision + 1, owner()};
            persist([&](Store& s) {
                s.write_trade(trade);
                s.write_position(after);
                s.write_account(row);
            });
        }
        slots[id] = std::move(after);
        cash = new_cash;
        realized += pnl;
        last_updated = ts;
        ++revision;
        trades.push_back(trade);
        return trade;
    }

    void set_cash(double amount) {
        const core::DateTime now = core::now_utc();
        if (store) {
            AccountRow row{options.bot_id, initial_cash, amount, realized, now, revision + 1, owner()};
            persist([&](Store& s) { s.write_account(row); });
        }
        cash = amount;
        last_updated = now;
        ++revision;
    }

    std::size_t first_of_latest(std::size_t size, std::optional<std::size_t> limit) const {
        return (limit && *limit < size) ? size - *limit : 0;
    }
};

namespace {

// The stored positions the account holds. One whose symbol is no name (a
// file written by hand, or before such symbols were refused) is left out
// with one warning that shows it escaped, so that no line, price request or
// account file ever carries it; its row stays in the file as it is, and the
// rest of the store is restored.
std::vector<Slot> held_positions(std::vector<Slot> slots, const stdfs::path& file) {
    std::erase_if(slots, [&](const Slot& slot) {
        const std::optional<std::string> fault = core::text::name_fault(core::text::kSymbol, slot.symbol);
        if (fault) logger()->warn("Portfolio store {}: position left out: {}", file.string(), *fault);
        return fault.has_value();
    });
    return slots;
}

}  // namespace

PortfolioService::PortfolioService(PortfolioOptions options) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    if (!(std::isfinite(options.initial_cash) && options.initial_cash >= 0.0))
        throw core::ValueError(fmt::format("initial_cash must be a finite amount of 0 or more, got {}",
                                           number_text(options.initial_cash)));
    if (options.snapshot_batch == 0) options.snapshot_batch = 1;
    m.path = path_of_url(options.db_url);
    // Fixed now, so that a later change of the working folder never opens
    // another, empty store.
    if (m.path) m.path = core::sqlite::resolve_path(*m.path);
    m.options = std::move(options);
    m.initial_cash = m.options.initial_cash;
    m.cash = m.initial_cash;

    if (m.path) {
        std::optional<AccountRow> account;
        try {
            m.store = std::make_unique<Store>(*m.path, m.options.write_wait);
            account = m.store->read_account();
        } catch (const core::sqlite::WriterLockedError&) {
            throw;  // names the file already
        } catch (const std::exception& e) {
            rethrow_store_error(*m.path, e);
        }
        if (account && !account->bot_id.empty() && !m.options.bot_id.empty() &&
            account->bot_id != m.options.bot_id)
            throw core::ValueError(fmt::format("Portfolio store {} belongs to bot {}, not {}",
                                               core::text::quoted(m.path->string()),
                                               core::text::quoted(account->bot_id),
                                               core::text::quoted(m.options.bot_id)));
        // One store holds one user's account: another user's engine on the
        // same bot id must not be handed it, nor write into it.
        if (account && account->user_id && !account->user_id->empty() && !m.options.user_id.empty() &&
            *account->user_id != m.options.user_id)
            throw StoreOwnerError(fmt::format(
                "Portfolio store {} holds the account of user {}, not of user {}; give this engine another bot id "
                "to keep an account of its own",
                core::text::quoted(m.path->string()), core::text::quoted(*account->user_id),
                core::text::quoted(m.options.user_id)));
        try {
            if (account) {
                m.initial_cash = account->initial_cash;
                m.cash = account->cash;
                m.realized = account->realized_pnl;
                m.last_updated = account->last_updated;
                m.revision = account->revision;
                if (m.options.bot_id.empty()) m.options.bot_id = account->bot_id;
                if (account->user_id && !account->user_id->empty())
                    m.options.user_id = *account->user_id;
                else if (!m.options.user_id.empty())
                    m.store->transaction([&] { m.store->claim(m.options.user_id); });
                m.slots = held_positions(m.store->read_positions(), *m.path);
                m.reindex();
                std::vector<Trade> restored_trades = m.store->read_trades();
                m.trades.assign(std::make_move_iterator(restored_trades.begin()),
                                std::make_move_iterator(restored_trades.end()));
                const std::vector<EquitySnapshot> restored = m.store->read_snapshots();
                m.snapshots.reserve(restored.size());
                for (const EquitySnapshot& snap : restored) m.snapshots.push(snap);
                m.stored_snapshots = m.snapshots.size();
                logger()->info("Restored portfolio from {}: cash {}, {} positions, {} trades", m.path->string(),
                               core::text::money(m.cash), m.slots.size(), m.trades.size());
            } else {
                m.store->transaction([&] { m.store->write_account(m.account_row()); });
            }
        } catch (const std::exception& e) {
            rethrow_store_error(*m.path, e);
        }
    }
    m.session_start_equity = m.cash + m.positions_value();
    m.session_start_snapshot = m.snapshots.size();
}

PortfolioService::PortfolioService(PortfolioService&&) noexcept = default;

PortfolioService::~PortfolioService() {
    if (!impl_) return;
    try {
        std::scoped_lock lock(impl_->mutex);
        impl_->flush_snapshots();
    } catch (const std::exception& e) {
        logger()->error("Could not store the last equity snapshots: {}", core::text::error_text(e));
    }
}

double PortfolioService::initial_cash() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->initial_cash;
}

bool PortfolioService::allow_short() const { return impl_->options.allow_short; }
const std::string& PortfolioService::bot_id() const { return impl_->options.bot_id; }
const std::string& PortfolioService::user_id() const { return impl_->options.user_id; }
std::optional<std::filesystem::path> PortfolioService::db_path() const { return impl_->path; }

double PortfolioService::cash() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->cash;
}

double PortfolioService::realized_pnl() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->realized;
}

double PortfolioService::position_qty(std::string_view symbol) const {
    std::scoped_lock lock(impl_->mutex);
    const Slot* s = impl_->find_slot(symbol);
    return s ? s->qty : 0.0;
}

PortfolioSummary PortfolioService::get_summary() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->summary(nullptr);
}

PortfolioSummary PortfolioService::get_summary(const PriceMap& prices) const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->summary(&prices);
}

PortfolioState PortfolioService::state(const PriceMap& prices, bool with_trades, std::size_t recent_snapshots,
                                       bool with_curve) const {
    std::scoped_lock lock(impl_->mutex);
    PortfolioState out;
    out.summary = impl_->summary(&prices, &out.prices);
    const SnapshotLog& log = impl_->snapshots;
    if (with_curve) {
        out.snapshot_micros.assign(log.micros().begin(), log.micros().end());
        out.snapshot_equity.assign(log.equity().begin(), log.equity().end());
    }
    out.snapshot_count = log.size();
    if (log.size() > 0) out.last_snapshot_micros = log.micros().back();
    out.recent_snapshots = log.records(log.size() - std::min(recent_snapshots, log.size()), log.size());
    if (with_trades) out.trades.assign(impl_->trades.begin(), impl_->trades.end());
    out.initial_cash = impl_->initial_cash;
    out.session_start_equity = impl_->session_start_equity;
    out.session_start_snapshot = impl_->session_start_snapshot;
    return out;
}

void PortfolioService::apply_cash_adjustment(double delta) {
    if (!std::isfinite(delta))
        throw core::ValueError(fmt::format("Cash adjustment must be finite, got {}", number_text(delta)));
    std::scoped_lock lock(impl_->mutex);
    impl_->set_cash(impl_->cash + delta);
}

void PortfolioService::overwrite_cash(double amount) {
    if (!std::isfinite(amount))
        throw core::ValueError(fmt::format("Cash must be finite, got {}", number_text(amount)));
    std::scoped_lock lock(impl_->mutex);
    impl_->set_cash(amount);
}

std::int64_t PortfolioService::calculate_affordable_quantity(double price, double fees_per_share,
                                                            double fees_pct_notional, double slippage_bps,
                                                            double available_cash, std::int64_t lot_size) {
    if (!usable_price(price))
        throw core::ValueError(fmt::format("Price must be positive, got {}", number_text(price)));
    if (!(std::isfinite(fees_per_share) && fees_per_share >= 0.0))
        throw core::ValueError(fmt::format("fees_per_share must not be negative, got {}", number_text(fees_per_share)));
    if (!(std::isfinite(fees_pct_notional) && fees_pct_notional >= 0.0))
        throw core::ValueError(
            fmt::format("fees_pct_notional must not be negative, got {}", number_text(fees_pct_notional)));
    if (!std::isfinite(slippage_bps))
        throw core::ValueError(fmt::format("slippage_bps must be finite, got {}", number_text(slippage_bps)));
    if (lot_size < 1) throw core::ValueError(fmt::format("lot_size must be at least 1, got {}", lot_size));
    if (!(available_cash > 0.0)) return 0;  // NaN included

    const double per_share =
        price * (1.0 + std::fabs(slippage_bps) / 10'000.0) * (1.0 + fees_pct_notional) + fees_per_share;
    const double estimate = std::floor(available_cash / per_share);
    // Beyond 2^53 shares a double no longer counts whole shares.
    if (!(estimate < 9.0e15)) return (static_cast<std::int64_t>(9.0e15) / lot_size) * lot_size;
    auto q = static_cast<std::int64_t>(estimate);
    // The division can land one share off either way; settle on the exact edge.
    while (q > 0 && static_cast<double>(q) * per_share > available_cash) --q;
    while (static_cast<double>(q + 1) * per_share <= available_cash) ++q;
    return (q / lot_size) * lot_size;
}

Trade PortfolioService::record_trade(const core::DateTime& ts, std::string_view symbol, std::string_view side,
                                     double quantity, double price, double fees, double slippage_bps) {
    return record_trade(ts, symbol, parse_side(side), quantity, price, fees, slippage_bps);
}

Trade PortfolioService::record_trade(const core::DateTime& ts, std::string_view symbol, Side side,
                                     double quantity, double price, double fees, double slippage_bps) {
    std::scoped_lock lock(impl_->mutex);
    return impl_->apply_fill(ts, symbol, side, quantity, price, fees, slippage_bps, true);
}

Trade PortfolioService::buy(std::string_view symbol, double quantity, double price) {
    const core::DateTime now = core::now_utc();
    std::scoped_lock lock(impl_->mutex);
    return impl_->apply_fill(now, symbol, Side::Buy, quantity, price, 0.0, 0.0, false);
}

Trade PortfolioService::sell(std::string_view symbol, double quantity, double price) {
    const core::DateTime now = core::now_utc();
    std::scoped_lock lock(impl_->mutex);
    return impl_->apply_fill(now, symbol, Side::Sell, quantity, price, 0.0, 0.0, false);
}

bool PortfolioService::upsert_position(std::string_view symbol, double quantity, double avg_cost) {
    check_restore(symbol, quantity, avg_cost);
    const core::DateTime now = core::now_utc();
    std::scoped_lock lock(impl_->mutex);
    Impl& m = *impl_;
    const SlotId id = m.intern(symbol);
    const bool was_open = m.slots[id].qty != 0.0;
    Slot after = m.slots[id];
    restore_into(after, quantity, avg_cost);
    // Setting what is already held changes nothing, and is no new revision.
    if (same_holding(after, m.slots[id])) return !was_open;
    if (m.store) {
        AccountRow row = m.account_row();
        row.last_updated = now;
        ++row.revision;
        m.persist([&](Store& s) {
            s.write_position(after);
            s.write_account(row);
        });
    }
    m.slots[id] = std::move(after);
    m.last_updated = now;
    ++m.revision;
    return !was_open;
}

std::vector<bool> PortfolioService::restore_positions(const std::vector<PositionRestore>& positions) {
    check_restores(positions);
    const core::DateTime now = core::now_utc();
    std::scoped_lock lock(impl_->mutex);
    Impl& m = *impl_;
    // Work on copies of the slots, so memory changes only once the store has
    // taken every row.
    std::vector<std::pair<SlotId, Slot>> after;
    std::vector<bool> opened;
    after.reserve(positions.size());
    for (const auto& p : positions) {
        const SlotId id = m.intern(p.symbol);
        Slot slot = m.slots[id];
        for (const auto& [prev_id, prev] : after)
            if (prev_id == id) slot = prev;
        opened.push_back(slot.qty == 0.0);
        restore_into(slot, p.quantity, p.avg_cost);
        after.emplace_back(id, std::move(slot));
    }
    // Restoring what the store already holds (a restart whose two files
    // agree) writes nothing and is no new revision.
    const bool changes = std::any_of(after.begin(), after.end(), [&](const auto& entry) {
        return !same_holding(entry.second, m.slots[entry.first]);
    });
    if (!changes) return opened;
    if (m.store) {
        AccountRow row = m.account_row();
        row.last_updated = now;
        ++row.revision;
        m.persist([&](Store& s) {
            for (const auto& [id, slot] : after) s.write_position(slot);
            s.write_account(row);
        });
    }
    for (auto& [id, slot] : after) m.slots[id] = std::move(slot);
    m.last_updated = now;
    ++m.revision;
    return opened;
}

void PortfolioService::restore_state(double cash, const std::vector<PositionRestore>& positions,
                                     std::int64_t revision) {
    if (!std::isfinite(cash)) throw core::ValueError(fmt::format("Cash must be finite, got {}", number_text(cash)));
    if (revision < 0) throw core::ValueError(fmt::format("Revision must not be negative, got {}", revision));
    check_restores(positions);
    const core::DateTime now = core::now_utc();
    std::scoped_lock lock(impl_->mutex);
    Impl& m = *impl_;
    // Every held position is closed unless the state lists it; listed ones
    // take the listed quantity and cost (the last entry of a symbol wins).
    std::vector<Slot> after = m.slots;
    for (Slot& slot : after) {
        slot.qty = 0.0;
        slot.avg_cost = 0.0;
    }
    for (const auto& p : positions) {
        const SlotId id = m.intern(p.symbol);
        if (id >= after.size()) after.push_back(m.slots[id]);
        restore_into(after[id], p.quantity, p.avg_cost);
    }
    if (m.store) {
        AccountRow row = m.account_row();
        row.cash = cash;
        row.last_updated = now;
        row.revision = revision;
        m.persist([&](Store& s) {
            for (std::size_t i = 0; i < after.size(); ++i)
                if (!same_holding(after[i], m.slots[i])) s.write_position(after[i]);
            s.write_account(row);
        });
    }
    m.slots = std::move(after);
    m.cash = cash;
    m.last_updated = now;
    m.revision = revision;
}

std::int64_t PortfolioService::revision() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->revision;
}

const std::shared_ptr<BackendApiClient>& PortfolioService::api_client() const { return impl_->options.api_client; }

BackendApiClient::~BackendApiClient() = default;

std::vector<core::Json> PortfolioService::get_trades(std::optional<std::size_t> limit) const {
    std::scoped_lock lock(impl_->mutex);
    const auto& all = impl_->trades;
    std::vector<core::Json> out;
    const std::size_t first = impl_->first_of_latest(all.size(), limit);
    out.reserve(all.size() - first);
    for (std::size_t i = first; i < all.size(); ++i) out.push_back(all[i].to_dict());
    return out;
}

std::vector<Trade> PortfolioService::trades(std::optional<std::size_t> limit) const {
    std::scoped_lock lock(impl_->mutex);
    const auto& all = impl_->trades;
    const std::size_t first = impl_->first_of_latest(all.size(), limit);
    return std::vector<Trade>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
}

std::size_t PortfolioService::trade_count() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->trades.size();
}

double PortfolioService::revalue_and_snapshot(const core::DateTime& timestamp, const PriceMap& prices) {
    std::scoped_lock lock(impl_->mutex);
    impl_->mark_all(prices);
    return impl_->take_snapshot(timestamp);
}

double PortfolioService::revalue_and_snapshot(const core::DateTime& timestamp, std::span<const SlotPrice> prices) {
    std::scoped_lock lock(impl_->mutex);
    for (const SlotPrice& p : prices) impl_->mark(p.slot, p.price);
    return impl_->take_snapshot(timestamp);
}

double PortfolioService::revalue_and_snapshot(const core::DateTime& timestamp, SlotId slot, double price) {
    std::scoped_lock lock(impl_->mutex);
    impl_->mark(slot, price);
    return impl_->take_snapshot(timestamp);
}

SlotId PortfolioService::slot(std::string_view symbol) {
    std::scoped_lock lock(impl_->mutex);
    return impl_->intern(symbol);
}

void PortfolioService::mark(SlotId slot, double price) {
    std::scoped_lock lock(impl_->mutex);
    impl_->mark(slot, price);
}

void PortfolioService::mark(std::string_view symbol, double price) {
    std::scoped_lock lock(impl_->mutex);
    if (Slot* s = impl_->find_slot(symbol); s && usable_price(price)) s->mark = price;
}

double PortfolioService::equity() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->cash + impl_->positions_value();
}

double PortfolioService::snapshot(const core::DateTime& timestamp) {
    std::scoped_lock lock(impl_->mutex);
    return impl_->take_snapshot(timestamp);
}

std::vector<EquitySnapshot> PortfolioService::snapshots() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->snapshots.records(0, impl_->snapshots.size());
}

std::size_t PortfolioService::snapshot_count() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->snapshots.size();
}

void PortfolioService::read_snapshots(const std::function<void(const SnapshotColumns&)>& reader) const {
    std::scoped_lock lock(impl_->mutex);
    const SnapshotLog& log = impl_->snapshots;
    reader(SnapshotColumns{log.micros(), log.equity(), log.cash()});
}

core::Json PortfolioService::equity_curve(std::optional<std::size_t> max_points) const {
    std::scoped_lock lock(impl_->mutex);
    const SnapshotLog& log = impl_->snapshots;
    core::Json out = core::Json::array();
    for (const EquitySnapshot& s : log.records(impl_->first_of_latest(log.size(), max_points), log.size())) {
        core::Json point = core::Json::object();
        point["timestamp"] = s.timestamp.iso();
        point["equity"] = s.equity;
        out.push_back(std::move(point));
    }
    return out;
}

void PortfolioService::reserve_snapshots(std::size_t count) {
    std::scoped_lock lock(impl_->mutex);
    impl_->snapshots.reserve(impl_->snapshots.size() + count);
}

double PortfolioService::session_start_equity() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->session_start_equity;
}

std::size_t PortfolioService::session_start_snapshot() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->session_start_snapshot;
}

PortfolioService::WriteBatch::WriteBatch(PortfolioService& service) : service_(&service) {
    std::scoped_lock lock(service_->impl_->mutex);
    ++service_->impl_->batches;
}

PortfolioService::WriteBatch::~WriteBatch() {
    if (!service_) return;
    try {
        commit();
    } catch (const std::exception& e) {
        logger()->error("Could not store the batch of portfolio writes: {}", core::text::error_text(e));
    }
}

void PortfolioService::WriteBatch::commit() {
    if (!service_) return;
    Impl& m = *service_->impl_;
    service_ = nullptr;
    std::scoped_lock lock(m.mutex);
    if (--m.batches == 0) m.commit_batch();
}

void PortfolioService::flush() {
    std::scoped_lock lock(impl_->mutex);
    impl_->flush_snapshots();
}

}  // namespace velmora::trader_core::portfolio
