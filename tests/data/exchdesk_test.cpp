/*
 * Tests the Exchdesk market-data service: each getter builds a lowercase cache key, answers from a
 * fresh cache entry, and otherwise calls the registered MarketLibrary. It then checks the kind of
 * the answer, reshapes frames into JSON records, and stores the result with a lifetime from
 * settings that are read from the environment once. FakeLibrary scripts the library's answers and
 * logs every call, RecordingCache logs each store and can be made to fail, and an HTTP test server
 * stands in for the REST service used as the market-watch fallback. The fixture resets the
 * process-wide library registration and settings both before and after each test, and pins the
 * clock, so lifetimes are measured only by explicit clock advances.
 */
#include "velmora/data/exchdesk.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "tests/support/http_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "velmora/core/datetime.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/frame.hpp"
#include "velmora/core/log.hpp"
#include "velmora/utils/exceptions.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::core::DateTime;
using velmora::core::DateTimeColumn;
using velmora::core::Float64Column;
using velmora::core::Frame;
using velmora::core::Int64Column;
using velmora::core::Json;
using velmora::core::StringColumn;
using velmora::core::env::ScopedEnv;
using velmora::data::Exchdesk;
using velmora::data::HistoricalOptions;
using velmora::data::LibraryResult;
using velmora::data::MarketLibrary;
using velmora::data::cache::Cache;
using velmora::data::cache::CacheEntry;
using velmora::data::cache::SQLiteCache;
using velmora::testing::CannedResponse;
using velmora::testing::HttpTestServer;
using velmora::utils::DataProviderError;
using Dates = std::optional<std::string>;

// ---- Fakes -----------------------------------------------------------------------

// A market-data library whose answers the test scripts; it records every call.
class FakeLibrary : public MarketLibrary {
public:
    // Scripted answers; a member left empty makes its call return a null Json through run.
    std::function<LibraryResult()> indices, market_watch, symbols;
    std::function<LibraryResult(const std::string&)> snapshot, fundamentals, description, intraday;
    std::function<LibraryResult(const std::string&, const Dates&, const Dates&)> historical;
    // Each library call as text with its arguments, in call order; tests compare it or count
    // prefixes of it.
    std::vector<std::string> calls;

    LibraryResult get_indices() override { return run("get_indices", indices); }
    LibraryResult get_market_watch() override { return run("get_market_watch", market_watch); }
    LibraryResult get_symbols() override { return run("get_symbols", symbols); }
    LibraryResult get_sector_constituents() override {
        // No script is offered for sector constituents, so this call always answers a null Json.
        return run("get_sector_constituents", std::function<LibraryResult()>{});
    }
    LibraryResult get_snapshot(const std::string& s) override { return run("get_snapshot(" + s + ")", snapshot, s); }
    LibraryResult get_company_fundamentals(const std::string& s) override {
        return run("get_company_fundamentals(" + s + ")", fundamentals, s);
    }
    LibraryResult get_business_description(const std::string& s) override {
        return run("get_business_description(" + s + ")", description, s);
    }
    LibraryResult get_intraday(const std::string& s) override { return run("get_intraday(" + s + ")", intraday, s); }
    LibraryResult get_historical(const std::string& s, const Dates& start, const Dates& end) override {
        // Absent dates are written as None, so the text shows exactly which dates reached the
        // library.
        calls.push_back("get_historical(" + s + ", " + start.value_or("None") + ", " + end.value_or("None") + ")");
        return historical ? historical(s, start, end) : LibraryResult(Json());
    }

    // Counts by prefix: "get_intraday" counts calls for every symbol, while "get_intraday(HBL)"
    // counts only that symbol.
    std::size_t count(std::string_view prefix) const {
        return static_cast<std::size_t>(
            std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
    }

private:
    // Records the call before invoking the script, so a call whose script throws is still counted.
    template <class F, class... A>
    LibraryResult run(std::string call, const F& f, const A&... args) {
        calls.push_back(std::move(call));
        return f ? f(args...) : LibraryResult(Json());
    }
};

// A library that also offers the parallel historical endpoint.
class EndpointLibrary : public FakeLibrary, public velmora::data::HistoricalEndpoint {
public:
    std::function<LibraryResult(const std::string&, const Dates&, const Dates&)> endpoint;
    // Records the worker count and the progress flag, so a test can check the values the service
    // passes; the endpoint script must be set, because it is called unchecked.
    LibraryResult get_historical_data(const std::string& s, const Dates& start, const Dates& end, int max_workers,
                                      bool show_progress) override {
        calls.push_back("get_historical_data(" + s + ", " + start.value_or("None") + ", " + end.value_or("None") +
                        ", " + std::to_string(max_workers) + ", " + (show_progress ? "True" : "False") + ")");
        return endpoint(s, start, end);
    }
};

// A cache in memory that records what is stored and can be told to fail.
class RecordingCache : public Cache {
public:
    // Stored entries; every one is kept as not expired, so a later get always finds it fresh.
    std::map<std::string, CacheEntry> entries;
    // Key and lifetime of each set, in order, for checking which key and lifetime each getter
    // uses.
    std::vector<std::pair<std::string, std::int64_t>> stores;
    bool fail_get = false;
    bool fail_set = false;

    using Cache::set;
    std::optional<CacheEntry> get(const std::string& key) override {
        // A read failure of a type the service does not produce, used to show that read errors
        // reach the caller unchanged.
        if (fail_get) throw std::runtime_error("cache read broke");
        auto it = entries.find(key);
        if (it == entries.end()) return std::nullopt;
        return it->second;
    }
    void set(const std::string& key, std::shared_ptr<const Json> value, std::int64_t ttl) override {
        // A write failure, used to show that store errors are handled like library failures.
        if (fail_set) throw velmora::core::OSError("disk full");
        stores.emplace_back(key, ttl);
        entries[key] = CacheEntry{false, std::move(value)};
    }
};

Frame frame(std::vector<std::pair<std::string, velmora::core::ColumnData>> columns) {
    return Frame(std::move(columns));
}

// Walks the object's keys in stored order; the tests rely on it to check field order.
std::vector<std::string> keys_of(const Json& record) {
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    return keys;
}

// ---- Fixture ---------------------------------------------------------------------

class ExchdeskTest : public ::testing::Test {
protected:
    // The library registration and settings are process-wide, so each test starts with nothing
    // registered and settings that will be read from the environment again.
    ExchdeskTest() {
        velmora::data::reset_market_library();
        velmora::data::reset_exchdesk_settings();
    }
    // Resetting again on the way out leaves no registered fake behind for the next test.
    ~ExchdeskTest() override {
        velmora::data::reset_market_library();
        velmora::data::reset_exchdesk_settings();
    }

