#pragma once
// The paper portfolio: cash, positions at average cost, realised and
// unrealised P&L, the trade history and an equity curve of valuation
// snapshots. One service is shared by the backtest and the live engine.
//
// Accounting (docs/portfolio.md has every formula):
//   * A position is a signed quantity (negative = short) and an average cost
//     per share that includes the fees of the fills that opened it.
//   * A fill that reduces a position realises (price - avg_cost) x closed
//     quantity (sign-flipped for a short) less the fees of the closed part; a
//     fill that goes through zero closes the old side and opens the other at
//     the fill price.
//   * Cash moves by quantity x price and the fees; equity is cash plus every
//     position at its mark. A fill also marks its symbol at the fill price.
//
// Storage: in memory, or, with a db_url "sqlite:///<path>", one SQLite file
// (one per bot) on one connection kept open for the service's lifetime, which
// also holds the file's writer lock: a second service on the same file, in
// this or another process, is refused instead of silently overwriting the
// first one's cash and trades.
// Trades, positions and cash are written in one transaction per change before
// the change shows in memory, so a failed write leaves both unchanged.
// Equity snapshots are kept in memory and written in batches (every
// `snapshot_batch` snapshots, with any other write, on flush() and on
// destruction). Reopening the file restores cash, positions, marks, trades and
// snapshots; a stored position whose symbol is no name (core::text::name_fault)
// is left out with a warning and its row left in the file as it is.
//
// Threads: every member takes one mutex, so a summary or metrics read on a
// worker thread never sees half of a fill or revaluation made on another.
//
// Backtest fast path: intern each symbol once with slot(), then mark(slot, p)
// and snapshot(ts) (or revalue_and_snapshot(ts, slot, p)) per bar. These touch
// a small flat array and append 24 bytes to the snapshot columns: no
// allocation per bar beyond the columns' amortised growth, none after
// reserve_snapshots().

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/datetime.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/json.hpp"

namespace velmora::net {
struct HttpResponse;
}

namespace velmora::trader_core::portfolio {

/// A reader of the trading backend handed to the service (a warm start's
/// backend session): one GET of a path under the backend's base URL. The
/// service keeps it for its own backend reads.
class BackendApiClient {
public:
    virtual ~BackendApiClient();
    virtual net::HttpResponse get(const std::string& path) const = 0;
};

/// One saved position to write back into the store.
struct PositionRestore {
    std::string symbol;
    double quantity = 0.0;
    double avg_cost = 0.0;
};

/// Symbol -> price in rupees. Keys are matched to positions without regard to
/// ASCII letter case.
using PriceMap = std::map<std::string, double>;

/// Index of an interned symbol; stable for the service's lifetime.
using SlotId = std::uint32_t;

enum class Side { Buy, Sell };

/// "BUY" or "SELL".
std::string_view side_name(Side side);
/// "BUY"/"SELL" in any letter case; anything else is a core::ValueError
/// "Side must be BUY or SELL, got '<text>'".
Side parse_side(std::string_view text);

/// One open position as a summary shows it.
struct PositionRow {
    std::string symbol;
    double qty = 0.0;       ///< signed: negative for a short
    double avg_cost = 0.0;  ///< per share, fees of the opening fills included

    /// {"symbol", "qty", "avg_cost"}.
    core::Json to_dict() const;
    friend bool operator==(const PositionRow&, const PositionRow&) = default;
};

/// The portfolio at one moment. Members are in the order of the keyword form
/// (cash, positions, unrealized_pnl, realized_pnl, equity, last_updated).
struct PortfolioSummary {
    double cash = 0.0;
    /// Open positions only, in the order their symbols were first seen.
    std::vector<PositionRow> positions;
    double unrealized_pnl = 0.0;
    double realized_pnl = 0.0;
    double equity = 0.0;
    /// Time of the latest change (a fill's or snapshot's time, or the clock's
    /// time for a cash change or position restore); none before any change.
    std::optional<core::DateTime> last_updated;
    /// The store's revision of cash and positions at this reading (see
    /// PortfolioService::revision). Not part of the keyword form.
    std::int64_t revision = 0;

    /// The open position of `symbol` (any letter case), or nullptr.
    const PositionRow* find(std::string_view symbol) const;
    /// {"cash", "positions", "unrealized_pnl", "realized_pnl", "equity",
    ///  "last_updated" (ISO text or null)}.
    core::Json to_dict() const;
};

/// One applied fill.
struct Trade {
    std::int64_t id = 0;  ///< 1, 2, 3 ... in recording order, kept across reopening
    core::DateTime ts;
    std::string symbol;  ///< upper case
    std::string side;    ///< "BUY" or "SELL"
    double quantity = 0.0;
    double price = 0.0;  ///< the fill price per share
    double cost = 0.0;   ///< quantity x price, without fees
    double fees = 0.0;
    double slippage_bps = 0.0;  ///< as given; informational (price already includes it)
    double pnl_realized = 0.0;  ///< P&L this fill realised, its fees included

