/*
 * Tests the Ledgerbase store of orders, positions and a single account row in an SQLite file, and
 * the timestamp parser `_parse_ts` it relies on. Each fixture test gets its own temporary folder
 * holding velmora.db and a manual clock, so `updated_at` stamps are fixed and move only when a
 * test calls `clock.advance`. Tests write through the store's API, then check the result either
 * through the store or through a second, raw SQLite connection that sees stored text, schema and
 * row counts. The last test has two child processes write the same file at once.
 */
#include "velmora/data/ledgerbase.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/crash_child.hpp"
#include "tests/support/temp_dir.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/sqlite.hpp"

namespace core = velmora::core;
using core::DateTime;
using velmora::data::_parse_ts;
using velmora::data::Ledgerbase;
using velmora::data::Order;
using velmora::data::OrderSide;
using velmora::data::OrderStatus;
using velmora::data::OrderType;
using velmora::data::TimeInForce;
using velmora::testing::all_children_succeed;

namespace {

// Builds a DateTime at offset zero, so dates written with it read directly as UTC instants.
DateTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
    return DateTime::from_fields(y, mo, d, h, mi, s, us, 0);
}

// Every order built here is a pending GTC buy limit with the same quantity, price, commission and
// slippage; tests change only the fields they check.
Order order(const std::string& id, const std::string& symbol, DateTime created) {
    return Order{.id = id, .symbol = symbol, .qty = 100, .side = OrderSide::BUY, .order_type = OrderType::LIMIT,
                 .status = OrderStatus::PENDING, .time_in_force = TimeInForce::GTC, .price = 95.5,
                 .commission = 1.25, .slippage_applied = 0.5, .created_at = created};
}

// Keeps the listing order, so a test can compare the sequence a query returned and not just its
// members.
std::vector<std::string> ids(const std::vector<Order>& orders) {
    std::vector<std::string> out;
    for (const auto& o : orders) out.push_back(o.id);
    return out;
}

// Members are built in declaration order: the folder, then the clock, then `scoped`, which makes
// that clock the source of the `updated_at` stamps checked below.
class LedgerbaseTest : public ::testing::Test {
protected:
    std::filesystem::path db() const { return dir.path() / "velmora.db"; }
    core::sqlite::Connection raw() { return core::sqlite::Connection(db()); }

    velmora::testing::TempDir dir;
    // The expected `updated_at` strings below are this instant plus whatever each test advances.
    core::ManualClock clock{utc(2025, 1, 2, 3, 4, 5, 678901)};
    core::ScopedClock scoped{clock};
};

}  // namespace

// Offsets are converted to UTC, and a time or date without an offset is read as UTC. For example,
// 08:04:05.25+05:00 minus five hours gives 03:04:05.25 UTC.
TEST(ParseTs, ReadsEveryStoredFormAsUtc) {
    EXPECT_FALSE(_parse_ts(std::nullopt));
    EXPECT_FALSE(_parse_ts(""));
    const struct {
        const char* text;
        const char* utc_iso;
    } cases[] = {
        {"2024-01-02T03:04:05", "2024-01-02T03:04:05+00:00"},
        {"2024-01-02T08:04:05.250000+05:00", "2024-01-02T03:04:05.250000+00:00"},
        {"2024-01-02T03:04:05.000001+00:00", "2024-01-02T03:04:05.000001+00:00"},
        {"2024-01-01T22:00:00-05:00", "2024-01-02T03:00:00+00:00"},
        {"2024-01-02", "2024-01-02T00:00:00+00:00"},
    };
    // Streaming the input names the failing case in the report.
    for (const auto& c : cases) EXPECT_EQ(_parse_ts(c.text)->iso(), c.utc_iso) << c.text;
    for (const char* bad : {"yesterday", "2024-13-01", "02/01/2024"})
        EXPECT_THROW(_parse_ts(bad), core::ValueError) << bad;
}