    // A service over `lib` (the fake unless told otherwise) and the fixture's cache.
    std::unique_ptr<Exchdesk> desk(std::shared_ptr<MarketLibrary> with = nullptr,
                                   velmora::data::ExchdeskOptions options = {}) {
        // Registers before constructing, so the service is built against this library; every
        // service shares the fixture's cache file.
        velmora::data::register_market_library(with ? with : lib);
        return std::make_unique<Exchdesk>(cache, options);
    }
    std::unique_ptr<Exchdesk> desk_without_library() {
        // An explicit null registration builds a service that has no library.
        velmora::data::register_market_library(nullptr);
        return std::make_unique<Exchdesk>(cache);
    }

    // Keeps only this service's log records at one level whose message starts with the prefix; an
    // empty prefix keeps them all.
    std::vector<velmora::core::log::Record> lines(spdlog::level::level_enum level, std::string_view prefix = "") const {
        std::vector<velmora::core::log::Record> out;
        for (auto& r : logs.records())
            if (r.logger == "velmora.data.exchdesk" && r.level == level && r.message.starts_with(prefix))
                out.push_back(r);
        return out;
    }

    // Environment first, so no test depends on the lifetimes of the machine.
    ScopedEnv ttl_intraday{"VELMORA_INTRADAY_TTL", std::nullopt};
    ScopedEnv ttl_historical{"VELMORA_HISTORICAL_TTL", std::nullopt};
    ScopedEnv ttl_metadata{"VELMORA_METADATA_TTL", std::nullopt};
    ScopedEnv ttl_prices{"VELMORA_PRICES_TTL", std::nullopt};
    ScopedEnv ttl_market_watch{"VELMORA_MARKET_WATCH_TTL", std::nullopt};
    // With the plug-in setting unset, no plug-in is loaded unless a test sets it.
    ScopedEnv plugin{"VELMORA_KESTRIX_PLUGIN", std::nullopt};
    // A fallback that should not happen would hit a closed loopback port,
    // never an outside host.
    ScopedEnv tallyport{"TALLYPORT_BASE_URL", "http://127.0.0.1:9"};
    velmora::testing::TempDir dir;
    // A fixed instant; lifetimes and the names given to moved-aside cache files follow it.
    velmora::core::ManualClock clock{DateTime::from_fields(2024, 1, 15, 10, 0, 0, 0, 0)};
    velmora::core::ScopedClock scoped_clock{clock};
    velmora::core::log::LogCapture logs;
    // One file-backed cache shared by all services in a test, so an entry written through one
    // service is read by another.
    std::shared_ptr<SQLiteCache> cache = std::make_shared<SQLiteCache>(dir.path() / "cache.sqlite3");
    std::shared_ptr<FakeLibrary> lib = std::make_shared<FakeLibrary>();
};

// ---- Settings, keys and the cache-or-call step ---------------------------------

TEST(ExchdeskCacheKey, LowersPartsAndWritesNone) {
    using velmora::data::build_cache_key;
    // Kinds keep their case while parts are lowercased; a null part is written as none and a
    // number as its digits, all joined by "::".
    EXPECT_EQ(build_cache_key("Kind", {"AbC", nullptr, 5}), "Kind::abc::none::5");
    EXPECT_EQ(build_cache_key("snapshot", {"OGDC"}), "snapshot::ogdc");
    EXPECT_EQ(build_cache_key("historical_v2", {"OGDC", nullptr, nullptr, "1d"}),
              "historical_v2::ogdc::none::none::1d");
    // An empty string stays an empty part, which differs from a null part written as none.
    EXPECT_EQ(build_cache_key("historical_v2", {"OGDC", "", nullptr, "1d"}), "historical_v2::ogdc::::none::1d");
    EXPECT_EQ(build_cache_key("symbols"), "symbols");
}

TEST_F(ExchdeskTest, EachMethodUsesItsKeyAndLifetimeSetting) {
    // " 11 " is trimmed, and "+22", a negative value and zero are all accepted as lifetimes.
    ScopedEnv a("VELMORA_INTRADAY_TTL", " 11 "), b("VELMORA_HISTORICAL_TTL", "+22"), c("VELMORA_METADATA_TTL", "33"),
        d("VELMORA_PRICES_TTL", "-44"), e("VELMORA_MARKET_WATCH_TTL", "0");
    auto recording = std::make_shared<RecordingCache>();
    lib->indices = lib->market_watch = [] { return Json::array({{{"symbol", "PPL"}}}); };
    lib->symbols = [] { return Json::array({"PPL"}); };
    lib->snapshot = lib->fundamentals = [](const std::string&) { return Json::object(); };
    lib->description = [](const std::string&) { return Json("text"); };
    lib->intraday = [](const std::string&) { return Json::array(); };
    lib->historical = [](const std::string&, const Dates&, const Dates&) { return Json::array(); };
    velmora::data::register_market_library(lib);
    // Built after registration, over the recording cache, so every store can be inspected.
    Exchdesk service(recording);

    const std::vector<std::pair<std::function<void()>, std::pair<std::string, std::int64_t>>> cases = {
        {[&] { service.get_indices(); }, {"indices", 0}},
        {[&] { service.get_live_summary(); }, {"live_summary", 0}},
        {[&] { service.get_market_watch(); }, {"market_watch::all", 0}},
        {[&] { service.get_market_watch("PPL"); }, {"market_watch::ppl", 0}},
        {[&] { service.get_company_snapshot("OGDC"); }, {"snapshot::ogdc", -44}},
        {[&] { service.get_all_prices(); }, {"all_prices", -44}},
        {[&] { service.get_company_fundamentals("OGDC"); }, {"fundamentals::ogdc", 33}},
        {[&] { service.get_business_description("OGDC"); }, {"bus_desc::ogdc", 33}},
        {[&] { service.get_metadata("OGDC"); }, {"metadata::ogdc", 33}},
        {[&] { service.get_symbols(); }, {"symbols", 33}},
        {[&] { service.get_intraday("OGDC"); }, {"intraday::ogdc", 11}},
        {[&] { service.get_historical("OGDC", {.start_date = "2024-01-01"}); },
         {"historical_v2::ogdc::2024-01-01::none::1d", 22}},
    };
    // Clears the log before each call, so each getter must store exactly one entry with its own
    // key and its group's lifetime: indices, summary and market watch use the market-watch setting
    // (0), snapshot and all prices use the prices setting (-44), and so on.
    for (const auto& [call, expected] : cases) {
        recording->stores.clear();
        call();
        ASSERT_EQ(recording->stores.size(), 1u) << expected.first;
        EXPECT_EQ(recording->stores[0], expected) << expected.first;
    }
}

TEST_F(ExchdeskTest, SettingsAreReadOnceAndBadValuesFailAtFirstUse) {
    // The default intraday lifetime is 600 s, and this first read fixes the settings.
    EXPECT_EQ(velmora::data::exchdesk_settings().intraday_ttl_seconds, 600);
    {
        // Read once: a later change of the environment has no effect.
        ScopedEnv later("VELMORA_INTRADAY_TTL", "5");
        EXPECT_EQ(velmora::data::exchdesk_settings().intraday_ttl_seconds, 600);
    }
    const velmora::data::ExchdeskSettings defaults = velmora::data::exchdesk_settings();
    EXPECT_EQ(defaults.historical_ttl_seconds, 21600);
    EXPECT_EQ(defaults.metadata_ttl_seconds, 86400);
    EXPECT_EQ(defaults.prices_ttl_seconds, 60);
    EXPECT_EQ(defaults.market_watch_ttl_seconds, 30);

    // Refused: empty, a unit suffix, a decimal, an inner space, a lone sign, and a value too large
    // for 64 bits; each reset forces a fresh read when desk() builds the service.
    for (const char* bad : {"", "2m", "600.0", "1 2", "+", "99999999999999999999"}) {
        velmora::data::reset_exchdesk_settings();
        ScopedEnv prices("VELMORA_PRICES_TTL", bad);
        try {
            desk();
            FAIL() << "accepted '" << bad << "'";
        } catch (const velmora::core::ValueError& e) {
            // The error names the variable at fault.
            EXPECT_NE(std::string(e.what()).find("VELMORA_PRICES_TTL"), std::string::npos) << e.what();
        }
    }
}

TEST_F(ExchdeskTest, FreshEntriesSpareTheLibraryUntilTheyExpire) {
    int version = 0;
    // Each library call raises the version, so the price shows which call served an answer.
    lib->intraday = [&](const std::string&) { return Json::array({{{"ts", 1}, {"price", ++version}}}); };
    auto service = desk();

    auto first = service->get_intraday("OGDC");
    // Same entry for another case of the symbol, whatever the options say.
    auto second = service->get_intraday("ogdc", {.lookback_days = 5, .use_cache = false});
    EXPECT_EQ(lib->count("get_intraday"), 1u);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(lib->calls.front(), "get_intraday(OGDC)");  // the library gets the symbol as given

    // 599 s is inside the 600 s lifetime; one more second expires the entry and a new call returns
    // version 2.
    clock.advance(599s);
    service->get_intraday("OGDC");
    EXPECT_EQ(lib->count("get_intraday"), 1u);
    clock.advance(1s);
    EXPECT_EQ(service->get_intraday("OGDC")->at(0)["price"], 2);
    EXPECT_EQ(lib->count("get_intraday"), 2u);
}

TEST_F(ExchdeskTest, EmptyResultsAreStoredAndNoValueIsNot) {
    // An empty list is a value and is stored; a null market watch is not stored, so each
    // all-prices call asks again and wraps the null under "symbols".
    lib->intraday = [](const std::string&) { return Json::array(); };
    lib->market_watch = [] { return Json(); };
    auto service = desk();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(*service->get_intraday("OGDC"), Json::array());
        EXPECT_EQ(service->get_all_prices(), Json({{"symbols", nullptr}}));
    }
    EXPECT_EQ(lib->count("get_intraday"), 1u);
    EXPECT_EQ(lib->count("get_market_watch"), 2u);

