/*
 * Fetches market data from a loaded market library and serves it through a cache. Each public read
 * builds a cache key and wraps its library call in a Fetch lambda that turns frames into records.
 * It passes both to get_cached_or_call, which answers from a fresh cache entry or else calls the
 * fetch, checks the kind of the answer and stores it for a lifetime taken from settings_.
 * Market-watch reads for one symbol fall back to a record assembled from the live service when the
 * library gives nothing. Index lookups match symbols and names across alias groups. Without a
 * library, construction only logs, and every read then fails with DataProviderError.
 */
#include "velmora/data/exchdesk.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "velmora/core/datetime.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/frame.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/text.hpp"
#include "velmora/data/tallyport_service.hpp"
#include "velmora/utils/exceptions.hpp"

namespace velmora::data {
namespace {

using core::Frame;
using core::Json;
namespace text = core::text;

// The logger is looked up once and shared by every later call.
std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = core::log::get("velmora.data.exchdesk");
    return instance;
}

// Appended to the message of each DataProviderError that require_library raises when no library is
// loaded.
constexpr std::string_view kInstallHint =
    "Please ensure kestrix-library is installed: export VELMORA_KESTRIX_PLUGIN=/absolute/path/to/kestrix-library.so";

// Logged as a warning every time an Exchdesk is constructed.
constexpr std::string_view kDeprecation =
    "Exchdesk has 15-minute data delay. For live/paper trading, use TallyportService instead: "
    "#include \"velmora/data/tallyport_service.hpp\" (velmora::data::TallyportService)";

// ---- Dynamic values -------------------------------------------------------------

using core::truthy;

// The value under `key` of a record that must be a mapping; `fallback` when
// the key is absent.
Json field(const Json& record, const char* key, Json fallback = Json()) {
    // A record that is not a mapping raises AttributeError instead of yielding the fallback, so a
    // scan over a list of records fails on the first stray element.
    if (!record.is_object())
        throw core::AttributeError(fmt::format("'{}' object has no attribute 'get'", core::kind_name(record)));
    auto it = record.find(key);
    return it == record.end() ? std::move(fallback) : *it;
}


// The printed form of a value (text::display), upper-cased and stripped when
// asked: how symbols and names are compared.
std::string shown_upper(const Json& v) { return text::upper(text::display(v)); }
// Unlike shown_upper, this also strips surrounding whitespace: " kse100 " becomes "KSE100" here
// but " KSE100 " under shown_upper.
std::string shown_key(const Json& v) { return text::upper(text::strip(text::display(v))); }

// ---- Frames ---------------------------------------------------------------------

Json records_of(const Frame& frame) {
    // Each row of the frame becomes one record, appended in frame order.
    Json out = Json::array();
    for (auto& record : frame.to_records()) out.push_back(std::move(record));
    return out;
}

// Renames the library's upper-case history columns to the lower-case names callers read. Columns
// not listed keep their names.
const std::vector<std::pair<std::string, std::string>>& history_columns() {
    static const std::vector<std::pair<std::string, std::string>> mapping = {
        {"TIME", "date"}, {"OPEN", "open"}, {"HIGH", "high"}, {"LOW", "low"}, {"CLOSE", "close"}, {"VOLUME", "volume"},
    };
    return mapping;
}

// A caller's date as the library wants it: the calendar date of an ISO 8601
// date or date-time, as written; other text unchanged; empty text none.
std::optional<std::string> normalise_date(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    std::string iso = *value;
    // Each 'Z' becomes "+00:00" so the ISO parser accepts a UTC suffix. The search resumes six
    // characters on, which skips the six-character replacement just inserted.
    for (std::size_t pos = iso.find('Z'); pos != std::string::npos; pos = iso.find('Z', pos + 6))
        iso.replace(pos, 1, "+00:00");
    // Only the calendar part of a parsed value is kept, zero-padded. A time and an offset are
    // dropped as written, not converted to another zone.
    if (auto parsed = core::DateTime::try_parse_iso(iso))
        return fmt::format("{:04}-{:02}-{:02}", parsed->year(), parsed->month(), parsed->day());
    // Text the parser rejects is passed through unchanged, and the library judges it.
    return *value;
}

// Used only in log messages, to print a missing date.
std::string or_none(const std::optional<std::string>& value) { return value ? *value : "None"; }

// ---- Index aliases ----------------------------------------------------------------

const std::vector<std::vector<std::string>>& index_aliases() {
    // Each group lists spellings of one index. get_index_overview tries every member of the group
    // that holds the asked text. Members are compared after upper-casing and stripping, so they
    // are written in that form.
    static const std::vector<std::vector<std::string>> groups = {
        {"KSE100", "KSE 100", "KSE-100", "KSE100INDEX"},
        {"KSE30", "KSE 30", "KSE-30", "KMI30"},
        {"ALLSHR", "ALL SHARE", "KMIALLSHR", "KMI ALLSHR", "KMI ALLSHARE"},
        {"OGTI", "OGT", "OGTI INDEX"},
    };
    return groups;
}

}  // namespace