    /// {"id", "ts" (ISO text), "symbol", "side", "quantity", "price", "cost",
    ///  "fees", "slippage_bps", "pnl_realized"}.
    core::Json to_dict() const;
};

/// One valuation of the portfolio.
struct EquitySnapshot {
    core::DateTime timestamp;
    double equity = 0.0;
    double cash = 0.0;
    double positions_value = 0.0;  ///< sum of qty x mark (shorts negative): equity - cash

    /// {"timestamp" (ISO text), "equity", "cash", "positions_value"}.
    core::Json to_dict() const;
};

/// The snapshots as columns, in the order they were taken: what the service
/// keeps (24 bytes a snapshot), lent without copying.
struct SnapshotColumns {
    std::span<const std::int64_t> utc_micros;  ///< instants, microseconds since the Unix epoch
    std::span<const double> equity;
    std::span<const double> cash;
};

/// A price for an interned symbol (the backtest's revaluation input).
struct SlotPrice {
    SlotId slot = 0;
    double price = 0.0;
};

/// Everything the metrics read, taken under one lock so that a reader on
/// another thread never mixes the states before and after a write.
struct PortfolioState {
    PortfolioSummary summary;
    /// The price each summary position was valued at, in the same order.
    std::vector<double> prices;
    /// Every snapshot's instant and equity; empty unless the curve was asked for.
    std::vector<std::int64_t> snapshot_micros;
    std::vector<double> snapshot_equity;
    /// The number of snapshots and the instant of the latest (none without
    /// snapshots), whether or not the curve was asked for.
    std::size_t snapshot_count = 0;
    std::optional<std::int64_t> last_snapshot_micros;
    /// The latest snapshots as records, as many as asked for.
    std::vector<EquitySnapshot> recent_snapshots;
    std::vector<Trade> trades;  ///< empty unless asked for
    double initial_cash = 0.0;
    double session_start_equity = 0.0;
    std::size_t session_start_snapshot = 0;
};

struct PortfolioOptions {
    /// Starting cash in rupees; finite and not negative. A reopened store
    /// keeps the starting cash it was created with.
    double initial_cash = 1'000'000.0;
    /// Whether a sell may take a position below zero.
    bool allow_short = false;
    /// "sqlite:///<path>" for a file (parent folders are created), or empty
    /// (or "sqlite:///:memory:") for a portfolio kept in memory only.
    std::string db_url;
    /// The owner of the store. A store created for another non-empty bot id
    /// is refused, so two bots never share one file by mistake.
    std::string bot_id;
    /// The user whose account the store holds. A store that holds another
    /// user's account is refused with StoreOwnerError before anything is
    /// written; a store that names no user yet (a new one, or one written
    /// before owners were recorded) takes this one as its owner. Empty: no
    /// check, and no owner recorded.
    std::string user_id;
    /// Whether a buy may take cash below zero (a margin account, where the
    /// caller enforces its own leverage limit). Off: a buy that costs more
    /// than the cash is refused.
    bool allow_negative_cash = false;
    /// Persistent store only: snapshots written per batch (at least 1).
    std::size_t snapshot_batch = 256;
    /// Persistent store only: a full batch of snapshots is written once this
    /// long has passed since the store's last write (steady time), so that a
    /// fast tick stream costs at most one flush per interval; 0 writes every
    /// full batch at once. Trades and other writes are never held back.
    std::chrono::milliseconds snapshot_flush_interval{1000};
    /// The backend reader for a warm start, kept for the service's backend
    /// reads; none without a backend.
    std::shared_ptr<BackendApiClient> api_client;
    /// Persistent store only: how long a write that finds the file locked by
    /// another connection keeps asking before it fails (the SQLite layer's
    /// write wait, 30 s unless told otherwise).
    static constexpr std::chrono::milliseconds kDefaultWriteWait{30'000};
    std::chrono::milliseconds write_wait = kDefaultWriteWait;
};

/// A store opened for a user other than the one whose account it holds.
/// The message names the file, the owner and the way out (another bot id).
class StoreOwnerError : public core::ValueError {
public:
    using core::ValueError::ValueError;
};

class PortfolioService {
public:
    /// Opens (or creates) the store. Throws core::ValueError for a bad
    /// initial_cash or db_url or a store of another bot, StoreOwnerError for
    /// a store of another user, core::RuntimeError
    /// when the file cannot be opened or read, and its kind
    /// core::sqlite::WriterLockedError, naming the file, when another service
    /// (in any process) has it open.
    explicit PortfolioService(PortfolioOptions options = {});
    /// Writes any snapshots not yet stored (errors are logged, not thrown).
    ~PortfolioService();
    PortfolioService(const PortfolioService&) = delete;
    PortfolioService& operator=(const PortfolioService&) = delete;
    /// A moved-from service may only be destroyed.
    PortfolioService(PortfolioService&&) noexcept;