    lib->intraday = [](const std::string&) { return Json(); };
    // A null intraday answer comes back as a null pointer and is not stored, so the second call
    // asks the library again.
    EXPECT_EQ(service->get_intraday("HBL"), nullptr);
    EXPECT_EQ(service->get_intraday("HBL"), nullptr);
    EXPECT_EQ(lib->count("get_intraday(HBL)"), 2u);
}

TEST_F(ExchdeskTest, LibraryFailuresBecomeDataProviderErrorsWithTheirCause) {
    // A plain runtime error, to show wrapping with the original attached as the nested cause.
    lib->snapshot = [](const std::string&) -> LibraryResult { throw std::runtime_error("socket closed"); };
    lib->fundamentals = [](const std::string&) -> LibraryResult { throw DataProviderError("no such company"); };
    auto service = desk();

    try {
        service->get_company_snapshot("OGDC");
        FAIL() << "expected DataProviderError";
    } catch (const DataProviderError& e) {
        // The wrapped message is the cause's text after a fixed prefix.
        EXPECT_STREQ(e.what(), "Library call failed: socket closed");
        try {
            std::rethrow_if_nested(e);
            FAIL() << "no cause attached";
        } catch (const std::runtime_error& cause) {
            EXPECT_STREQ(cause.what(), "socket closed");
        }
    }
    // A provider error of the fetch itself is wrapped once more.
    try {
        // A library that already throws a DataProviderError gets one more layer, and the prefix
        // appears once.
        service->get_company_fundamentals("OGDC");
        FAIL() << "expected DataProviderError";
    } catch (const DataProviderError& e) {
        EXPECT_STREQ(e.what(), "Library call failed: no such company");
    }
    const auto errors = lines(spdlog::level::err, "Error calling ");
    ASSERT_EQ(errors.size(), 2u);
    // Log lines name the internal fetch step, not the public getter.
    EXPECT_EQ(errors[0].message, "Error calling fetch_snapshot: socket closed");
    EXPECT_EQ(errors[1].message, "Error calling fetch_funds: no such company");
}

TEST_F(ExchdeskTest, CacheWriteFailuresAreWrappedAndReadFailuresPassUnchanged) {
    auto recording = std::make_shared<RecordingCache>();
    lib->intraday = [](const std::string&) { return Json::array(); };
    velmora::data::register_market_library(lib);
    Exchdesk service(recording);

    // The store happens inside the fetch step, so a failed write is reported and logged just like
    // a failed library call.
    recording->fail_set = true;
    try {
        service.get_intraday("OGDC");
        FAIL() << "expected DataProviderError";
    } catch (const DataProviderError& e) {
        EXPECT_STREQ(e.what(), "Library call failed: disk full");
    }
    EXPECT_EQ(lines(spdlog::level::err, "Error calling fetch_intraday: disk full").size(), 1u);

    recording->fail_set = false;
    // Read failures happen outside the fetch step and are rethrown as they are.
    recording->fail_get = true;
    try {
        service.get_intraday("OGDC");
        FAIL() << "expected the cache's own error";
    } catch (const DataProviderError&) {
        FAIL() << "a cache read error must not be wrapped";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cache read broke");
    }
}