TEST_F(LedgerbaseTest, OpensItsFileOnceAndForAll) {
    {
        Ledgerbase store(db());
        EXPECT_TRUE(std::filesystem::exists(db()));
        EXPECT_TRUE(store.get_orders().empty());
        EXPECT_TRUE(store.get_positions().empty());
        EXPECT_FALSE(store.get_account());
        // The store is destroyed at the closing brace, so the row must be in the file for the
        // reopened store to count it.
        store.update_position("hbl", 1, 1.0);
    }
    EXPECT_EQ(Ledgerbase(db()).get_positions().size(), 1u);  // an existing file keeps its rows

    // A relative path is fixed when the store is built: a later change of the
    // working folder does not open another, empty file.
    std::filesystem::create_directories(dir.path() / "elsewhere");
    std::optional<Ledgerbase> relative;
    {
        velmora::testing::ScopedCwd cwd(dir.path());
        // The relative name is resolved against the working folder in force here; the working
        // folder is restored when `cwd` leaves scope.
        relative.emplace("velmora.db");
    }
    velmora::testing::ScopedCwd cwd(dir.path() / "elsewhere");
    EXPECT_EQ(relative->get_positions().size(), 1u);
    // `db_path` reports the path as it was given, while reads still reach the file resolved at
    // construction.
    EXPECT_EQ(relative->db_path(), "velmora.db");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere" / "velmora.db"));

    // A path inside a folder that does not exist fails, and the store does not create the folder.
    EXPECT_THROW(Ledgerbase(":memory:"), core::ValueError);
    EXPECT_THROW(Ledgerbase(""), core::ValueError);
    EXPECT_THROW(Ledgerbase(dir.path() / "missing" / "x.db"), core::RuntimeError);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST_F(LedgerbaseTest, LeavesATableOfAnotherLayoutAlone) {
    raw().exec("CREATE TABLE positions (symbol TEXT, note TEXT)");
    Ledgerbase store(db());
    EXPECT_EQ(raw().scalar<std::string>("SELECT sql FROM sqlite_master WHERE name = 'positions'"),
              "CREATE TABLE positions (symbol TEXT, note TEXT)");
    // The store still works with its own tables even though the existing positions table has
    // different columns.
    EXPECT_TRUE(store.get_orders().empty());
    // The account table holds one row at most, with id 1.
    EXPECT_ANY_THROW(raw().execute("INSERT INTO account VALUES (2, 1.0, 1.0, 1.0, 'x')"));
}

TEST_F(LedgerbaseTest, OrdersRoundTripWithUpperCaseSymbolsAndUtcTimes) {
    Ledgerbase store(db());
    // 10:00 at +05:00 is 05:00 UTC, which is what the store writes and returns.
    Order o = order("o-1", "ogdc", DateTime::from_fields(2025, 1, 2, 10, 0, 0, 0, 5 * 3600));
    o.filled_qty = 0;
    o.submitted_at = DateTime::from_fields(2025, 1, 2, 10, 0, 1);  // naive: read as UTC
    store.save_order(o);
    auto back = store.get_order_by_id("o-1");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->symbol, "OGDC");
    EXPECT_EQ(back->created_at.iso(), "2025-01-02T05:00:00+00:00");
    EXPECT_EQ(back->submitted_at->iso(), "2025-01-02T10:00:01+00:00");
    Order expected = o;
    expected.symbol = "OGDC";
    // Passes because DateTime equality compares instants, so the +05:00 original equals the UTC
    // value read back.
    EXPECT_EQ(*back, expected);  // instants compare equal, whatever the offset
    // Enums are stored as lower-case words and times as ISO text with a +00:00 offset.
    EXPECT_EQ(raw().scalar<std::string>("SELECT side || ' ' || order_type || ' ' || status || ' ' || time_in_force "
                                        "|| ' ' || created_at FROM orders"),
              "buy limit pending gtc 2025-01-02T05:00:00+00:00");

    // Saving the same id replaces the whole row; a null commission reads as 0.0.
    Order again = order("o-1", "OGDC", utc(2025, 1, 3));
    // `commission` is left empty and `filled_qty` is never set: after the replace, one reads back
    // as 0.0 and the other as empty.
    again.commission.reset();
    again.qty = 7;
    store.save_order(again);
    auto rows = store.get_orders();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].qty, 7);
    EXPECT_EQ(rows[0].commission, 0.0);
    EXPECT_FALSE(rows[0].filled_qty);
    EXPECT_FALSE(store.get_order_by_id("nope"));
}