    // ---- State ---------------------------------------------------------------

    double initial_cash() const;
    bool allow_short() const;
    const std::string& bot_id() const;
    /// The user whose account the store holds; empty when none is recorded.
    const std::string& user_id() const;
    /// The database file, or none for an in-memory portfolio.
    std::optional<std::filesystem::path> db_path() const;

    double cash() const;
    double realized_pnl() const;
    /// Signed quantity held of `symbol` (0 when none).
    double position_qty(std::string_view symbol) const;

    /// Cash, positions and P&L with every position at its last mark.
    PortfolioSummary get_summary() const;
    /// The same, with each position whose symbol is in `prices` valued at that
    /// price instead. The marks are not changed.
    PortfolioSummary get_summary(const PriceMap& prices) const;

    /// One consistent reading of the portfolio valued at `prices` (as
    /// get_summary(prices)), with its latest `recent_snapshots` snapshots as
    /// records and, when asked, its trades and every snapshot's instant and
    /// equity (copying a long curve costs more than the rest of a reading).
    PortfolioState state(const PriceMap& prices, bool with_trades, std::size_t recent_snapshots = 0,
                         bool with_curve = true) const;

    // ---- Cash ----------------------------------------------------------------

    /// cash += delta. A non-finite delta is a core::ValueError.
    void apply_cash_adjustment(double delta);
    /// cash = amount. A non-finite amount is a core::ValueError.
    void overwrite_cash(double amount);

    // ---- Sizing ----------------------------------------------------------------

    /// The most shares, in whole multiples of `lot_size`, whose cost fits
    /// `available_cash`: quantity x per-share cost <= cash, with
    ///   per-share cost = price x (1 + |slippage_bps| / 10000)
    ///                          x (1 + fees_pct_notional) + fees_per_share.
    /// Slippage counts as a cost whatever its sign (a safety margin when the
    /// price already includes it). 0 when nothing fits (cash 0 or less
    /// included). Throws core::ValueError for a price that is not positive,
    /// negative fees, a non-finite slippage or a lot_size below 1.
    static std::int64_t calculate_affordable_quantity(double price, double fees_per_share,
                                                      double fees_pct_notional, double slippage_bps,
                                                      double available_cash, std::int64_t lot_size = 1);

    // ---- Fills ---------------------------------------------------------------

    /// Applies one fill and returns it. Refuses with core::ValueError, whose
    /// text is the reason, and changes nothing when:
    ///   "Symbol must not be empty"
    ///   "symbol '<escaped>' holds control or format characters"
    ///   "Quantity must be positive, got <q>"            (also NaN/inf)
    ///   "Price must be positive, got <p>"                (also NaN/inf)
    ///   "Fees must not be negative, got <f>"             (also NaN/inf)
    ///   "Insufficient cash: need <q*p+fees>, have <cash>" (2 decimals; buys)
    ///   "Short selling not allowed: hold <h> <SYMBOL>, cannot sell <q>"
    /// `side` is parsed with parse_side. A non-finite slippage is stored as 0.
    Trade record_trade(const core::DateTime& ts, std::string_view symbol, std::string_view side,
                       double quantity, double price, double fees = 0.0, double slippage_bps = 0.0);
    Trade record_trade(const core::DateTime& ts, std::string_view symbol, Side side, double quantity,
                       double price, double fees = 0.0, double slippage_bps = 0.0);

    /// Records an execution that already happened elsewhere (the backend's),
    /// at the clock's current time, without fees and without the cash and
    /// short checks: the local book must follow what was executed. Quantity,
    /// price and symbol are still checked as in record_trade.
    Trade buy(std::string_view symbol, double quantity, double price);
    Trade sell(std::string_view symbol, double quantity, double price);