TEST_F(ExchdeskTest, AnswerOfTheWrongKindIsRefusedBeforeItIsStored) {
    // One bad answer fails that call only; the next call asks again.
    struct Case {
        std::string name;
        std::function<void(FakeLibrary&, bool bad)> script;
        std::function<void(Exchdesk&)> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"intraday mapping",
         [](FakeLibrary& l, bool bad) {
             // Each script answers the wrong kind when bad is set and the right kind otherwise.
             l.intraday = [bad](const std::string&) { return bad ? Json::object() : Json::array(); };
         },
         [](Exchdesk& d) { d.get_intraday("OGDC"); }, "Expected list, got dict"},
        {"snapshot list",
         [](FakeLibrary& l, bool bad) {
             l.snapshot = [bad](const std::string&) { return bad ? Json::array({1}) : Json::object(); };
         },
         [](Exchdesk& d) { d.get_company_snapshot("OGDC"); }, "Expected dict, got list"},
        {"description frame",
         [](FakeLibrary& l, bool bad) {
             l.description = [bad](const std::string&) -> LibraryResult {
                 if (bad) return frame({{"text", StringColumn{"x"}}});
                 return Json("Explores for oil");
             };
         },
         [](Exchdesk& d) { d.get_business_description("OGDC"); }, "Expected str, got DataFrame"},
        {"summary text",
         [](FakeLibrary& l, bool bad) { l.market_watch = [bad] { return bad ? Json("closed") : Json::object(); }; },
         [](Exchdesk& d) { d.get_live_summary(); }, "Expected dict, got str"},
        {"indices mapping",
         [](FakeLibrary& l, bool bad) { l.indices = [bad] { return bad ? Json::object() : Json::array(); }; },
         [](Exchdesk& d) { d.get_indices(); }, "Expected list, got dict"},
    };
    auto service = desk();
    for (const auto& c : cases) {
        lib->calls.clear();
        // First the bad answer must raise TypeError, then the good answer must be served twice.
        c.script(*lib, true);
        try {
            c.call(*service);
            FAIL() << c.name;
        } catch (const velmora::core::TypeError& e) {
            EXPECT_EQ(e.what(), c.message) << c.name;
        }
        c.script(*lib, false);
        EXPECT_NO_THROW(c.call(*service)) << c.name;
        EXPECT_NO_THROW(c.call(*service)) << c.name;
        // Two library calls: the bad one and the first good one; the second good read comes from
        // the cache, so the bad answer was never stored.
        EXPECT_EQ(lib->calls.size(), 2u) << c.name;  // the bad answer was not kept; the good one was
    }
}

TEST_F(ExchdeskTest, StoredValueOfTheWrongKindIsATypeError) {
    // A cache shared with other code may hold anything under a key.
    cache->set("intraday::ogdc", Json("not records"), 60);
    auto service = desk();
    EXPECT_THROW(service->get_intraday("OGDC"), velmora::core::TypeError);
    EXPECT_TRUE(lib->calls.empty());
}

TEST_F(ExchdeskTest, MissingLibraryNamesWhatCouldNotBeFetched) {
    auto service = desk_without_library();
    // Each entry pairs the fetch step named in the log with the getter; index overview shares
    // fetch_indices, and the bulk and quote market-watch reads share fetch_mw.
    const std::vector<std::tuple<std::string, std::function<void()>, std::string>> cases = {
        {"fetch_indices", [&] { service->get_indices(); }, "Cannot fetch indices. "},
        {"fetch_indices", [&] { service->get_index_overview("KSE100"); }, "Cannot fetch indices. "},
        {"fetch_summary", [&] { service->get_live_summary(); }, "Cannot fetch market summary. "},
        {"fetch_prices", [&] { service->get_all_prices(); }, "Cannot fetch prices. "},
        {"fetch_snapshot", [&] { service->get_company_snapshot("OGDC"); }, "Cannot fetch snapshot for OGDC. "},
        {"fetch_funds", [&] { service->get_company_fundamentals("OGDC"); }, "Cannot fetch fundamentals for OGDC. "},
        {"fetch_business_desc", [&] { service->get_business_description("OGDC"); },
         "Cannot fetch business description for OGDC. "},
        {"fetch_syms", [&] { service->get_symbols(); }, "Cannot fetch symbols. "},
        {"fetch_mw", [&] { service->get_market_watch("PPL"); }, "Cannot fetch market watch. "},
        {"fetch_mw", [&] { service->get_market_watch_bulk({"PPL"}); }, "Cannot fetch market watch. "},
        {"fetch_mw", [&] { service->get_market_watch_quote("PPL"); }, "Cannot fetch market watch. "},
        {"fetch_intraday", [&] { service->get_intraday("OGDC"); }, "Cannot fetch intraday data. "},
        {"fetch_hist", [&] { service->get_historical("OGDC"); }, "Cannot fetch historical data. "},
    };
    for (const auto& [fetch_name, call, what] : cases) {
        logs.clear();
        // The full text shared by the error and the log line; each failing call logs exactly one
        // error.
        const std::string message = "kestrix library is not available. " + what +
                                    "Please ensure kestrix-library is installed: "
                                    "export VELMORA_KESTRIX_PLUGIN=/absolute/path/to/kestrix-library.so";
        try {
            call();
            FAIL() << fetch_name;
        } catch (const DataProviderError& e) {
            EXPECT_EQ(e.what(), "Library call failed: " + message) << fetch_name;
        }
        const auto errors = lines(spdlog::level::err);
        ASSERT_EQ(errors.size(), 1u) << fetch_name;
        EXPECT_EQ(errors[0].message, "Error calling " + fetch_name + ": " + message);
    }
    // Metadata needs no library.
    EXPECT_EQ(service->get_metadata("ogdc"), Json({{"symbol", "ogdc"}}));
}

TEST_F(ExchdeskTest, FreshCacheEntriesServeAServiceWithoutLibrary) {
    lib->snapshot = [](const std::string& s) { return Json{{"symbol", s}, {"current", 101.5}}; };
    // Stores the snapshot under snapshot::ogdc in the shared file, through a service that has the
    // library.
    desk()->get_company_snapshot("OGDC");
    auto orphan = desk_without_library();
    // The service without a library still answers from the fresh entry; the lowercase symbol hits
    // the same key.
    EXPECT_EQ(orphan->get_company_snapshot("ogdc")["current"], 101.5);
    // Sixty seconds is the default prices lifetime, so the entry expires and the missing library
    // becomes an error.
    clock.advance(60s);
    EXPECT_THROW(orphan->get_company_snapshot("ogdc"), DataProviderError);
}

TEST_F(ExchdeskTest, ADamagedDefaultCacheFileIsReplacedNotFatal) {
    // Points the default cache location into the temp folder and fills it with a file that is not
    // a database.
    ScopedEnv xdg("XDG_CACHE_HOME", dir.path().string());
    const std::filesystem::path file = dir.path() / "velmora" / "market_data.sqlite3";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << std::string(1000, '#') << " left by some other program";

    lib->snapshot = [](const std::string& s) { return Json{{"symbol", s}, {"current", 101.5}}; };
    velmora::data::register_market_library(lib);
    // The default constructor opens the default cache file, moves the damaged file aside, and
    // starts a fresh one.
    Exchdesk service;
    EXPECT_EQ(service.get_company_snapshot("OGDC")["current"], 101.5);
    EXPECT_EQ(service.get_company_snapshot("OGDC")["current"], 101.5);
    // One library call: the fresh cache kept the first answer.
    EXPECT_EQ(lib->count("get_snapshot"), 1u);
    // The moved-aside name carries the clock's instant.
    EXPECT_TRUE(std::filesystem::exists(file.string() + ".damaged-20240115T100000Z"));
}