TEST_F(LedgerbaseTest, FiltersAndOrdersByInstantNewestFirst) {
    Ledgerbase store(db());
    // 10:00+05:00 is 05:00 UTC: older than 06:00 UTC although its clock reads later.
    store.save_order(order("a", "OGDC", DateTime::from_fields(2025, 1, 2, 10, 0, 0, 0, 5 * 3600)));
    // The lower-case symbol is stored as HBL, which the symbol filters below depend on.
    store.save_order(order("b", "hbl", utc(2025, 1, 2, 6)));
    Order filled = order("c", "OGDC", utc(2025, 1, 2, 7));
    filled.status = OrderStatus::FILLED;
    store.save_order(filled);
    const struct {
        std::optional<OrderStatus> status;
        std::optional<std::string> symbol;
        std::vector<std::string> expected;
    } cases[] = {
        {std::nullopt, std::nullopt, {"c", "b", "a"}},
        {std::nullopt, "", {"c", "b", "a"}},
        {std::nullopt, "ogdc", {"c", "a"}},
        {std::nullopt, "HBL", {"b"}},
        {OrderStatus::PENDING, std::nullopt, {"b", "a"}},
        {OrderStatus::FILLED, "ogdc", {"c"}},
        {OrderStatus::FILLED, "HBL", {}},
    };
    // An empty symbol acts like no filter, and symbols match regardless of case. Results are
    // sorted by instant, so "a" (05:00 UTC) comes last.
    for (const auto& c : cases)
        EXPECT_EQ(ids(store.get_orders(c.status, c.symbol)), c.expected) << c.symbol.value_or("-");
}

TEST_F(LedgerbaseTest, UpdateOrderStatusWritesOnlyWhatIsGiven) {
    Ledgerbase store(db());
    Order o = order("o-1", "OGDC", utc(2025, 1, 2));
    o.filled_at = utc(2025, 1, 2, 1);
    store.save_order(o);
    // Zeros are written, because a field counts as given when it is set, even to zero.
    store.update_order_status("o-1", OrderStatus::PARTIALLY_FILLED, {.filled_avg_price = 0.0, .filled_qty = 0});
    auto back = *store.get_order_by_id("o-1");
    EXPECT_EQ(back.status, OrderStatus::PARTIALLY_FILLED);
    EXPECT_EQ(back.filled_avg_price, 0.0);
    EXPECT_EQ(back.filled_qty, 0);
    EXPECT_EQ(back.filled_at, utc(2025, 1, 2, 1));  // not given: kept
    // 09:00+05:00 is stored as 04:00 UTC; the fields left out of this call keep their earlier
    // values.
    store.update_order_status("o-1", OrderStatus::CANCELLED,
                              {.cancelled_at = DateTime::from_fields(2025, 1, 2, 9, 0, 0, 0, 5 * 3600)});
    back = *store.get_order_by_id("o-1");
    EXPECT_EQ(back.cancelled_at->iso(), "2025-01-02T04:00:00+00:00");
    EXPECT_EQ(back.filled_qty, 0);
    // An unknown id is ignored rather than refused, and no row is created for it.
    EXPECT_NO_THROW(store.update_order_status("ghost", OrderStatus::FILLED));
    EXPECT_EQ(store.get_orders().size(), 1u);
}

