#pragma once
// Exchdesk: a synchronous, cached market-data service over the optional
// market-data library (velmora/data/marketlib.hpp).
//
// Every method answers through one cache-or-call step: a fresh cache entry
// under the method's key is returned as it is; otherwise the method's fetch
// function asks the library, the result is checked against the method's
// declared kind, stored for the method's lifetime setting and returned. Every
// failure of a fetch (library missing, library error, cache write) is logged
// on "velmora.data.exchdesk" and raised as utils::DataProviderError
// "Library call failed: <reason>", chained to its cause.
//
// The library's data is 15 minutes behind the exchange: use Exchdesk for
// backtests, local development, and as a fallback when the live
// market-data service is down; live and paper trading should use
// TallyportService (velmora/data/tallyport_service.hpp). Each construction
// logs a deprecation warning saying so.
//
// Results are dynamic values (core::Json): lists of records, mappings and
// text as the library gave them, a Json null for "no value". The service
// holds no state besides its cache, which several services may share.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/config.hpp"
#include "velmora/core/json.hpp"
#include "velmora/data/cache/sqlite_cache.hpp"
#include "velmora/data/marketlib.hpp"

namespace velmora::data {

/// Cache lifetimes in seconds (VELMORA_*_TTL, read by velmora/config).
using ExchdeskSettings = config::MarketDataTtls;

/// The settings of the context: an installed config::Settings' market_data,
/// else read from the environment on the first call and fixed for the
/// process afterwards (config::market_data_ttls()). A variable that is set (even to the empty text)
/// must hold a whole number, optionally signed and surrounded by blanks;
/// anything else is a core::ValueError naming the variable, raised by this
/// call and by every later one until the variable is fixed. Zero and
/// negative lifetimes are passed to the cache as they are.
ExchdeskSettings exchdesk_settings();

/// Forgets the settings so that the next exchdesk_settings() reads the
/// environment again. For tests.
void reset_exchdesk_settings();

/// The cache key of `kind` and `parts`: the kind as given, then each part
/// in lower case ("none" for a null part, other values by their printed
/// form), joined with "::". ("Kind", {"AbC", null, 5}) gives Kind::abc::none::5.
std::string build_cache_key(std::string_view kind, const std::vector<core::Json>& parts = {});

struct ExchdeskOptions {
    /// Time limit of each read of the market-watch REST fallback, for the
    /// connection and for the answer.
    std::chrono::milliseconds rest_timeout{10'000};
};

struct IntradayOptions {
    /// Accepted for the callers' sake; the library has no lookback and the
    /// cache key does not hold it.
    std::int64_t lookback_days = 2;
    /// Accepted for the callers' sake; the cache is always consulted.
    bool use_cache = true;
};

struct HistoricalOptions {
    /// ISO 8601 date or date-time; the library gets its calendar date as
    /// written (YYYY-MM-DD), or the text itself when it is no such date. An
    /// empty text counts as no value.
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
    /// Part of the cache key and the log line; the library is not told.
    std::string interval = "1d";
    /// Accepted for the callers' sake; the cache is always consulted.
    bool use_cache = true;
};

class Exchdesk {
public:
    /// Uses `cache`, or a new SQLiteCache in the default place when null.
    /// Reads the settings (core::ValueError for a bad one) and resolves the
    /// market-data library (market_library()); without a library the
    /// service is built all the same and its library methods fail.
    explicit Exchdesk(std::shared_ptr<cache::Cache> cache = nullptr, ExchdeskOptions options = {});
    virtual ~Exchdesk();
    Exchdesk(const Exchdesk&) = delete;
    Exchdesk& operator=(const Exchdesk&) = delete;

    const std::shared_ptr<cache::Cache>& cache() const { return cache_; }
    bool has_library() const { return library_ != nullptr; }

    // ---- Indices, summary and company reads ----

