#pragma once
// The order store: orders, positions and one account row in one SQLite file.
//
//   Ledgerbase store("state/velmora.db");
//   store.save_order({.id = "o-1", .symbol = "ogdc", .qty = 100, .side = OrderSide::BUY,
//                     .order_type = OrderType::MARKET, .status = OrderStatus::PENDING,
//                     .time_in_force = TimeInForce::DAY, .created_at = core::now_utc()});
//   store.update_order_status("o-1", OrderStatus::FILLED, {.filled_avg_price = 201.5, .filled_qty = 100});
//   store.update_position("ogdc", 100, 201.5);
//   store.update_account(979'850.0, 1'000'000.0, 979'850.0);
//
// What it guarantees:
//   * Nothing is kept open between calls: every operation opens its own
//     connection (busy time-out 5 s), so any number of stores, in one process
//     or several, may share a file and see each other's writes at once.
//   * The path is made absolute when the store is built, so a later change of
//     the working folder never opens another file; SQLite's in-memory name is
//     refused (ValueError), as it would give every call an empty database.
//     A missing file is created, a missing folder is not.
//   * Every write is one immediate transaction: the write lock is taken
//     first (asked for again while other writers keep winning it, up to
//     30 s in all), the statements run, then commit; on any failure it is rolled
//     back and the error propagates unchanged. Upserts are single statements,
//     so two writers of the same position or of the account never collide or
//     lose an update.
//   * Symbols are stored upper-cased (orders and positions alike) and looked
//     up upper-cased. Times are stored as UTC ISO text (…+00:00), so text order
//     is time order; every time read back is UTC (see _parse_ts).
//   * Account amounts are rounded to 2 decimals (format_pkr) when written;
//     position values are stored as given.
//
// Errors: opening failures are core::RuntimeError naming the file; statement
// failures (constraints, locks held past the waits, a missing table) are
// SQLite::Exception; a stored time that is not ISO 8601 makes the reading
// operation fail with core::ValueError, as does a stored enumeration text
// that is not a member.
//
// Durability is SQLite's default (rollback journal, synchronous=FULL): a
// commit is on the disk when the call returns, so neither a crash of the
// process nor a power cut loses it. That costs one or two disk flushes per
// write (see docs/persistence.md).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/datetime.hpp"
#include "velmora/utils/enums.hpp"

namespace velmora::core::sqlite {
class DatabaseFile;
class Connection;
}  // namespace velmora::core::sqlite

namespace velmora::data {

using utils::OrderSide;
using utils::OrderStatus;
using utils::OrderType;
using utils::TimeInForce;

struct Order {
    std::string id;
    std::string symbol;
    std::int64_t qty = 0;
    OrderSide side = OrderSide::BUY;
    OrderType order_type = OrderType::MARKET;
    OrderStatus status = OrderStatus::PENDING;
    TimeInForce time_in_force = TimeInForce::DAY;
    std::optional<double> price;
    std::optional<double> filled_avg_price;
    std::optional<std::int64_t> filled_qty;
    /// Stored as given (null included); always set on an order read back (null reads as 0.0).
    std::optional<double> commission;
    std::optional<double> slippage_applied;
    std::optional<double> total_cost;
    core::DateTime created_at;
    std::optional<core::DateTime> submitted_at;
    std::optional<core::DateTime> filled_at;
    std::optional<core::DateTime> cancelled_at;

    friend bool operator==(const Order&, const Order&) = default;
};

struct Position {
    std::string symbol;
    std::int64_t qty = 0;
    double avg_price = 0.0;
    std::optional<double> market_value;
    std::optional<double> unrealized_pnl;
    std::optional<double> unrealized_pnl_pct;
    core::DateTime updated_at;

    friend bool operator==(const Position&, const Position&) = default;
};

struct Account {
    double balance = 0.0;
    double equity = 0.0;
    double buying_power = 0.0;
    core::DateTime updated_at;

    friend bool operator==(const Account&, const Account&) = default;
};

/// The fill or cancel data of update_order_status: only the values given are
/// written (0 and 0.0 included); the other columns keep what they hold.
struct OrderUpdate {
    std::optional<double> filled_avg_price;
    std::optional<std::int64_t> filled_qty;
    std::optional<core::DateTime> filled_at;
    std::optional<core::DateTime> cancelled_at;
};

/// The optional values of update_position; each left out is stored as null.
struct PositionValues {
    std::optional<double> market_value;
    std::optional<double> unrealized_pnl;
    std::optional<double> unrealized_pnl_pct;
};

/// Reads a stored time: none for none or empty text; text without an offset
/// is taken as UTC; text with one is converted to UTC. A date alone is
/// midnight. ValueError "Invalid isoformat string: '<text>'" otherwise.
std::optional<core::DateTime> _parse_ts(std::optional<std::string_view> value);

class Ledgerbase {
public:
    /// Resolves `db_path`, creates the file when missing (not its folder) and
    /// the tables orders, positions and account when missing; an existing
    /// table is left as it is.
    explicit Ledgerbase(const std::filesystem::path& db_path = "velmora.db");

    /// The path as given to the constructor.
    const std::filesystem::path& db_path() const { return db_path_; }
    /// The absolute path of the database file every operation opens.
    const std::filesystem::path& file() const;

    // ---- Orders --------------------------------------------------------------

    /// Adds the order, or replaces the whole row with the same id.
    void save_order(const Order& order) const;
    /// Orders, newest created_at first, filtered by status and by symbol
    /// (compared upper-cased; an empty symbol filters nothing).
    std::vector<Order> get_orders(std::optional<OrderStatus> status = std::nullopt,
                                  const std::optional<std::string>& symbol = std::nullopt) const;
    std::optional<Order> get_order_by_id(const std::string& order_id) const;
    /// Sets the status and the values given in `update`; an unknown id
    /// changes nothing and is no error. No column can be set back to null.
    void update_order_status(const std::string& order_id, OrderStatus status, const OrderUpdate& update = {}) const;

    // ---- Positions and account ----------------------------------------------

    /// Every position, in the order the table gives.
    std::vector<Position> get_positions() const;
    std::optional<Position> get_position(const std::string& symbol) const;
    /// Creates or rewrites the position of `symbol`: quantity, average price,
    /// the three optional values (null where not given) and updated_at = now.
    /// A quantity of 0 is stored like any other.
    void update_position(const std::string& symbol, std::int64_t qty, double price,
                         const PositionValues& values = {}) const;
    /// Removes the position; an unknown symbol is no error.
    void delete_position(const std::string& symbol) const;
    /// Sets the balance and keeps the stored equity and buying power; without
    /// an account row all three start at `balance`. One transaction.
    void update_balance(double balance) const;
    /// Writes the single account row, each amount rounded to 2 decimals.
    void update_account(double balance, double equity, double buying_power) const;
    std::optional<Account> get_account() const;
    /// Empties orders and positions in one transaction; the account stays.
    void clear_all() const;

private:
    core::sqlite::Connection open() const;

    std::filesystem::path db_path_;
    // Shared by copies of the store: it holds only the resolved path and options.
    std::shared_ptr<const core::sqlite::DatabaseFile> file_;
};

}  // namespace velmora::data