TEST_F(LedgerbaseTest, ABadStoredRowFailsListingsButNotOtherLookups) {
    Ledgerbase store(db());
    store.save_order(order("good", "OGDC", utc(2025, 1, 2)));
    // The raw insert bypasses the store, so a `created_at` that cannot be parsed reaches the file.
    raw().execute("INSERT INTO orders (id, symbol, qty, side, order_type, status, time_in_force, created_at) "
                  "VALUES ('bad', 'X', 1, 'buy', 'market', 'pending', 'day', 'not a time')");
    // Listing parses every row, so one bad row fails the whole call; a lookup by id parses only
    // its own row.
    EXPECT_THROW(store.get_orders(), core::ValueError);
    EXPECT_EQ(store.get_order_by_id("good")->id, "good");
    EXPECT_THROW(store.get_order_by_id("bad"), core::ValueError);
    // The time now parses, but the unknown status still fails the conversion.
    raw().execute("UPDATE orders SET created_at = '2025-01-01', status = 'lost' WHERE id = 'bad'");
    EXPECT_THROW(store.get_order_by_id("bad"), core::ValueError);  // not an OrderStatus
}

TEST_F(LedgerbaseTest, PositionsAreUpsertedByUpperCaseSymbol) {
    Ledgerbase store(db());
    store.update_position("hbl", 100, 50.5);
    // The lookup upper-cases its argument, so any casing finds HBL.
    auto p = store.get_position("Hbl");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->symbol, "HBL");
    EXPECT_EQ(p->qty, 100);
    EXPECT_EQ(p->avg_price, 50.5);
    EXPECT_FALSE(p->market_value || p->unrealized_pnl || p->unrealized_pnl_pct);
    // With no values given, `updated_at` is the manual clock's current instant.
    EXPECT_EQ(p->updated_at.iso(), "2025-01-02T03:04:05.678901+00:00");
    EXPECT_EQ(store.get_positions(), std::vector{*p});

    store.update_position("HBL", 100, 50.5, {.market_value = 5100.0, .unrealized_pnl = 50.0, .unrealized_pnl_pct = 0.99});
    // One second later, the next write is stamped 03:04:06.678901.
    clock.advance(std::chrono::seconds(1));
    store.update_position("hBl", 0, 52.0);  // zero stays a row; left-out values become null
    auto all = store.get_positions();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].qty, 0);
    EXPECT_EQ(all[0].avg_price, 52.0);
    EXPECT_FALSE(all[0].market_value || all[0].unrealized_pnl || all[0].unrealized_pnl_pct);
    EXPECT_EQ(all[0].updated_at.iso(), "2025-01-02T03:04:06.678901+00:00");

    // Deleting is also case-insensitive, and deleting a symbol with no row does not throw.
    store.delete_position("hbl");
    EXPECT_NO_THROW(store.delete_position("NONE"));
    EXPECT_TRUE(store.get_positions().empty());
    EXPECT_FALSE(store.get_position("HBL"));
}

TEST_F(LedgerbaseTest, AccountAmountsAreRoundedAndBalanceKeepsTheRest) {
    Ledgerbase store(db());
    // The first balance update creates the account row with equity and buying power equal to the
    // balance.
    store.update_balance(250.0);
    auto a = *store.get_account();
    EXPECT_EQ(a.balance, 250.0);
    EXPECT_EQ(a.equity, 250.0);
    EXPECT_EQ(a.buying_power, 250.0);

    store.update_account(500.0, 800.0, 700.0);
    clock.advance(std::chrono::minutes(1));
    // The balance update keeps equity and buying power, and stamps the time one minute on:
    // 03:05:05.678901.
    store.update_balance(650.0);
    a = *store.get_account();
    EXPECT_EQ(a.balance, 650.0);
    EXPECT_EQ(a.equity, 800.0);
    EXPECT_EQ(a.buying_power, 700.0);
    EXPECT_EQ(a.updated_at.iso(), "2025-01-02T03:05:05.678901+00:00");

    // Amounts are rounded to two decimals: 0.125 gives 0.12, 0.375 gives 0.38, 2.675 gives 2.67,
    // and the single row is replaced rather than added to.
    store.update_account(0.125, 0.375, 2.675);
    a = *store.get_account();
    EXPECT_EQ(a.balance, 0.12);
    EXPECT_EQ(a.equity, 0.38);
    EXPECT_EQ(a.buying_power, 2.67);
    EXPECT_EQ(raw().scalar<std::int64_t>("SELECT COUNT(*) FROM account"), 1);

    // In a new file, the equity set from a first balance of 10.005 reads back as 10.01.
    Ledgerbase fresh(dir.path() / "fresh.db");
    fresh.update_balance(10.005);
    EXPECT_EQ(fresh.get_account()->equity, 10.01);
}