// ---- Settings ---------------------------------------------------------------------

ExchdeskSettings exchdesk_settings() { return config::market_data_ttls(); }

// Rereads the lifetimes. Only Exchdesk objects built afterwards see the new values, because each
// object copies its settings at construction.
void reset_exchdesk_settings() { config::reload_market_data_ttls(); }

// Parts are joined after the kind with "::", each lower-cased in its printed form, and a null part
// is written as "none". For example, build_cache_key("snapshot", {"OGDC"}) gives "snapshot::ogdc",
// so symbols that differ only in case share one entry.
std::string build_cache_key(std::string_view kind, const std::vector<Json>& parts) {
    std::string key(kind);
    for (const auto& part : parts) {
        key += "::";
        key += part.is_null() ? std::string("none") : text::lower(text::display(part));
    }
    return key;
}

// ---- The service ------------------------------------------------------------------

Exchdesk::Exchdesk(std::shared_ptr<cache::Cache> cache, ExchdeskOptions options)
    : library_(market_library()), settings_(exchdesk_settings()), options_(options) {
    logger()->warn(kDeprecation);
    // Without a given cache a SQLiteCache on the default file is made, and its construction can
    // throw CacheError out of this constructor.
    cache_ = cache ? std::move(cache) : std::make_shared<cache::SQLiteCache>();
    // Construction still succeeds without a library. Each read then fails in require_library.
    if (!library_) logger()->error("Kestrix library not available. Service will fail.");
}

Exchdesk::~Exchdesk() = default;

void Exchdesk::check_result(const Json& value, Expect expect) {
    // A null value passes every expectation, since null stands for "no answer" throughout.
    if (value.is_null()) return;
    const bool ok = expect == Expect::Any || (expect == Expect::List && value.is_array()) ||
                    (expect == Expect::Dict && value.is_object()) || (expect == Expect::Str && value.is_string()) ||
                    (expect == Expect::ListOrDict && (value.is_array() || value.is_object()));
    if (ok) return;
    // Any never reaches this line. A failed ListOrDict check is reported with the word "dict".
    const char* word = expect == Expect::List ? "list" : expect == Expect::Str ? "str" : "dict";
    throw core::TypeError(fmt::format("Expected {}, got {}", word, core::kind_name(value)));
}

MarketLibrary& Exchdesk::require_library(std::string_view what) const {
    // The what text names the failed read and is placed before the install hint.
    if (!library_)
        throw utils::DataProviderError(fmt::format("kestrix library is not available. {}{}", what, kInstallHint));
    return *library_;
}

std::shared_ptr<const Json> Exchdesk::get_cached_or_call(const std::string& cache_key, std::int64_t ttl_seconds,
                                                         std::string_view fetch_name, const Fetch& fetch,
                                                         Expect expect) {
    // Failures of the fetch and of the cache write are the data source's:
    // logged, and raised as DataProviderError chained to the cause.
    auto wrap_current = [&](const std::exception& e) {
        logger()->error("Error calling {}: {}", fetch_name, core::text::error_text(e));
        // The fetch lambdas call require_library themselves, so a missing library also arrives
        // here and becomes a DataProviderError nested inside another.
        std::throw_with_nested(utils::DataProviderError(std::string("Library call failed: ") + e.what()));
    };

    // An expired entry counts as a miss and leads to a fetch. A hit whose pointer is null reads as
    // null. The kind is checked again on hits, so a stored value of the wrong kind raises
    // TypeError instead of being returned.
    if (std::optional<cache::CacheEntry> entry = cache_->get(cache_key); entry && !entry->expired) {
        std::shared_ptr<const Json> value = entry->value ? entry->value : std::make_shared<const Json>();
        check_result(*value, expect);
        return value;
    }

    LibraryResult result;
    try {
        // Only std::exception subclasses are wrapped. Anything else thrown by the fetch propagates
        // unchanged.
        result = fetch();
    } catch (const std::exception& e) {
        wrap_current(e);
    }
    // The kind is checked before anything is stored, so one bad answer costs
    // one failed call and never sits in the cache for a whole lifetime.
    if (std::holds_alternative<Frame>(result)) {
        const char* word = expect == Expect::List ? "list" : expect == Expect::Str ? "str" : "dict";
        throw core::TypeError(fmt::format("Expected {}, got DataFrame", word));
    }
    auto value = std::make_shared<const Json>(std::move(std::get<Json>(result)));
    // A null answer is returned without being cached, so the next call asks the library again.
    if (value->is_null()) return value;
    check_result(*value, expect);
    try {
        // If the cache write fails, the freshly fetched value is lost: the failure is raised as
        // DataProviderError instead of the value being returned.
        cache_->set(cache_key, value, ttl_seconds);
    } catch (const std::exception& e) {
        wrap_current(e);
    }
    return value;
}

