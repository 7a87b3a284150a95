#include "velmora/data/bar_source.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

#include "velmora/config.hpp"
#include "velmora/core/csv.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/text.hpp"
#include "velmora/data/bar.hpp"
#include "velmora/data/filefeed.hpp"
#include "velmora/net/http_client.hpp"
#include "velmora/utils/exceptions.hpp"

namespace velmora::data {

namespace text = core::text;
using core::DateTime;
using core::Json;

namespace {

constexpr double kNoNumber = std::numeric_limits<double>::quiet_NaN();

// The bar's value under the first of `keys` it holds: none when it holds
// none of them (or null), which the protocol allows where a value has a
// default; NaN when the value is no number, as a file's unreadable cell is,
// for the cleaning to fill in and count.
std::optional<double> json_number(const Json& bar, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const auto it = bar.find(key);
        if (it == bar.end() || it->is_null()) continue;
        if (it->is_number()) return it->get<double>();
        if (it->is_string()) return core::csv::parse_number(it->get_ref<const std::string&>()).value_or(kNoNumber);
        return kNoNumber;
    }
    return std::nullopt;
}

std::optional<DateTime> json_time(const Json& bar) {
    for (const char* key : {"timestamp", "ts", "time", "datetime", "date"}) {
        const auto it = bar.find(key);
        if (it == bar.end() || it->is_null()) continue;
        if (it->is_string()) {
            auto t = core::parse_datetime_flexible(it->get_ref<const std::string&>());
            if (!t) return std::nullopt;
            return DateTime::from_utc_micros(t->utc_micros(), 0);  // naive read as UTC
        }
        if (it->is_number()) {
            const double v = it->get<double>();
            auto t = core::datetime_from_epoch(v, core::epoch_unit_for(std::fabs(v)));
            if (!t) return std::nullopt;
            return DateTime::from_utc_micros(t->utc_micros(), 0);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

BarColumns BarSource::clean_bars(const std::string& symbol, const BarRequest& request, SkippedRows& skipped) {
    return BarColumns::from_bars(bars(symbol, request), &skipped);
}

// ---- memory ------------------------------------------------------------------------

std::vector<Bar> MemoryBarSource::bars(const std::string& symbol, const BarRequest&) {
    const auto it = bars_.find(symbol);
    if (it == bars_.end()) return {};
    return std::exchange(it->second, {});
}

void MemoryBarSource::set(const std::string& symbol, std::vector<Bar> bars) {
    bars_[text::upper(text::strip(symbol))] = std::move(bars);
}

// ---- CSV file ----------------------------------------------------------------------

CsvBarSource::CsvBarSource(std::filesystem::path path) : CsvBarSource(std::move(path), CSVDataProviderOptions{}) {}

CsvBarSource::CsvBarSource(std::filesystem::path path, const CSVDataProviderOptions& options)
    : provider_(std::make_unique<CSVDataProvider>(std::move(path), options)) {}

CsvBarSource::~CsvBarSource() = default;

std::vector<Bar> CsvBarSource::bars(const std::string& symbol, const BarRequest&) {
    return provider_->get_historical(symbol);
}

BarColumns CsvBarSource::clean_bars(const std::string& symbol, const BarRequest&, SkippedRows& skipped) {
    // The reader judges its rows as the cleaning does, and knows their lines.
    return BarColumns::from_bars(provider_->get_historical(symbol, {}, skipped));
}

bool CsvBarSource::has_symbol_column() const {
    const auto& column = provider_->column_mapping().symbol();
    return column && !column->empty();
}

const std::filesystem::path& CsvBarSource::path() const { return provider_->csv_path(); }

// ---- backend history -----------------------------------------------------------------

struct BackendBarSource::Impl {
    std::string base_url;
    std::optional<std::string> token;
    net::HttpClient client;

    // The bars of `symbol` as the backend sends them; those without a
    // readable time or close are left out and counted in `dropped`.
    std::vector<Bar> load(const std::string& symbol, const BarRequest& request, SkippedRows& dropped);
};

BackendBarSource::BackendBarSource(BackendAccess access, std::chrono::seconds timeout) {
    std::string base_url = text::without_trailing_slashes(text::strip(access.base_url));
    config::require_safe_backend_url(base_url);
    impl_ = std::make_unique<Impl>(Impl{std::move(base_url), std::move(access.token),
                                        net::HttpClient(net::HttpClientOptions{.timeout = timeout})});
}

BackendBarSource::~BackendBarSource() = default;

std::vector<Bar> BackendBarSource::Impl::load(const std::string& symbol, const BarRequest& request,
                                              SkippedRows& dropped) {
    std::string url = base_url + "/history/" + net::encode_path_segment(symbol) +
                      "?interval=" + net::encode_query_value(request.interval);
    const auto& start = request.start;
    const auto& end = request.end;
    if (start && !text::strip(*start).empty()) url += "&start=" + net::encode_query_value(text::strip(*start));
    if (end && !text::strip(*end).empty()) url += "&end=" + net::encode_query_value(text::strip(*end));
    net::Headers headers{{"Accept", "application/json"}};
    if (token && !token->empty()) headers.emplace_back("Authorization", "Bearer " + *token);
    const net::HttpResponse response = client.get(url, headers);
    if (response.status == 404) {
        core::log::get("velmora.data.bar_source")->warn("backend has no history for {}", symbol);
        return {};
    }
    response.raise_for_status();
    const Json body = response.json();
    const Json* list = &body;
    if (body.is_object()) {
        const auto it = body.find("bars");
        if (it == body.end() || !it->is_array()) {
            throw utils::DataProviderError("Backend history for " + symbol + " has no \"bars\" list");
        }
        list = &*it;
    } else if (!body.is_array()) {
        throw utils::DataProviderError("Backend history for " + symbol + " is neither a list nor an object");
    }
    // A bar needs a time and a close; what else it lacks takes the
    // protocol's default (the close, the larger or smaller of open and
    // close, 0), as a file without the column does, and what it holds that
    // is no number is NaN, counted as it is filled in.
    std::vector<Bar> out;
    out.reserve(list->size());
    for (const Json& item : *list) {
        const auto time = item.is_object() ? json_time(item) : std::nullopt;
        if (!time) {
            dropped.no_time.add();
            continue;
        }
        const auto close = json_number(item, {"close", "price", "c"});
        if (!close || std::isnan(*close)) {
            dropped.bad_price.add();
            continue;
        }
        Bar b;
        b.time = *time;
        b.close = *close;
        b.open = json_number(item, {"open", "o"}).value_or(b.close);
        // From the open as the cleaning takes it: one that is no usable
        // price stands for the close, so an open of 0 makes no low of 0.
        const double open = BarScreen::usable_price(b.open) ? b.open : b.close;
        b.high = json_number(item, {"high", "h"}).value_or(std::max(open, b.close));
        b.low = json_number(item, {"low", "l"}).value_or(std::min(open, b.close));
        b.volume = json_number(item, {"volume", "vol", "v"}).value_or(0.0);
        out.push_back(b);
    }
    return out;
}

std::vector<Bar> BackendBarSource::bars(const std::string& symbol, const BarRequest& request) {
    SkippedRows dropped;
    std::vector<Bar> out = impl_->load(symbol, request, dropped);
    if (dropped.total() > 0) {
        core::log::get("velmora.data.bar_source")
            ->warn("skipped {} malformed bars in the backend history of {}", dropped.total(), symbol);
    }
    return out;
}

BarColumns BackendBarSource::clean_bars(const std::string& symbol, const BarRequest& request, SkippedRows& skipped) {
    // The bars dropped here are counted with what the cleaning drops or fills
    // in, and named by the caller in one message.
    SkippedRows dropped;
    BarColumns out = BarColumns::from_bars(impl_->load(symbol, request, dropped), &skipped);
    skipped.add(dropped);
    return out;
}

}  // namespace velmora::data