TEST_F(ExchdeskTest, EveryConstructionWarnsOfTheDelayAndOfAMissingLibrary) {
    // The library is looked for once; each service says what it lacks.
    Exchdesk first(cache);
    Exchdesk second(cache);
    EXPECT_FALSE(first.has_library());
    // The library lookup happens once across both constructions, so its warning appears once.
    EXPECT_EQ(lines(spdlog::level::warn, "Could not import kestrix library. Ensure it is installed.").size(), 1u);
    EXPECT_EQ(lines(spdlog::level::warn, "Exchdesk has 15-minute data delay. For live/paper trading, use "
                                         "TallyportService instead")
                  .size(),
              2u);
    // The delay warning and the missing-library error come from each construction, so each appears
    // twice.
    EXPECT_EQ(lines(spdlog::level::err, "Kestrix library not available. Service will fail.").size(), 2u);
}

TEST_F(ExchdeskTest, PluginIsLoadedOnlyFromAnAbsolutePathInTheSetting) {
    // A test plug-in built alongside the tests; its symbol list is the single record PLUG.
    const std::filesystem::path plugin_file = VELMORA_FAKE_MARKETLIB;
    {
        ScopedEnv setting("VELMORA_KESTRIX_PLUGIN", plugin_file.string());
        Exchdesk service(cache);
        ASSERT_TRUE(service.has_library());
        EXPECT_EQ(service.get_symbols(), Json::parse(R"([{"symbol": "PLUG"}])"));
    }
    // A relative path would let the working folder decide which code runs,
    // even when it names the very same file.
    {
        velmora::data::reset_market_library();
        // Runs from the plug-in's folder so the relative name resolves to the very same file, and
        // it is still refused.
        velmora::testing::ScopedCwd cwd(plugin_file.parent_path());
        ScopedEnv setting("VELMORA_KESTRIX_PLUGIN", plugin_file.filename().string());
        logs.clear();
        EXPECT_FALSE(Exchdesk(cache).has_library());
        EXPECT_EQ(lines(spdlog::level::warn, "Could not import kestrix library").size(), 1u);
        EXPECT_EQ(lines(spdlog::level::warn, "kestrix library plug-in not loaded: VELMORA_KESTRIX_PLUGIN must be "
                                             "the absolute path")
                      .size(),
                  1u);
    }
    // A missing file and a wrong file name both leave the service without a library.
    for (const std::string& bad : {(dir.path() / "missing.so").string(), std::string(VELMORA_FAKE_MARKETLIB) + ".x"}) {
        velmora::data::reset_market_library();
        ScopedEnv setting("VELMORA_KESTRIX_PLUGIN", bad);
        EXPECT_FALSE(Exchdesk(cache).has_library()) << bad;
    }
    // A registered implementation comes before the plug-in.
    velmora::data::reset_market_library();
    ScopedEnv setting("VELMORA_KESTRIX_PLUGIN", plugin_file.string());
    lib->symbols = [] { return Json::array({"REGISTERED"}); };
    // The plug-in service stored its symbols in the shared cache under the daily metadata
    // lifetime, so the clock moves a day to force a new call.
    clock.advance(std::chrono::hours(24));  // past the plug-in's cached list
    EXPECT_EQ(desk()->get_symbols(), Json::parse(R"([{"symbol": "REGISTERED"}])"));
}

// ---- Indices, summary and company reads ------------------------------------------

TEST_F(ExchdeskTest, IndicesTurnRowLabelsIntoTheFirstField) {
    // Row labels without a name become a leading "symbol" field in each record.
    Frame unnamed = frame({{"NAME", StringColumn{"KSE 100 Index", "KSE 30 Index"}}, {"value", Float64Column{1, 2}}});
    unnamed.set_labels(StringColumn{"KSE100", "KSE30"});
    lib->indices = [&] { return unnamed; };
    auto service = desk();
    const Json indices = service->get_indices();
    ASSERT_EQ(indices.size(), 2u);
    EXPECT_EQ(keys_of(indices[0]), (std::vector<std::string>{"symbol", "NAME", "value"}));
    EXPECT_EQ(indices[1]["symbol"], "KSE30");

    Frame named = unnamed;
    // Labels with a name use that name as the leading field.
    named.set_labels(StringColumn{"KSE100", "KSE30"}, "Index");
    lib->indices = [&] { return named; };
    // Indices use the 30 s market-watch lifetime, so this expires the cached list.
    clock.advance(30s);
    EXPECT_EQ(keys_of(service->get_indices()[0]), (std::vector<std::string>{"Index", "NAME", "value"}));
}

TEST_F(ExchdeskTest, IndexOverviewFindsAliasesAndPrefersExactSymbols) {
    lib->indices = [] {
        // Includes a row with empty symbol and name, a short "KSE" symbol, and a row whose name
        // field is lower case.
        return Json::parse(R"([
            {"symbol": "", "NAME": ""},
            {"symbol": "KSE", "NAME": "Old board"},
            {"symbol": "KSE30", "NAME": "KSE 30 Index"},
            {"symbol": "KSE100", "NAME": "KSE 100 Index"},
            {"symbol": "KMI30", "NAME": "Meezan 30"},
            {"symbol": "BKTI", "name": "Banks Tradable Index"}
        ])");
    };
    auto service = desk();
    // Case, spaces, a hyphen and an "index" suffix do not stop a match; the exact KSE100 row wins
    // over the contained "KSE", and "TRADABLE" is found through the lower-case name field.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"kse 100", "KSE100"}, {"KSE-100", "KSE100"},  {" kse100index ", "KSE100"},
        {"KMI30", "KMI30"},    {"kse 30", "KSE30"},    {"TRADABLE", "BKTI"},
    };
    for (const auto& [asked, symbol] : cases)
        EXPECT_EQ(service->get_index_overview(asked)["symbol"], symbol) << asked;
    // Neither an empty symbol nor an empty question matches everything.
    EXPECT_EQ(service->get_index_overview("XYZ"), Json::object());
    EXPECT_EQ(service->get_index_overview("  "), Json::object());
    // Every lookup above used one cached list.
    EXPECT_EQ(lib->count("get_indices"), 1u);  // one cached list serves every lookup

    // Only "KSE" left: it still answers for KSE100, which contains it.
    lib->indices = [] { return Json::parse(R"([{"symbol": "KSE"}])"); };
    clock.advance(30s);
    // With no exact row, the shorter symbol contained in the question answers.
    EXPECT_EQ(service->get_index_overview("KSE100")["symbol"], "KSE");

    lib->indices = [] { return Json::parse(R"(["KSE100"])"); };
    clock.advance(30s);
    // Entries that are plain strings instead of records raise AttributeError.
    EXPECT_THROW(service->get_index_overview("KSE100"), velmora::core::AttributeError);
}