// ---- Indices, summary and company reads ----

Json Exchdesk::get_indices() {
    const Fetch fetch_indices = [this]() -> LibraryResult {
        LibraryResult result = require_library("Cannot fetch indices. ").get_indices();
        const Frame* frame = std::get_if<Frame>(&result);
        if (!frame) return result;
        // Resetting the index turns the frame's labels into a column. A leading column named
        // "index" is renamed "symbol" so that get_index_overview can match on it.
        Frame reset = frame->reset_index();
        if (reset.cols() > 0 && reset.columns().front() == "index")
            reset = reset.rename({{"index", "symbol"}});
        return records_of(reset);
    };
    // Cached under the fixed key "indices" for the market-watch lifetime.
    return *get_cached_or_call("indices", settings_.market_watch_ttl_seconds, "fetch_indices", fetch_indices,
                               Expect::List);
}

Json Exchdesk::get_index_overview(const std::string& index_symbol) {
    const Json indices = get_indices();
    const std::string wanted = text::upper(text::strip(index_symbol));
    // An empty text would occur inside every name: it matches nothing.
    if (wanted.empty() || !indices.is_array()) return Json::object();

    // Candidates start with the asked text and then take the whole alias group containing it. For
    // example, "kse-100" becomes "KSE-100", which is in the first group, giving KSE-100, KSE100,
    // KSE 100, KSE-100, KSE100INDEX. The repeat is harmless.
    std::vector<std::string> candidates = {wanted};
    for (const auto& group : index_aliases()) {
        if (std::find(group.begin(), group.end(), wanted) == group.end()) continue;
        candidates.insert(candidates.end(), group.begin(), group.end());
        // Only the first group containing the text is used.
        break;
    }

    struct Texts {
        std::string symbol;
        std::string name;
    };
    std::vector<Texts> texts;
    texts.reserve(indices.size());
    // The texts are computed once per element. A missing symbol shows as empty, and a non-mapping
    // element raises AttributeError from field.
    for (const auto& element : indices) {
        Texts t;
        t.symbol = shown_key(field(element, "symbol", ""));
        // The first truthy value among the three spellings becomes the name.
        for (const char* key : {"NAME", "Name", "name"}) {
            const Json name = field(element, key);
            if (truthy(name)) {
                t.name = shown_key(name);
                break;
            }
        }
        texts.push_back(std::move(t));
    }

    // An exact symbol wins, the asked text before its aliases; only then may
    // a candidate occur inside a name, or a (non-empty) symbol inside a
    // candidate ("KSE" for "KSE100").
    for (const auto& candidate : candidates)
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (texts[i].symbol == candidate) return indices[i];
    // In this looser pass the entries are scanned in list order, so the first entry with any match
    // wins, whichever candidate it matched.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        for (const auto& candidate : candidates) {
            const bool in_name = !texts[i].name.empty() && texts[i].name.find(candidate) != std::string::npos;
            const bool in_candidate =
                !texts[i].symbol.empty() && candidate.find(texts[i].symbol) != std::string::npos;
            if (in_name || in_candidate) return indices[i];
        }
    }
    // When nothing matches, an empty mapping is returned.
    return Json::object();
}