    /// Index records (key "indices"); a frame's row labels become the first
    /// field, named "symbol" when the labels had no name. List or null.
    virtual core::Json get_indices();
    /// The index record for a symbol or a known alias ("kse 100", "KSE-100"
    /// and "KSE100INDEX" all find KSE100), an empty mapping when none.
    virtual core::Json get_index_overview(const std::string& index_symbol);
    /// {"summary": [market-watch records]}, or the library's own mapping
    /// (key "live_summary").
    virtual core::Json get_live_summary();
    /// The company snapshot (key "snapshot::<symbol>"), a mapping or null;
    /// an empty frame gives an empty mapping.
    virtual core::Json get_company_snapshot(const std::string& symbol);
    /// {"symbols": <market-watch records, or whatever the library gave>}
    /// (key "all_prices").
    virtual core::Json get_all_prices();
    /// Fundamentals, a frame given as column -> {row label -> value}.
    virtual core::Json get_company_fundamentals(const std::string& symbol);
    virtual std::optional<std::string> get_business_description(const std::string& symbol);
    /// {"symbol": symbol as first asked}; needs no library.
    virtual core::Json get_metadata(const std::string& symbol);

    // ---- Symbols and market watch ----

    /// Symbol records ({"symbol": text}); records the library gave stay as
    /// they are; any other answer is an empty list (cached too).
    virtual core::Json get_symbols();
    /// The whole market watch, or the records of one symbol (matched in
    /// upper case). When the library fails or has nothing, one symbol's
    /// record is built from the live service's REST API (fundamentals and
    /// last daily kline); an empty list when that fails too.
    virtual core::Json get_market_watch(const std::optional<std::string>& symbol = std::nullopt);
    /// Upper-case symbol -> market-watch record, from one whole read.
    virtual core::Json get_market_watch_bulk(const std::vector<std::string>& symbols);
    /// The first market-watch record of the symbol, or null (also for an
    /// empty symbol).
    virtual core::Json get_market_watch_quote(const std::string& symbol);

    // ---- Intraday and historical bars ----

    /// The symbol's intraday records as the library names them (row labels
    /// first), shared with the cache and immutable; null for no value.
    virtual std::shared_ptr<const core::Json> get_intraday(const std::string& symbol, IntradayOptions options = {});
    /// {"symbol": symbol, "data": bar records}; bars have "date" (text),
    /// "open", "high", "low", "close", "volume" and the library's other
    /// columns; "data" is an empty list when the library found nothing.
    virtual core::Json get_historical(const std::string& symbol, HistoricalOptions options = {});

protected:
    /// The kind a method declares for the value it returns.
    enum class Expect { Any, List, Dict, Str, ListOrDict };
    using Fetch = std::function<LibraryResult()>;

    /// The cache-or-call step. Returns the fresh cached value, or calls
    /// `fetch`, checks the result against `expect` (core::TypeError
    /// "Expected <kind>, got <kind>", nothing stored), stores a result that
    /// is not null for `ttl_seconds` and returns it. Errors of `fetch` and of
    /// the cache write are logged with `fetch_name` and raised as
    /// DataProviderError; errors of the cache read pass unchanged. Never
    /// returns a null pointer (a Json null is "no value").
    std::shared_ptr<const core::Json> get_cached_or_call(const std::string& cache_key, std::int64_t ttl_seconds,
                                                         std::string_view fetch_name, const Fetch& fetch,
                                                         Expect expect);

    /// core::TypeError "Expected <kind word>, got <kind>" unless `value` is
    /// null or of the expected kind.
    static void check_result(const core::Json& value, Expect expect);

    /// The library, or DataProviderError "kestrix library is not available.
    /// <what>Please ensure kestrix-library is installed: <how>".
    MarketLibrary& require_library(std::string_view what) const;

private:
    core::Json fetch_market_watch(const std::optional<std::string>& symbol);
    core::Json synthesise_market_watch(const std::string& symbol) const;

    std::shared_ptr<cache::Cache> cache_;
    std::shared_ptr<MarketLibrary> library_;
    ExchdeskSettings settings_;
    ExchdeskOptions options_;
};

}  // namespace velmora::data