TEST_F(ExchdeskTest, SummaryPricesSnapshotAndFundamentalsReshapeFrames) {
    // A two-row frame; the summary wraps its records under "summary" and all prices under
    // "symbols".
    Frame watch = frame({{"symbol", StringColumn{"OGDC", "PPL"}}, {"current", Float64Column{101.5, 88.0}}});
    lib->market_watch = [&] { return watch; };
    lib->snapshot = [](const std::string& s) -> LibraryResult {
        if (s == "EMPTY") return frame({{"current", Float64Column{}}});
        return frame({{"current", Float64Column{101.5, 99.0}}, {"ldcp", Float64Column{100.0, 98.0}}});
    };
    lib->fundamentals = [](const std::string&) {
        Frame f = frame({{"A", Float64Column{1.5}}, {"B", StringColumn{"x"}}});
        f.set_labels(StringColumn{"2024"});
        return f;
    };
    auto service = desk();

    const Json summary = service->get_live_summary();
    EXPECT_EQ(summary, Json::parse(R"({"summary": [{"symbol": "OGDC", "current": 101.5},
                                                   {"symbol": "PPL", "current": 88.0}]})"));
    service->get_live_summary();
    EXPECT_EQ(service->get_all_prices()["symbols"], summary["summary"]);
    // Summary and prices use different keys, so each calls once; the repeated summary came from
    // the cache.
    EXPECT_EQ(lib->count("get_market_watch"), 2u);  // one each for the summary and the prices

    // A two-row snapshot frame yields the first row's values as one object.
    EXPECT_EQ(service->get_company_snapshot("ogdc"), Json::parse(R"({"current": 101.5, "ldcp": 100.0})"));
    service->get_company_snapshot("OGDC");
    EXPECT_EQ(lib->count("get_snapshot"), 1u);
    EXPECT_EQ(service->get_company_snapshot("EMPTY"), Json::object());
    service->get_company_snapshot("empty");
    // EMPTY and empty share a key, so the empty object was stored and the second read made no
    // call.
    EXPECT_EQ(lib->count("get_snapshot"), 2u);

    // Fundamentals become one object per column, each mapping a row label to its value.
    EXPECT_EQ(service->get_company_fundamentals("OGDC"), Json::parse(R"({"A": {"2024": 1.5}, "B": {"2024": "x"}})"));

    lib->description = [](const std::string&) { return Json("Explores for oil and gas."); };
    EXPECT_EQ(service->get_business_description("OGDC"), "Explores for oil and gas.");
    lib->description = [](const std::string&) { return Json(); };
    // A null description becomes nullopt.
    EXPECT_EQ(service->get_business_description("PPL"), std::nullopt);

    lib->market_watch = [] { return Json::parse(R"({"advancers": 120})"); };
    clock.advance(30s);
    // An object from the library is returned as the summary unchanged, once the 30 s entry
    // expires.
    EXPECT_EQ(service->get_live_summary(), Json::parse(R"({"advancers": 120})"));

    EXPECT_EQ(service->get_metadata("ogdc"), Json({{"symbol", "ogdc"}}));
    // Both cases share the key metadata::ogdc, so the second read returns the stored "ogdc".
    EXPECT_EQ(service->get_metadata("OGDC"), Json({{"symbol", "ogdc"}}));
}

// ---- Symbols and market watch ------------------------------------------------------

TEST_F(ExchdeskTest, SymbolsBecomeRecords) {
    auto service = desk();
    // Plain strings are turned into records with one symbol field; records pass through as they
    // are.
    lib->symbols = [] { return Json::array({"OGDC", "PPL"}); };
    EXPECT_EQ(service->get_symbols(), Json::parse(R"([{"symbol": "OGDC"}, {"symbol": "PPL"}])"));

    const Json records = Json::parse(R"([{"symbol": "OGDC", "sector": "E&P"}])");
    lib->symbols = [&] { return records; };
    clock.advance(std::chrono::hours(24));
    EXPECT_EQ(service->get_symbols(), records);

    // A frame is no symbol list: an empty list, kept for the day.
    lib->symbols = [] { return frame({{"symbol", StringColumn{"OGDC"}}}); };
    clock.advance(std::chrono::hours(24));
    EXPECT_EQ(service->get_symbols(), Json::array());
    service->get_symbols();
    // Three calls in all: the last empty list was stored, so the repeated read was served from the
    // cache.
    EXPECT_EQ(lib->count("get_symbols"), 3u);
}

TEST_F(ExchdeskTest, MarketWatchNarrowsToOneSymbolAndKeepsTheWholeList) {
    lib->market_watch = [] {
        return frame({{"symbol", StringColumn{"OGDC", "Ppl", "HUBC"}}, {"current", Float64Column{101.5, 88.0, 120.0}}});
    };
    auto service = desk();
    EXPECT_EQ(service->get_market_watch().size(), 3u);
    // Matching ignores case, and the record keeps the library's spelling "Ppl".
    EXPECT_EQ(service->get_market_watch("ppl"), Json::parse(R"([{"symbol": "Ppl", "current": 88.0}])"));
    // The per-symbol key stores the whole unfiltered list; the filter is applied on read.
    EXPECT_EQ(cache->get("market_watch::ppl")->value->size(), 3u);

    // Bulk results are keyed by the uppercased asked symbol; an unknown symbol is simply left out.
    EXPECT_EQ(service->get_market_watch_bulk({"ppl", "OGDC", "XYZ"}),
              Json::parse(R"({"OGDC": {"symbol": "OGDC", "current": 101.5},
                              "PPL": {"symbol": "Ppl", "current": 88.0}})"));
    EXPECT_EQ(service->get_market_watch_quote("hubc")["current"], 120.0);
    const std::size_t before = lib->calls.size();
    // The empty symbol asks for nothing and gets nothing (not some symbol's quote).
    EXPECT_TRUE(service->get_market_watch_quote("").is_null());
    EXPECT_EQ(lib->calls.size(), before);
    // A symbol the working library does not list: no value, and no fallback.
    EXPECT_TRUE(service->get_market_watch_quote("XYZ").is_null());
}

class MarketWatchFallbackTest : public ExchdeskTest {
protected:
    HttpTestServer server;
    // Points the fallback at the local test server, overriding the fixture's closed port.
    ScopedEnv base{"TALLYPORT_BASE_URL", server.url()};
};