namespace {
// The market watch of the library as records (a frame's labels are not kept).
LibraryResult market_watch_records(MarketLibrary& library) {
    LibraryResult result = library.get_market_watch();
    // A frame's labels are dropped, and only its rows are turned into records.
    if (const Frame* frame = std::get_if<Frame>(&result)) return records_of(*frame);
    return result;
}
}  // namespace

Json Exchdesk::get_live_summary() {
    const Fetch fetch_summary = [this] {
        return market_watch_records(require_library("Cannot fetch market summary. "));
    };
    // This uses the same library call as get_all_prices but a separate key and lifetime, so each
    // caches on its own.
    auto value = get_cached_or_call("live_summary", settings_.market_watch_ttl_seconds, "fetch_summary", fetch_summary,
                                    Expect::ListOrDict);
    // A list is wrapped under "summary". A mapping or a null is returned as cached.
    if (value->is_array()) return Json{{"summary", *value}};
    return *value;
}

Json Exchdesk::get_company_snapshot(const std::string& symbol) {
    const Fetch fetch_snapshot = [&]() -> LibraryResult {
        LibraryResult result = require_library("Cannot fetch snapshot for " + symbol + ". ").get_snapshot(symbol);
        const Frame* frame = std::get_if<Frame>(&result);
        if (!frame) return result;
        // An empty frame gives an empty mapping, which is cached like any other answer. Otherwise
        // only the first row is kept.
        if (frame->empty()) return Json::object();
        return frame->slice(0, 1).to_records().front();
    };
    return *get_cached_or_call(build_cache_key("snapshot", {symbol}), settings_.prices_ttl_seconds, "fetch_snapshot",
                               fetch_snapshot, Expect::Dict);
}

Json Exchdesk::get_all_prices() {
    const Fetch fetch_prices = [this] { return market_watch_records(require_library("Cannot fetch prices. ")); };
    auto value =
        get_cached_or_call("all_prices", settings_.prices_ttl_seconds, "fetch_prices", fetch_prices, Expect::Any);
    // Any kind is accepted, null included, and the answer is always wrapped under "symbols".
    return Json{{"symbols", *value}};
}

Json Exchdesk::get_company_fundamentals(const std::string& symbol) {
    const Fetch fetch_funds = [&]() -> LibraryResult {
        LibraryResult result =
            require_library("Cannot fetch fundamentals for " + symbol + ". ").get_company_fundamentals(symbol);
        // A frame is returned in its to_dict form, which must be a mapping to pass the Dict check.
        if (const Frame* frame = std::get_if<Frame>(&result)) return frame->to_dict();
        return result;
    };
    return *get_cached_or_call(build_cache_key("fundamentals", {symbol}), settings_.metadata_ttl_seconds, "fetch_funds",
                               fetch_funds, Expect::Dict);
}

std::optional<std::string> Exchdesk::get_business_description(const std::string& symbol) {
    const Fetch fetch_business_desc = [&] {
        return require_library("Cannot fetch business description for " + symbol + ". ")
            .get_business_description(symbol);
    };
    auto value = get_cached_or_call(build_cache_key("bus_desc", {symbol}), settings_.metadata_ttl_seconds,
                                    "fetch_business_desc", fetch_business_desc, Expect::Str);
    // Anything other than null has passed the Str check, so get<std::string> cannot meet another
    // kind.
    if (value->is_null()) return std::nullopt;
    return value->get<std::string>();
}

Json Exchdesk::get_metadata(const std::string& symbol) {
    // No library call is made: the metadata is just the symbol, cached for the metadata lifetime.
    const Fetch fetch_metadata = [&]() -> LibraryResult { return Json{{"symbol", symbol}}; };
    return *get_cached_or_call(build_cache_key("metadata", {symbol}), settings_.metadata_ttl_seconds, "fetch_metadata",
                               fetch_metadata, Expect::Any);
}

// ---- Symbols and market watch ----

Json Exchdesk::get_symbols() {
    const Fetch fetch_syms = [this]() -> LibraryResult {
        LibraryResult result = require_library("Cannot fetch symbols. ").get_symbols();
        const Json* list = std::get_if<Json>(&result);
        // A frame or any non-list answer becomes an empty list, which is then cached like a real
        // answer.
        if (!list || !list->is_array()) return Json::array();
        // Only the first element decides. A list starting with text is taken as bare symbols, each
        // wrapped as {"symbol": s}. Any other list passes through unchanged.
        if (list->empty() || !list->front().is_string()) return result;
        Json records = Json::array();
        for (const auto& symbol : *list) records.push_back(Json{{"symbol", symbol}});
        return records;
    };
    return *get_cached_or_call("symbols", settings_.metadata_ttl_seconds, "fetch_syms", fetch_syms, Expect::List);
}