TEST_F(LedgerbaseTest, ClearAllEmptiesOrdersAndPositionsButKeepsTheAccount) {
    Ledgerbase store(db());
    store.save_order(order("o-1", "OGDC", utc(2025, 1, 2)));
    store.update_position("OGDC", 1, 1.0);
    store.update_account(1.0, 2.0, 3.0);
    const auto before = *store.get_account();
    clock.advance(std::chrono::hours(1));
    store.clear_all();
    EXPECT_TRUE(store.get_orders().empty());
    EXPECT_TRUE(store.get_positions().empty());
    // Although an hour passed, the account, including its `updated_at`, is exactly as before
    // `clear_all`.
    EXPECT_EQ(*store.get_account(), before);
    EXPECT_EQ(store.get_account()->updated_at.iso(), before.updated_at.iso());
}

TEST_F(LedgerbaseTest, AFileEmptiedOutsideTheStoreIsNamedInAWarning) {
    core::log::LogCapture logs;
    // The temporary store creates the file and is destroyed at the end of this statement.
    Ledgerbase(db()).save_order(order("o-1", "OGDC", utc(2025, 1, 2)));
    EXPECT_TRUE(logs.records().empty());  // a new file is no news
    // Truncating the file behind the store's back leaves a zero-byte file for the next open.
    std::filesystem::resize_file(db(), 0);
    Ledgerbase store(db());
    // The warning names the file the store resolved.
    EXPECT_TRUE(logs.contains(store.file().string() + " is empty (0 bytes)"));
    EXPECT_TRUE(store.get_orders().empty());
}

TEST_F(LedgerbaseTest, TwoProcessesWritingTheSameFileLoseNothing) {
    Ledgerbase store(db());
    // Equity and buying power are set once, before the children start, and the children change
    // only the balance.
    store.update_account(1000.0, 5000.0, 4000.0);
    // Both processes create the same positions at the same time: with a
    // check-then-insert one of them would meet the other's row and fail.
    // 300 writes each: long enough that one writer keeps winning the lock
    // for several seconds while the other waits, and none may be refused.
    const bool ok = all_children_succeed(2, [&](int k) {
        // Each child opens its own store on the shared file.
        Ledgerbase mine(db());
        for (int i = 0; i < 100; ++i) {
            // Both children write the same 100 symbols, so exactly 100 position rows must remain,
            // whoever writes last.
            mine.update_position("S" + std::to_string(i), k * 1000 + i, 1.0);
            // Order ids include the child number, so the two children's 100 orders each add up to
            // 200 rows.
            mine.save_order(order("p" + std::to_string(k) + "-" + std::to_string(i), "OGDC", utc(2025, 1, 2)));
            // Both children end on i = 99, so the final balance is 99 whatever the interleaving.
            mine.update_balance(static_cast<double>(i));
        }
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(store.get_positions().size(), 100u);
    EXPECT_EQ(store.get_orders().size(), 200u);
    const auto a = *store.get_account();
    EXPECT_EQ(a.balance, 99.0);
    EXPECT_EQ(a.equity, 5000.0);  // never overwritten by a balance update
    EXPECT_EQ(a.buying_power, 4000.0);
}
