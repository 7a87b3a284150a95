/*
 * Keeps trading state in one SQLite file: orders, positions and a single account row. The
 * constructor creates the three tables when they are missing. After that, each method opens a
 * fresh connection through the shared DatabaseFile, runs its statements and lets the connection
 * go; writes run inside c.immediate. Rows come back through order_of and position_of, which read
 * columns by position in the order kOrderColumns and kPositionColumns list them, so those lists,
 * the placeholders and the readers must change together. Symbols are upper-cased on each write and
 * lookup, and times go in through ts_text and come back through _parse_ts.
 */
#include "velmora/data/ledgerbase.hpp"

#include <utility>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/sqlite.hpp"
#include "velmora/core/text.hpp"
#include "velmora/utils/currency.hpp"

namespace velmora::data {
namespace {

namespace sql = core::sqlite;
using core::DateTime;

// The order here fixes the index each getColumn call in order_of reads (id at 0 through
// cancelled_at at 16) and the order of the values bound in save_order.
constexpr const char* kOrderColumns =
    "id, symbol, qty, side, order_type, status, time_in_force, price, filled_avg_price, filled_qty, commission, "
    "slippage_applied, total_cost, created_at, submitted_at, filled_at, cancelled_at";
// The order here fixes the indices position_of reads (symbol at 0 through updated_at at 6) and the
// order of the values bound in update_position.
constexpr const char* kPositionColumns =
    "symbol, qty, avg_price, market_value, unrealized_pnl, unrealized_pnl_pct, updated_at";

// Each symbol written or looked up passes through here, so "ogdc" and "OGDC" name the same row.
std::string upper(std::string_view symbol) { return core::text::upper(symbol); }

// Stored time text: UTC, so that comparing texts compares instants.
std::string ts_text(const DateTime& t) { return t.to_utc().iso(); }
// An unset time stays unset instead of becoming text, so nullable columns such as filled_at keep
// no value.
std::optional<std::string> ts_text(const std::optional<DateTime>& t) {
    return t ? std::optional<std::string>(ts_text(*t)) : std::nullopt;
}

// The opt_ readers turn a NULL column into an empty optional instead of reading it as 0 or as
// empty text.
std::optional<double> opt_double(const SQLite::Statement& row, int i) {
    const SQLite::Column c = row.getColumn(i);
    return c.isNull() ? std::nullopt : std::optional<double>(c.getDouble());
}
std::optional<std::int64_t> opt_int(const SQLite::Statement& row, int i) {
    const SQLite::Column c = row.getColumn(i);
    return c.isNull() ? std::nullopt : std::optional<std::int64_t>(c.getInt64());
}
std::optional<std::string> opt_text(const SQLite::Statement& row, int i) {
    const SQLite::Column c = row.getColumn(i);
    return c.isNull() ? std::nullopt : std::optional<std::string>(c.getString());
}
// Used for NOT NULL time columns. _parse_ts gives none only for null or empty text, which is
// exactly when this throws.
DateTime required_ts(const SQLite::Statement& row, int i) {
    std::optional<DateTime> t = _parse_ts(opt_text(row, i));
    if (!t) throw core::ValueError(fmt::format("Invalid isoformat string: {}", core::text::quoted("")));
    return *t;
}

// Indices follow kOrderColumns. A NULL commission or slippage_applied reads as 0.0, so an order
// read back always has both set; created_at must parse, while the other times may be absent.
Order order_of(const SQLite::Statement& row) {
    Order o;
    o.id = row.getColumn(0).getString();
    o.symbol = row.getColumn(1).getString();
    o.qty = row.getColumn(2).getInt64();
    o.side = utils::order_side_from(row.getColumn(3).getString());
    o.order_type = utils::order_type_from(row.getColumn(4).getString());
    o.status = utils::order_status_from(row.getColumn(5).getString());
    o.time_in_force = utils::time_in_force_from(row.getColumn(6).getString());
    o.price = opt_double(row, 7);
    o.filled_avg_price = opt_double(row, 8);
    o.filled_qty = opt_int(row, 9);
    o.commission = opt_double(row, 10).value_or(0.0);
    o.slippage_applied = opt_double(row, 11).value_or(0.0);
    o.total_cost = opt_double(row, 12);
    o.created_at = required_ts(row, 13);
    o.submitted_at = _parse_ts(opt_text(row, 14));
    o.filled_at = _parse_ts(opt_text(row, 15));
    o.cancelled_at = _parse_ts(opt_text(row, 16));
    return o;
}

// Braced in Position's field order: symbol, qty, avg_price, the three optional values, then
// updated_at.
Position position_of(const SQLite::Statement& row) {
    return Position{row.getColumn(0).getString(), row.getColumn(1).getInt64(), row.getColumn(2).getDouble(),
                    opt_double(row, 3),           opt_double(row, 4),          opt_double(row, 5),
                    required_ts(row, 6)};
}

// Always targets id 1, the only id the table's CHECK allows. ON CONFLICT makes the first write an
// insert and later ones updates, all in one statement. Each amount goes through utils::format_pkr
// before binding, and updated_at is set to now.
void upsert_account(sql::Connection& c, double balance, double equity, double buying_power) {
    c.execute(
        "INSERT INTO account (id, balance, equity, buying_power, updated_at) VALUES (1, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET balance = excluded.balance, equity = excluded.equity, "
        "buying_power = excluded.buying_power, updated_at = excluded.updated_at",
        utils::format_pkr(balance), utils::format_pkr(equity), utils::format_pkr(buying_power),
        ts_text(core::now_utc()));
}

}  // namespace

// Text without an offset is labelled UTC without shifting, and text with an offset is converted:
// 10:00 with no offset reads as 10:00 UTC, while 10:00+05:00 reads as 05:00 UTC.
std::optional<DateTime> _parse_ts(std::optional<std::string_view> value) {
    // A missing value and empty text both mean no time, so an empty column never reaches
    // parse_iso.
    if (!value || value->empty()) return std::nullopt;
    const DateTime t = DateTime::parse_iso(*value);
    return t.is_aware() ? t.to_utc() : t.replace_offset(0);
}

// create_folder is false, so a path inside a folder that does not exist fails here instead of
// creating the folder.
Ledgerbase::Ledgerbase(const std::filesystem::path& db_path)
    : db_path_(db_path),
      file_(std::make_shared<const sql::DatabaseFile>(
          db_path, sql::OpenOptions{.create_file = true, .create_folder = false})) {
    // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a file whose tables have
    // another shape is not altered here.
    sql::Connection c = file_->open();
    c.exec(
        "CREATE TABLE IF NOT EXISTS orders ("
        " id TEXT PRIMARY KEY,"
        " symbol TEXT NOT NULL,"
        " qty INTEGER NOT NULL,"
        " side TEXT NOT NULL,"
        " order_type TEXT NOT NULL,"
        " status TEXT NOT NULL,"
        " time_in_force TEXT NOT NULL,"
        " price REAL,"
        " filled_avg_price REAL,"
        " filled_qty INTEGER,"
        " commission REAL DEFAULT 0.0,"
        " slippage_applied REAL DEFAULT 0.0,"
        " total_cost REAL,"
        " created_at TEXT NOT NULL,"
        " submitted_at TEXT,"
        " filled_at TEXT,"
        " cancelled_at TEXT)");
    c.exec(
        "CREATE TABLE IF NOT EXISTS positions ("
        " symbol TEXT PRIMARY KEY,"
        " qty INTEGER NOT NULL,"
        " avg_price REAL NOT NULL,"
        " market_value REAL,"
        " unrealized_pnl REAL,"
        " unrealized_pnl_pct REAL,"
        " updated_at TEXT NOT NULL)");
    // CHECK (id = 1) limits this table to a single row; upsert_account always writes that id.
    c.exec(
        "CREATE TABLE IF NOT EXISTS account ("
        " id INTEGER PRIMARY KEY CHECK (id = 1),"
        " balance REAL NOT NULL,"
        " equity REAL NOT NULL,"
        " buying_power REAL NOT NULL,"
        " updated_at TEXT NOT NULL)");
}

const std::filesystem::path& Ledgerbase::file() const { return file_->file(); }

// Each call makes a new connection, and nothing is held between operations, so each public method
// opens its own.
sql::Connection Ledgerbase::open() const {
    return file_->open();
}

// ---- Orders ------------------------------------------------------------------

void Ledgerbase::save_order(const Order& o) const {
    sql::Connection c = open();
    c.immediate([&] {
        // Seventeen placeholders, one per column of kOrderColumns, are bound in that order. INSERT
        // OR REPLACE swaps the entire row for an existing id, so fields left unset in o overwrite
        // what was stored.
        c.execute(fmt::format("INSERT OR REPLACE INTO orders ({}) VALUES "
                              "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                              kOrderColumns),
                  o.id, upper(o.symbol), o.qty, utils::value(o.side), utils::value(o.order_type),
                  utils::value(o.status), utils::value(o.time_in_force), o.price, o.filled_avg_price, o.filled_qty,
                  o.commission, o.slippage_applied, o.total_cost, ts_text(o.created_at), ts_text(o.submitted_at),
                  ts_text(o.filled_at), ts_text(o.cancelled_at));
    });
}

std::vector<Order> Ledgerbase::get_orders(std::optional<OrderStatus> status,
                                          const std::optional<std::string>& symbol) const {
    // WHERE 1=1 lets each filter be appended as " AND ..." without tracking whether it is the
    // first.
    std::string query = fmt::format("SELECT {} FROM orders WHERE 1=1", kOrderColumns);
    std::optional<std::string> status_text;
    std::optional<std::string> symbol_key;
    if (status) {
        query += " AND status = ?";
        status_text = std::string(utils::value(*status));
    }
    // An empty symbol adds no filter, instead of matching rows whose symbol is empty text.
    if (symbol && !symbol->empty()) {
        query += " AND symbol = ?";
        symbol_key = upper(*symbol);
    }
    // This sorts the stored text newest first, which is time order because each created_at is
    // written through ts_text.
    query += " ORDER BY created_at DESC";
    sql::Connection c = open();
    SQLite::Statement st(c.db(), query);
    // Placeholders are numbered from 1 in the order the filters were appended: status alone puts
    // status at 1; status and symbol put status at 1 and symbol at 2; symbol alone puts symbol at
    // 1.
    int index = 0;
    if (status_text) sql::bind_value(st, ++index, *status_text);
    if (symbol_key) sql::bind_value(st, ++index, *symbol_key);
    std::vector<Order> out;
    while (st.executeStep()) out.push_back(order_of(st));
    return out;
}

std::optional<Order> Ledgerbase::get_order_by_id(const std::string& order_id) const {
    sql::Connection c = open();
    std::optional<Order> out;
    // id is the primary key, so at most one row matches; when none does, out stays empty.
    c.each_row(fmt::format("SELECT {} FROM orders WHERE id = ?", kOrderColumns),
               [&](const SQLite::Statement& row) { out = order_of(row); }, order_id);
    return out;
}

void Ledgerbase::update_order_status(const std::string& order_id, OrderStatus status,
                                     const OrderUpdate& update) const {
    // Only fixed column names go into the statement text; every value is bound.
    std::string sets = "status = ?";
    // Each present field adds its column in a fixed order, which the binds below repeat exactly.
    if (update.filled_avg_price) sets += ", filled_avg_price = ?";
    if (update.filled_qty) sets += ", filled_qty = ?";
    if (update.filled_at) sets += ", filled_at = ?";
    if (update.cancelled_at) sets += ", cancelled_at = ?";
    sql::Connection c = open();
    c.immediate([&] {
        SQLite::Statement st(c.db(), "UPDATE orders SET " + sets + " WHERE id = ?");
        // Example: with filled_qty and cancelled_at given, sets is "status = ?, filled_qty = ?,
        // cancelled_at = ?", bound as status at 1, quantity at 2, time at 3 and the id at 4. An id
        // that matches no row updates nothing.
        int index = 0;
        sql::bind_value(st, ++index, utils::value(status));
        if (update.filled_avg_price) sql::bind_value(st, ++index, *update.filled_avg_price);
        if (update.filled_qty) sql::bind_value(st, ++index, *update.filled_qty);
        if (update.filled_at) sql::bind_value(st, ++index, ts_text(*update.filled_at));
        if (update.cancelled_at) sql::bind_value(st, ++index, ts_text(*update.cancelled_at));
        sql::bind_value(st, ++index, order_id);
        st.exec();
    });
}

// ---- Positions and account --------------------------------------------------

std::vector<Position> Ledgerbase::get_positions() const {
    sql::Connection c = open();
    std::vector<Position> out;
    // There is no ORDER BY, so rows come in whatever order SQLite returns them.
    c.each_row(fmt::format("SELECT {} FROM positions", kPositionColumns),
               [&](const SQLite::Statement& row) { out.push_back(position_of(row)); });
    return out;
}

std::optional<Position> Ledgerbase::get_position(const std::string& symbol) const {
    sql::Connection c = open();
    std::optional<Position> out;
    // Upper-casing the symbol matches the form in which update_position stored it.
    c.each_row(fmt::format("SELECT {} FROM positions WHERE symbol = ?", kPositionColumns),
               [&](const SQLite::Statement& row) { out = position_of(row); }, upper(symbol));
    return out;
}

void Ledgerbase::update_position(const std::string& symbol, std::int64_t qty, double price,
                                 const PositionValues& values) const {
    sql::Connection c = open();
    c.immediate([&] {
        // One upsert statement. Values left out of `values` are bound as absent and replace any
        // earlier ones, and updated_at is always now, never a caller's time.
        c.execute(fmt::format("INSERT INTO positions ({}) VALUES (?, ?, ?, ?, ?, ?, ?) "
                              "ON CONFLICT(symbol) DO UPDATE SET qty = excluded.qty, "
                              "avg_price = excluded.avg_price, market_value = excluded.market_value, "
                              "unrealized_pnl = excluded.unrealized_pnl, "
                              "unrealized_pnl_pct = excluded.unrealized_pnl_pct, updated_at = excluded.updated_at",
                              kPositionColumns),
                  upper(symbol), qty, price, values.market_value, values.unrealized_pnl, values.unrealized_pnl_pct,
                  ts_text(core::now_utc()));
    });
}

void Ledgerbase::delete_position(const std::string& symbol) const {
    sql::Connection c = open();
    // Deleting an absent symbol affects no row and raises no error.
    c.immediate([&] { c.execute("DELETE FROM positions WHERE symbol = ?", upper(symbol)); });
}

void Ledgerbase::update_balance(double balance) const {
    sql::Connection c = open();
    c.immediate([&] {
        // Read and write under one write lock: no other writer can change
        // equity or buying power in between.
        double equity = balance;
        double buying_power = balance;
        c.each_row("SELECT equity, buying_power FROM account WHERE id = 1", [&](const SQLite::Statement& row) {
            equity = row.getColumn(0).getDouble();
            buying_power = row.getColumn(1).getDouble();
        });
        upsert_account(c, balance, equity, buying_power);
    });
}

void Ledgerbase::update_account(double balance, double equity, double buying_power) const {
    sql::Connection c = open();
    c.immediate([&] { upsert_account(c, balance, equity, buying_power); });
}

std::optional<Account> Ledgerbase::get_account() const {
    sql::Connection c = open();
    std::optional<Account> out;
    c.each_row("SELECT balance, equity, buying_power, updated_at FROM account WHERE id = 1",
               [&](const SQLite::Statement& row) {
                   // updated_at is NOT NULL in the table, hence required_ts.
                   out = Account{row.getColumn(0).getDouble(), row.getColumn(1).getDouble(),
                                 row.getColumn(2).getDouble(), required_ts(row, 3)};
               });
    return out;
}

void Ledgerbase::clear_all() const {
    sql::Connection c = open();
    // The account row is left untouched, and both deletes share one transaction.
    c.immediate([&] {
        c.exec("DELETE FROM orders");
        c.exec("DELETE FROM positions");
    });
}

}  // namespace velmora::data