TEST_F(MarketWatchFallbackTest, BuildsTheRecordFromFundamentalsAndKline) {
    // An empty list for a symbol triggers the REST fallback.
    lib->market_watch = [] { return Json::array(); };
    server.on("GET", "/fundamentals/PPL",
              CannedResponse{.body = R"({"data": {"price": 0, "change": 1.5, "changePercent": 0.9}})"});
    server.on("GET", "/klines/PPL/1d", CannedResponse{.body = R"({"data": [{"close": 101.2, "volume": 5000}]})"});
    auto service = desk();

    // Fundamentals price 0 gives way to the kline close of 101.2 for both current and price;
    // changePercent is renamed change_percent, and volume comes from the kline.
    const Json expected =
        Json::parse(R"([{"symbol": "PPL", "current": 101.2, "price": 101.2, "change": 1.5, "change_percent": 0.9,
                         "volume": 5000}])");
    EXPECT_EQ(service->get_market_watch("ppl"), expected);
    EXPECT_EQ(server.requests().at(1).target, "/klines/PPL/1d?limit=1");
    EXPECT_EQ(service->get_market_watch_quote("PPL"), expected[0]);
    // Two requests in all: fundamentals and one kline read, after which the quote came from the
    // cached list.
    EXPECT_EQ(server.requests().size(), 2u);  // the second read came from the cache

    // The fundamentals price wins when it is set.
    server.on("GET", "/fundamentals/OGDC", CannedResponse{.body = R"({"data": {"price": 99.5}})"});
    server.on("GET", "/klines/OGDC/1d", CannedResponse{.body = R"({"data": []})"});
    // A set fundamentals price is used, and an empty kline leaves change, change_percent and
    // volume null.
    EXPECT_EQ(service->get_market_watch("OGDC"),
              Json::parse(R"([{"symbol": "OGDC", "current": 99.5, "price": 99.5, "change": null,
                               "change_percent": null, "volume": null}])"));
}

TEST_F(MarketWatchFallbackTest, SymbolTravelsAsOneEncodedPathSegment) {
    lib->market_watch = [] { return Json::array(); };
    auto service = desk();
    // The symbol is uppercased and percent-encoded so slash, question mark and equals stay inside
    // one path segment.
    service->get_market_watch("../admin?x=1");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/fundamentals/..%2FADMIN%3FX%3D1");
    EXPECT_EQ(seen[1].target, "/klines/..%2FADMIN%3FX%3D1/1d?limit=1");
}

TEST_F(MarketWatchFallbackTest, EmptyAnswersGiveAnEmptyListThatIsKept) {
    lib->market_watch = [] { return Json::array(); };
    // A 404 and an empty kline give an empty list that is stored, with no warning logged.
    server.on("GET", "/fundamentals/PPL", CannedResponse{.status = 404, .body = R"({"error": "unknown"})"});
    server.on("GET", "/klines/PPL/1d", CannedResponse{.body = R"({"data": []})"});
    auto service = desk();
    EXPECT_EQ(service->get_market_watch("PPL"), Json::array());
    EXPECT_EQ(service->get_market_watch("PPL"), Json::array());
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(lines(spdlog::level::warn, "Kestrix").empty());
    // After the 30 s lifetime the fallback runs again, making two more requests.
    clock.advance(30s);
    service->get_market_watch("PPL");
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(MarketWatchFallbackTest, FailuresAreLoggedAndGiveAnEmptyList) {
    lib->market_watch = [] { return Json::array(); };
    // A three-second delay against a 200 ms timeout, and a body that is not JSON.
    server.on("GET", "/fundamentals/SLOW", CannedResponse{.body = R"({"data": {}})", .delay = 3s});
    server.on("GET", "/fundamentals/BROKEN", CannedResponse{.body = "<html>oops</html>"});
    auto service = desk(nullptr, {.rest_timeout = 200ms});

    EXPECT_EQ(service->get_market_watch("SLOW"), Json::array());
    // After the fundamentals read fails, no kline read is made.
    EXPECT_EQ(server.count("/klines/SLOW/1d"), 0u);  // the kline read is not made after a failure
    EXPECT_EQ(service->get_market_watch("BROKEN"), Json::array());
    const auto warnings = lines(spdlog::level::warn, "Kestrix synthesis fallback failed: ");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].message.find("timed out"), std::string::npos) << warnings[0].message;

    // The library fails without a symbol: a warning, no REST read, an empty list kept.
    lib->market_watch = []() -> LibraryResult { throw std::runtime_error("feed down"); };
    EXPECT_EQ(service->get_market_watch(), Json::array());
    EXPECT_EQ(lines(spdlog::level::warn, "Kestrix market watch failed: feed down. Attempting synthesis fallback...")
                  .size(),
              1u);
    // Still only the two fundamentals requests from above.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(*cache->get("market_watch::all")->value, Json::array());
}

TEST_F(MarketWatchFallbackTest, MissingLibraryMakesNoRestRead) {
    auto service = desk_without_library();
    // A missing library is an error before any fallback is tried.
    EXPECT_THROW(service->get_market_watch("PPL"), DataProviderError);
    EXPECT_TRUE(server.requests().empty());
}

// ---- Intraday and historical bars -----------------------------------------------

TEST_F(ExchdeskTest, IntradayRecordsKeepTheLibrarysNames) {
    lib->intraday = [](const std::string&) {
        Frame f = frame({{"price", Float64Column{101.5, 101.75}}});
        // Named labels lead each record under their own name.
        f.set_labels(Int64Column{1705300000000, 1705300060000}, "timestamp");
        return f;
    };
    auto records = desk()->get_intraday("OGDC");
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ(keys_of(records->at(0)), (std::vector<std::string>{"timestamp", "price"}));
    EXPECT_EQ(records->at(1)["timestamp"], 1705300060000);
}

TEST_F(ExchdeskTest, HistoricalDatesAreNormalisedForTheLibraryOnly) {
    lib->historical = [](const std::string&, const Dates&, const Dates&) { return Json::array(); };
    auto service = desk();
    struct Case {
        Dates start, end;
        std::string library_call;
        std::string log_tail;
    };
    // Dates with a time part are cut to the date for the library, text that is not ISO passes
    // unchanged, and an empty start becomes None; the log shows what the library received.
    const std::vector<Case> cases = {
        {"2024-01-15T10:30:00Z", "2024-03-31", "get_historical(OGDC, 2024-01-15, 2024-03-31)",
         "2024-01-15 to 2024-03-31 (interval: 1d)"},
        {"2024-01-15T23:30:00-05:00", std::nullopt, "get_historical(OGDC, 2024-01-15, None)",
         "2024-01-15 to None (interval: 1d)"},
        {"15/01/2024", std::nullopt, "get_historical(OGDC, 15/01/2024, None)", "15/01/2024 to None (interval: 1d)"},
        {"", "2024-02-01 09:00", "get_historical(OGDC, None, 2024-02-01)", "None to 2024-02-01 (interval: 1d)"},
    };
    for (const auto& c : cases) {
        lib->calls.clear();
        logs.clear();
        const Json result = service->get_historical("OGDC", {.start_date = c.start, .end_date = c.end});
        EXPECT_EQ(result, Json::parse(R"({"symbol": "OGDC", "data": []})"));
        ASSERT_EQ(lib->calls.size(), 1u);
        EXPECT_EQ(lib->calls[0], c.library_call);
        const auto info = lines(spdlog::level::info, "[OGDC] Fetching historical data: ");
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0].message, "[OGDC] Fetching historical data: " + c.log_tail);
    }
    // The key holds the raw arguments: the empty start is an empty part.
    EXPECT_TRUE(cache->get("historical_v2::ogdc::::2024-02-01 09:00::1d"));
}