Json Exchdesk::get_market_watch(const std::optional<std::string>& symbol) {
    const bool one_symbol = symbol && !symbol->empty();
    // An empty symbol counts as none. Keys come out as "market_watch::all" or, for example,
    // "market_watch::ogdc".
    const std::string key = build_cache_key("market_watch", {one_symbol ? Json(*symbol) : Json("all")});
    // The fetch returns the whole market watch even for one symbol. Filtering happens after the
    // cache, so each per-symbol key stores the full list or the synthesised record.
    const Fetch fetch_mw = [&]() -> LibraryResult { return fetch_market_watch(symbol); };
    auto value = get_cached_or_call(key, settings_.market_watch_ttl_seconds, "fetch_mw", fetch_mw, Expect::List);
    if (!one_symbol || !value->is_array()) return *value;
    // Both sides are upper-cased but not stripped, so " OGDC" does not match "OGDC".
    const std::string wanted = text::upper(*symbol);
    Json matches = Json::array();
    for (const auto& record : *value)
        if (shown_upper(field(record, "symbol", "")) == wanted) matches.push_back(record);
    return matches;
}

Json Exchdesk::fetch_market_watch(const std::optional<std::string>& symbol) {
    // A missing library is checked outside the try, so it raises rather than falling back.
    MarketLibrary& library = require_library("Cannot fetch market watch. ");
    try {
        LibraryResult result = market_watch_records(library);
        // Only a non-empty list is accepted. An empty list, another kind or a failure falls
        // through to synthesis.
        if (const Json* list = std::get_if<Json>(&result); list && list->is_array() && !list->empty()) return *list;
    } catch (const std::exception& e) {
        logger()->warn("Kestrix market watch failed: {}. Attempting synthesis fallback...", core::text::error_text(e));
    }
    // Without a symbol there is nothing to synthesise, so an empty list is returned.
    if (!symbol || symbol->empty()) return Json::array();
    try {
        return synthesise_market_watch(*symbol);
    } catch (const std::exception& e) {
        logger()->warn("Kestrix synthesis fallback failed: {}", core::text::error_text(e));
    }
    return Json::array();
}

// One market-watch record built from the live service's fundamentals and
// last daily kline; an empty list when both are empty.
Json Exchdesk::synthesise_market_watch(const std::string& symbol) const {
    const std::string sym_upper = text::upper(symbol);
    // A new service object is made on each call, using the configured REST timeout.
    const TallyportService service(TallyportOptions{.timeout = options_.rest_timeout});
    // Missing payloads read as an empty mapping or an empty list.
    const Json fundamentals = service.get_fundamentals(sym_upper).value_or(Json::object());
    const Json klines = service.get_klines(sym_upper, "1d", 1).value_or(Json::array());
    Json kline = Json::object();
    if (truthy(klines)) {
        if (!klines.is_array())
            throw core::ValueError(fmt::format("the kline payload is a {}, not a list", core::kind_name(klines)));
        // Only the first kline is used.
        kline = klines.front();
    }
    if (!truthy(fundamentals) && !truthy(kline)) return Json::array();
    // An empty payload reads as an empty mapping; any other non-mapping is
    // an error of the service.
    auto get = [](const Json& payload, const char* key) { return truthy(payload) ? field(payload, key) : Json(); };
    // For example, fundamentals without a truthy "price" and a kline closing at 95.5 give 95.5 for
    // both "current" and "price". If both are missing, the price stays null.
    Json price = get(fundamentals, "price");
    if (!truthy(price)) price = get(kline, "close");
    Json record = Json::object();
    record["symbol"] = sym_upper;
    record["current"] = price;
    record["price"] = price;
    record["change"] = get(fundamentals, "change");
    record["change_percent"] = get(fundamentals, "changePercent");
    record["volume"] = get(kline, "volume");
    return Json::array({record});
}