    /// Sets a position directly (restoring saved positions): quantity 0
    /// closes it. The symbol is checked as in record_trade. The mark becomes
    /// avg_cost unless the symbol has one. Cash and realised P&L are not
    /// touched. Returns true when the symbol had no open position before.
    /// Setting what is already held writes nothing.
    bool upsert_position(std::string_view symbol, double quantity, double avg_cost);
    /// upsert_position for every entry, in one transaction: either all are
    /// stored or, on an error, none is (and memory is unchanged). Returns,
    /// per entry, whether the symbol had no open position before. Entries
    /// that all match what is held write nothing.
    std::vector<bool> restore_positions(const std::vector<PositionRestore>& positions);
    /// Takes a whole saved account in one transaction: cash becomes `cash`,
    /// the listed positions are held and every other one is closed, and the
    /// revision becomes `revision` (the one the saved account was taken at).
    /// Trades and realised P&L stay. core::ValueError for a non-finite
    /// amount, a symbol record_trade refuses or a negative revision.
    void restore_state(double cash, const std::vector<PositionRestore>& positions, std::int64_t revision);

    /// The number of changes of cash and positions this store has taken
    /// (fills, cash changes, position restores; not marks or snapshots),
    /// kept in the file with them. 0 for a store that was never changed.
    std::int64_t revision() const;

    /// The backend reader given at construction, or null.
    const std::shared_ptr<BackendApiClient>& api_client() const;

    // ---- Trades ---------------------------------------------------------------

    /// The latest `limit` trades (all without a limit), oldest first, as
    /// Trade::to_dict mappings.
    std::vector<core::Json> get_trades(std::optional<std::size_t> limit = std::nullopt) const;
    /// The same as Trade values.
    std::vector<Trade> trades(std::optional<std::size_t> limit = std::nullopt) const;
    std::size_t trade_count() const;

    // ---- Valuation -------------------------------------------------------------

    /// Marks the held positions at `prices` (symbols not held are ignored),
    /// appends a snapshot at `timestamp` and returns the equity.
    double revalue_and_snapshot(const core::DateTime& timestamp, const PriceMap& prices);
    double revalue_and_snapshot(const core::DateTime& timestamp, std::span<const SlotPrice> prices);
    double revalue_and_snapshot(const core::DateTime& timestamp, SlotId slot, double price);

    /// The slot of `symbol` (any letter case), interned on first use.
    SlotId slot(std::string_view symbol);
    /// Sets a symbol's mark. Prices that are not positive and finite are
    /// ignored everywhere: a bad tick never wipes out a valuation. An unknown
    /// slot is a core::ValueError; the string form ignores a symbol without a
    /// slot.
    void mark(SlotId slot, double price);
    void mark(std::string_view symbol, double price);
    /// cash + sum of qty x mark, without building a summary.
    double equity() const;
    /// Appends a snapshot of the current marks at `timestamp`; returns equity.
    double snapshot(const core::DateTime& timestamp);

    /// Snapshots in the order they were taken (restored ones first).
    std::vector<EquitySnapshot> snapshots() const;
    std::size_t snapshot_count() const;
    /// Calls `reader` with the snapshot columns under the lock, without
    /// copying them. `reader` must not call back into this service.
    void read_snapshots(const std::function<void(const SnapshotColumns&)>& reader) const;
    /// The latest `max_points` snapshots (all with none) as
    /// [{"timestamp", "equity"}, ...].
    core::Json equity_curve(std::optional<std::size_t> max_points = std::nullopt) const;
    void reserve_snapshots(std::size_t count);

    /// Equity when this service was opened (the starting cash for a new
    /// store) and the number of snapshots restored then: where this run's
    /// session begins.
    double session_start_equity() const;
    std::size_t session_start_snapshot() const;

    /// Writes the snapshots not yet stored. No effect in memory.
    void flush();

    /// Makes the store's writes while it lives one transaction, committed
    /// once (one disk flush instead of one per fill): a live cycle's fills.
    /// Each write is still a savepoint of its own, so a failed write is
    /// undone alone and changes neither file nor memory. commit() ends the
    /// batch (the last of nested batches commits); on failure the file is
    /// rolled back, memory is put back to where the batch's first write
    /// found it and a core::RuntimeError naming the file is raised.
    /// Destruction without commit() commits too, logging a failure. A crash
    /// before the commit loses the batch's writes, never more, and never
    /// damages the file. No effect in memory only.
    class WriteBatch {
    public:
        explicit WriteBatch(PortfolioService& service);
        ~WriteBatch();
        WriteBatch(const WriteBatch&) = delete;
        WriteBatch& operator=(const WriteBatch&) = delete;
        void commit();

    private:
        PortfolioService* service_;
    };

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::trader_core::portfolio