TEST_F(ExchdeskTest, HistoricalPrefersTheEndpointAndFallsBackOnImportErrors) {
    auto endpoint_lib = std::make_shared<EndpointLibrary>();
    endpoint_lib->historical = [](const std::string&, const Dates&, const Dates&) { return Json::array({1}); };
    // When the library offers the parallel endpoint, it is used with 3 workers and no progress
    // display.
    auto service = desk(endpoint_lib);

    endpoint_lib->endpoint = [](const std::string&, const Dates&, const Dates&) { return Json::array({2}); };
    EXPECT_EQ(service->get_historical("OGDC", {.start_date = "2024-01-01"})["data"], Json::array({2}));
    EXPECT_EQ(endpoint_lib->calls, (std::vector<std::string>{"get_historical_data(OGDC, 2024-01-01, None, 3, False)"}));

    // Import and attribute errors fall back to get_historical; a different interval each pass
    // gives a new cache key, so the cache answers neither.
    for (int kind = 0; kind < 2; ++kind) {
        endpoint_lib->calls.clear();
        endpoint_lib->endpoint = [kind](const std::string&, const Dates&, const Dates&) -> LibraryResult {
            if (kind == 0) throw velmora::core::ImportError("No module named 'endpoints'");
            throw velmora::core::AttributeError("no get_historical_data");
        };
        EXPECT_EQ(service->get_historical("PPL", {.interval = std::to_string(kind)})["data"], Json::array({1}));
        EXPECT_EQ(endpoint_lib->calls.back(), "get_historical(PPL, None, None)");
    }
    // Any other error is the library's failure; no second try.
    endpoint_lib->calls.clear();
    endpoint_lib->endpoint = [](const std::string&, const Dates&, const Dates&) -> LibraryResult {
        throw std::runtime_error("rate limited");
    };
    // Any other error fails at once, and the endpoint was the only call made.
    EXPECT_THROW(service->get_historical("HBL"), DataProviderError);
    EXPECT_EQ(endpoint_lib->calls.size(), 1u);
}

TEST_F(ExchdeskTest, HistoryFramesBecomeBarRecordsWithTextDates) {
    auto service = desk();
    // Upper-case columns are renamed to lower case, TIME becomes date, a row-number index field
    // leads each record, and extra columns such as turnover are kept.
    lib->historical = [](const std::string& symbol, const Dates&, const Dates&) -> LibraryResult {
        DateTimeColumn times;
        if (symbol == "DAILY") times = {DateTime::from_fields(2024, 1, 15), DateTime::from_fields(2024, 1, 16)};
        else if (symbol == "TIMED") times = {DateTime::from_fields(2024, 1, 15, 10, 30), std::nullopt};
        else
            times = {DateTime::from_fields(2024, 1, 15, 9, 30, 0, 250000, 5 * 3600),
                     DateTime::from_fields(2024, 1, 16, 0, 0, 0, 0, 5 * 3600)};
        return frame({{"TIME", times},
                      {"OPEN", Float64Column{1, 2}},
                      {"HIGH", Float64Column{3, 4}},
                      {"LOW", Float64Column{0.5, 1}},
                      {"CLOSE", Float64Column{2, 3}},
                      {"VOLUME", Int64Column{100, 200}},
                      {"turnover", Float64Column{200, 600}}});
    };
    const Json daily = service->get_historical("DAILY")["data"];
    ASSERT_EQ(daily.size(), 2u);
    EXPECT_EQ(keys_of(daily[0]),
              (std::vector<std::string>{"index", "date", "open", "high", "low", "close", "volume", "turnover"}));
    // Midnight-only times print as the date alone.
    EXPECT_EQ(daily[0]["date"], "2024-01-15");
    EXPECT_EQ(daily[1]["volume"], 200);
    EXPECT_EQ(lines(spdlog::level::info, "[DAILY] Loaded 2 records").size(), 1u);

    const Json timed = service->get_historical("TIMED")["data"];
    EXPECT_EQ(timed[0]["date"], "2024-01-15 10:30:00");
    // A time of day prints in full, and a missing time prints NaT.
    EXPECT_EQ(timed[1]["date"], "NaT");
    const Json aware = service->get_historical("AWARE")["data"];
    // Times with an offset print microseconds when present, and always the offset.
    EXPECT_EQ(aware[0]["date"], "2024-01-15 09:30:00.250000+05:00");
    EXPECT_EQ(aware[1]["date"], "2024-01-16 00:00:00+05:00");

    // Lower-case columns are the library's own: left as they are.
    lib->historical = [](const std::string&, const Dates&, const Dates&) -> LibraryResult {
        // Columns already in lower case are not renamed, and time is not turned into date.
        return frame({{"time", StringColumn{"2024-01-15"}}, {"close", Float64Column{2}}});
    };
    EXPECT_EQ(keys_of(service->get_historical("LOWER")["data"][0]),
              (std::vector<std::string>{"index", "time", "close"}));
}

TEST_F(ExchdeskTest, EmptyHistoryIsWarnedOnceAndKept) {
    lib->historical = [](const std::string&, const Dates&, const Dates&) -> LibraryResult {
        // An empty frame stores an empty data list, so the second read asks nothing.
        return frame({{"TIME", DateTimeColumn{}}, {"CLOSE", Float64Column{}}});
    };
    auto service = desk();
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(service->get_historical("OGDC", {.start_date = "2024-01-01"}),
                  Json::parse(R"({"symbol": "OGDC", "data": []})"));
    EXPECT_EQ(lib->count("get_historical"), 1u);
    const auto warnings = lines(spdlog::level::warn, "[OGDC]");
    ASSERT_EQ(warnings.size(), 1u);
    // The warning repeats the dates as given, with None for the missing end.
    EXPECT_EQ(warnings[0].message, "[OGDC] No historical data found for 2024-01-01 to None");

    // No value from the library: returned as the data, and not kept.
    lib->historical = [](const std::string&, const Dates&, const Dates&) -> LibraryResult { return Json(); };
    EXPECT_TRUE(service->get_historical("PPL")["data"].is_null());
    service->get_historical("PPL");
    EXPECT_EQ(lib->count("get_historical(PPL"), 2u);
}

}  // namespace