Json Exchdesk::get_market_watch_bulk(const std::vector<std::string>& symbols) {
    // One shared market watch is read through the cache and filtered locally.
    const Json all = get_market_watch();
    std::set<std::string, std::less<>> targets;
    for (const auto& symbol : symbols) targets.insert(text::upper(symbol));
    Json result = Json::object();
    if (!all.is_array()) return result;
    for (const auto& record : all) {
        std::string sym = shown_upper(field(record, "symbol", ""));
        // The keys are upper-cased symbols. When two records share a symbol the later one is kept,
        // and asked symbols that are not present are simply absent.
        if (targets.count(sym)) result[sym] = record;
    }
    return result;
}

Json Exchdesk::get_market_watch_quote(const std::string& symbol) {
    // An empty symbol would select the whole market watch and hand back
    // whichever record comes first.
    if (symbol.empty()) return Json();
    // Goes through get_market_watch, so the per-symbol filtering and the synthesis fallback both
    // apply.
    const Json records = get_market_watch(symbol);
    if (!truthy(records)) return Json();
    const Json& first = records.front();
    // A first record that is not a mapping raises TypeError.
    check_result(first, Expect::Dict);
    return first;
}

// ---- Intraday and historical bars ----

std::shared_ptr<const Json> Exchdesk::get_intraday(const std::string& symbol, IntradayOptions /*options*/) {
    const Fetch fetch_intraday = [&]() -> LibraryResult {
        LibraryResult result = require_library("Cannot fetch intraday data. ").get_intraday(symbol);
        // Resetting the index keeps the frame's labels, such as times, as a column of each record.
        if (const Frame* frame = std::get_if<Frame>(&result)) return records_of(frame->reset_index());
        return result;
    };
    auto value = get_cached_or_call(build_cache_key("intraday", {symbol}), settings_.intraday_ttl_seconds,
                                    "fetch_intraday", fetch_intraday, Expect::List);
    // A null answer becomes nullptr. Otherwise the cached object itself is handed out.
    if (value->is_null()) return nullptr;
    return value;
}

Json Exchdesk::get_historical(const std::string& symbol, HistoricalOptions options) {
    const auto date_part = [](const std::optional<std::string>& d) { return d ? Json(*d) : Json(); };
    // The key uses the dates as given, not normalised, plus the interval, so two spellings of the
    // same day are cached separately.
    const std::string key = build_cache_key(
        "historical_v2", {symbol, date_part(options.start_date), date_part(options.end_date), options.interval});
    const Fetch fetch_hist = [&]() -> LibraryResult {
        MarketLibrary& library = require_library("Cannot fetch historical data. ");
        const std::optional<std::string> start = normalise_date(options.start_date);
        const std::optional<std::string> end = normalise_date(options.end_date);
        logger()->info("[{}] Fetching historical data: {} to {} (interval: {})", symbol, or_none(start), or_none(end),
                       options.interval);

        // The parallel endpoint first, when the library has one and it is
        // usable here; otherwise the plain history function.
        std::optional<LibraryResult> result;
        // The parallel endpoint is tried only when the library object also implements
        // HistoricalEndpoint.
        if (auto* endpoint = dynamic_cast<HistoricalEndpoint*>(&library)) {
            // ImportError and AttributeError from the endpoint leave result empty, so the plain
            // call runs. Any other error propagates to get_cached_or_call.
            try {
                result = endpoint->get_historical_data(symbol, start, end, 3, false);
            } catch (const core::ImportError&) {
            } catch (const core::AttributeError&) {
            }
        }
        if (!result) result = library.get_historical(symbol, start, end);

        const Frame* raw = std::get_if<Frame>(&*result);
        // Results that are not frames are returned unchanged.
        if (!raw) return std::move(*result);
        Frame frame = raw->reset_index();
        // An empty frame gives an empty list, which is cached for the historical lifetime.
        if (frame.empty()) {
            logger()->warn("[{}] No historical data found for {} to {}", symbol, or_none(start), or_none(end));
            return Json::array();
        }
        logger()->info("[{}] Loaded {} records", symbol, frame.rows());
        frame = frame.rename(history_columns());
        // The date column is turned into text before the records are built.
        if (frame.has("date")) frame.set("date", core::column_to_text(frame.column("date")));
        return records_of(frame);
    };
    auto value = get_cached_or_call(key, settings_.historical_ttl_seconds, "fetch_hist", fetch_hist, Expect::Any);
    // Any kind is accepted, and the answer is always paired with the asked symbol.
    return Json{{"symbol", symbol}, {"data", *value}};
}

}  // namespace velmora::data
