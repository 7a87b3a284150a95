#include "velmora/trader_core/backtest/engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "velmora/config.hpp"
#include "velmora/core/csv.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/text.hpp"
#include "velmora/net/http_client.hpp"
#include "velmora/strategy.hpp"
#include "velmora/trader_core/utils/risk.hpp"
#include "velmora/utils/currency.hpp"
#include "velmora/utils/exceptions.hpp"

namespace velmora::trader_core::backtest {

namespace text = core::text;
namespace vutils = ::velmora::utils;
using core::DateTime;
using core::Json;
using strategies::BaseStrategy;
using strategies::StrategyPtr;

namespace {

constexpr std::int64_t kMicrosPerHour = 3'600'000'000LL;
constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

auto logger() {
    static const auto log = core::log::get("velmora.trader_core.backtest");
    return log;
}

double round_pct(double value) { return text::round_to(value, 4); }

Json opt_json(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// UTC offset of the exchange zone, looked up once per UTC day: bar loops ask
// for it on every bar, and a zone lookup costs far more than a bar.
class ZoneOffsets {
public:
    explicit ZoneOffsets(std::string zone) : zone_(std::move(zone)) {}

    std::int64_t offset_micros(std::int64_t utc_us) {
        if (utc_us < lo_ || utc_us >= hi_) {
            const std::int64_t day = floor_div(utc_us, kMicrosPerDay);
            lo_ = day * kMicrosPerDay;
            hi_ = lo_ + kMicrosPerDay;
            off_ = std::int64_t{DateTime::from_utc_micros(utc_us, 0).to_zone(zone_).offset_seconds().value_or(0)} *
                   1'000'000;
        }
        return off_;
    }
    /// Exchange-time calendar day, counted from 1970-01-01.
    std::int64_t local_day(std::int64_t utc_us) { return floor_div(utc_us + offset_micros(utc_us), kMicrosPerDay); }
    /// Exchange-time hour, counted from 1970-01-01T00.
    std::int64_t local_hour(std::int64_t utc_us) {
        return floor_div(utc_us + offset_micros(utc_us), kMicrosPerHour);
    }
    const std::string& zone() const { return zone_; }

private:
    std::string zone_;
    std::int64_t lo_ = 1;
    std::int64_t hi_ = 0;
    std::int64_t off_ = 0;
};

// One end of the requested range: a whole exchange day, or an instant.
struct Bound {
    bool is_day = true;
    std::int64_t value = 0;  // local day number, or UTC micros
};

std::optional<Bound> parse_bound(const std::optional<std::string>& text_value, std::string_view what,
                                 const std::string& zone) {
    if (!text_value) return std::nullopt;
    const std::string_view stripped = text::strip(*text_value);
    if (stripped.empty()) return std::nullopt;
    const std::optional<DateTime> parsed = core::parse_datetime_flexible(stripped);
    if (!parsed) {
        throw core::ValueError(fmt::format("Invalid {} date: {} (expected YYYY-MM-DD)", what, text::quoted(*text_value)));
    }
    if (stripped.find(':') == std::string_view::npos) {
        const auto days = date::sys_days(parsed->date()).time_since_epoch().count();
        return Bound{true, static_cast<std::int64_t>(days)};
    }
    // A time without an offset is exchange time, as PSX times are written.
    const DateTime instant = parsed->is_aware() ? *parsed : parsed->localize(zone);
    return Bound{false, instant.utc_micros()};
}

struct Bars {
    std::vector<std::int64_t> t;  // UTC micros, ascending
    std::vector<double> open, high, low, close, volume;

    std::size_t size() const { return t.size(); }
    void reserve(std::size_t n) {
        t.reserve(n);
        open.reserve(n);
        high.reserve(n);
        low.reserve(n);
        close.reserve(n);
        volume.reserve(n);
    }
    void push(const data::HistoryRecord& r) {
        t.push_back(r.time.utc_micros());
        open.push_back(r.open);
        high.push_back(r.high);
        low.push_back(r.low);
        close.push_back(r.close);
        volume.push_back(r.volume);
    }
};

Bars to_bars(std::vector<data::HistoryRecord> records) {
    auto earlier = [](const data::HistoryRecord& a, const data::HistoryRecord& b) { return a.time < b.time; };
    if (!std::is_sorted(records.begin(), records.end(), earlier)) {
        std::stable_sort(records.begin(), records.end(), earlier);
    }
    Bars bars;
    bars.reserve(records.size());
    for (const auto& r : records) {
        // A bar without a usable close cannot be valued or traded.
        if (!(std::isfinite(r.close) && r.close > 0.0)) continue;
        data::HistoryRecord clean = r;
        if (!(std::isfinite(clean.open) && clean.open > 0.0)) clean.open = clean.close;
        if (!std::isfinite(clean.high)) clean.high = std::max(clean.open, clean.close);
        if (!std::isfinite(clean.low)) clean.low = std::min(clean.open, clean.close);
        if (!std::isfinite(clean.volume)) clean.volume = 0.0;
        bars.push(clean);
    }
    return bars;
}

std::optional<double> json_number(const Json& bar, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const auto it = bar.find(key);
        if (it == bar.end() || it->is_null()) continue;
        if (it->is_number()) return it->get<double>();
        if (it->is_string()) return core::csv::parse_number(it->get_ref<const std::string&>());
        return std::nullopt;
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

std::string side_text(int direction) { return direction > 0 ? "BUY" : "SELL"; }

// Builds a frame from columns without copying them (a braced list of
// columns would copy every one).
class Columns {
public:
    template <class Column>
    Columns& add(std::string name, Column&& column) {
        columns_.emplace_back(std::move(name), core::ColumnData(std::forward<Column>(column)));
        return *this;
    }
    core::Frame frame() { return core::Frame(std::move(columns_)); }

private:
    std::vector<std::pair<std::string, core::ColumnData>> columns_;
};

}  // namespace

// ---------------------------------------------------------------- configuration

std::int64_t interval_minutes(const std::string& interval) {
    const std::string s = text::lower(text::strip(interval));
    std::size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    const std::string unit = s.substr(digits);
    std::int64_t n = 0;
    if (digits == 0 || digits > 6) n = 0;
    else n = std::stoll(s.substr(0, digits));
    std::int64_t per = 0;
    if (unit == "m" || unit == "min") per = 1;
    else if (unit == "h") per = 60;
    else if (unit == "d") per = 1440;
    else if (unit == "w") per = 10080;
    if (n <= 0 || per == 0) {
        throw core::ValueError("interval must be like 15m, 1h or 1d, not " + text::quoted(interval));
    }
    return n * per;
}

BacktestConfig BacktestConfig::from_kwargs(const core::Kwargs& kwargs) {
    core::reject_unknown(kwargs,
                         {"initial_cash", "position_notional", "capital_allocation", "min_lot", "allow_short",
                          "slippage_bps", "commission_per_share", "commission_pct_notional", "max_leverage",
                          "max_position_pct", "max_positions", "risk_per_trade_pct", "min_volume_threshold",
                          "skip_illiquid_days", "interval", "periods_per_year", "risk_free_rate", "csv_path",
                          "csv_column_mapping", "csv_delimiter", "csv_encoding", "incremental_signals",
                          "history_bars", "portfolio_db"},
                         "BacktestConfig");
    BacktestConfig c;
    if (kwargs.is_null()) {
        c.validate();
        return c;
    }
    c.given = kwargs;
    c.initial_cash = core::kw_double(kwargs, "initial_cash", c.initial_cash);
    c.position_notional = core::kw_double(kwargs, "position_notional", c.position_notional);
    c.capital_allocation = core::kw_opt_double(kwargs, "capital_allocation");
    c.min_lot = core::kw_int(kwargs, "min_lot", c.min_lot);
    c.allow_short = core::kw_bool(kwargs, "allow_short", c.allow_short);
    c.slippage_bps = core::kw_double(kwargs, "slippage_bps", c.slippage_bps);
    c.commission_per_share = core::kw_double(kwargs, "commission_per_share", c.commission_per_share);
    c.commission_pct_notional = core::kw_double(kwargs, "commission_pct_notional", c.commission_pct_notional);
    c.max_leverage = core::kw_opt_double(kwargs, "max_leverage");
    c.max_position_pct = core::kw_opt_double(kwargs, "max_position_pct");
    c.max_positions = core::kw_opt_int(kwargs, "max_positions");
    c.risk_per_trade_pct = core::kw_opt_double(kwargs, "risk_per_trade_pct");
    c.min_volume_threshold = core::kw_opt_double(kwargs, "min_volume_threshold");
    c.skip_illiquid_days = core::kw_bool(kwargs, "skip_illiquid_days", c.skip_illiquid_days);
    if (auto interval = core::kw_opt_string(kwargs, "interval")) {
        c.interval = *interval;
        c.interval_given = true;
    }
    c.periods_per_year = core::kw_opt_double(kwargs, "periods_per_year");
    c.risk_free_rate = core::kw_double(kwargs, "risk_free_rate", c.risk_free_rate);
    if (auto path = core::kw_opt_string(kwargs, "csv_path")) c.csv_path = std::filesystem::path(*path);
    if (kwargs.contains("csv_column_mapping")) c.csv_column_mapping = kwargs["csv_column_mapping"];
    c.csv_delimiter = core::kw_string(kwargs, "csv_delimiter", c.csv_delimiter);
    c.csv_encoding = core::kw_string(kwargs, "csv_encoding", c.csv_encoding);
    c.incremental_signals = core::kw_bool(kwargs, "incremental_signals", c.incremental_signals);
    c.history_bars = core::kw_opt_int(kwargs, "history_bars");
    if (auto path = core::kw_opt_string(kwargs, "portfolio_db")) c.portfolio_db = std::filesystem::path(*path);
    c.validate();
    return c;
}

void BacktestConfig::validate() const {
    auto finite_not_negative = [](double v, const char* name) {
        if (!std::isfinite(v) || v < 0.0) {
            throw core::ValueError(fmt::format("{} must be a finite number >= 0, not {}", name, text::float_repr(v)));
        }
    };
    auto above_zero = [](const std::optional<double>& v, const char* name) {
        if (v && (!std::isfinite(*v) || *v <= 0.0)) {
            throw core::ValueError(fmt::format("{} must be a finite number > 0, not {}", name, text::float_repr(*v)));
        }
    };
    if (!std::isfinite(initial_cash) || initial_cash <= 0.0) {
        throw core::ValueError("initial_cash must be a finite number > 0, not " + text::float_repr(initial_cash));
    }
    finite_not_negative(position_notional, "position_notional");
    if (capital_allocation) finite_not_negative(*capital_allocation, "capital_allocation");
    if (min_lot < 1) throw core::ValueError(fmt::format("min_lot must be >= 1, not {}", min_lot));
    finite_not_negative(slippage_bps, "slippage_bps");
    finite_not_negative(commission_per_share, "commission_per_share");
    finite_not_negative(commission_pct_notional, "commission_pct_notional");
    above_zero(max_leverage, "max_leverage");
    above_zero(max_position_pct, "max_position_pct");
    above_zero(risk_per_trade_pct, "risk_per_trade_pct");
    above_zero(periods_per_year, "periods_per_year");
    if (min_volume_threshold) finite_not_negative(*min_volume_threshold, "min_volume_threshold");
    if (max_positions && *max_positions < 1) {
        throw core::ValueError(fmt::format("max_positions must be >= 1, not {}", *max_positions));
    }
    if (history_bars && *history_bars < 1) {
        throw core::ValueError(fmt::format("history_bars must be >= 1, not {}", *history_bars));
    }
    if (!std::isfinite(risk_free_rate)) throw core::ValueError("risk_free_rate must be a finite number");
    (void)interval_minutes(interval);
    if (csv_delimiter.size() != 1) {
        throw core::ValueError("csv_delimiter must be one character, not " + text::quoted(csv_delimiter));
    }
    if (!core::csv::is_known_encoding(csv_encoding)) {
        throw core::ValueError("csv_encoding names an unknown encoding: " + text::quoted(csv_encoding));
    }
    if (!csv_column_mapping.is_null()) {
        if (!csv_column_mapping.is_object()) {
            throw core::TypeError(fmt::format("csv_column_mapping must be a mapping, not {}",
                                              core::kind_name(csv_column_mapping)));
        }
        if (!csv_column_mapping.empty()) (void)data::CSVColumnMapping::from_dict(csv_column_mapping);
    }
}

Json BacktestConfig::to_dict() const {
    Json out = Json::object();
    out["initial_cash"] = initial_cash;
    out["position_notional"] = position_notional;
    out["capital_allocation"] = opt_json(capital_allocation);
    out["min_lot"] = min_lot;
    out["allow_short"] = allow_short;
    out["slippage_bps"] = slippage_bps;
    out["commission_per_share"] = commission_per_share;
    out["commission_pct_notional"] = commission_pct_notional;
    out["max_leverage"] = opt_json(max_leverage);
    out["max_position_pct"] = opt_json(max_position_pct);
    out["max_positions"] = max_positions ? Json(*max_positions) : Json(nullptr);
    out["risk_per_trade_pct"] = opt_json(risk_per_trade_pct);
    out["min_volume_threshold"] = opt_json(min_volume_threshold);
    out["skip_illiquid_days"] = skip_illiquid_days;
    out["interval"] = interval;
    out["periods_per_year"] = opt_json(periods_per_year);
    out["risk_free_rate"] = risk_free_rate;
    out["csv_path"] = csv_path ? Json(csv_path->string()) : Json(nullptr);
    out["csv_column_mapping"] = csv_column_mapping;
    out["csv_delimiter"] = csv_delimiter;
    out["csv_encoding"] = csv_encoding;
    out["incremental_signals"] = incremental_signals;
    out["history_bars"] = history_bars ? Json(*history_bars) : Json(nullptr);
    out["portfolio_db"] = portfolio_db ? Json(portfolio_db->string()) : Json(nullptr);
    return out;
}

Json BacktestResult::to_dict() const {
    Json out = Json::object();
    out["metrics"] = metrics;
    out["equity_curve"] = equity_curve.to_records();
    out["trades"] = trades.to_records();
    out["hourly_summary"] = hourly_summary.to_records();
    out["summary"] = summary;
    return out;
}

// ---------------------------------------------------------------------- engine

struct BacktestEngine::Impl {
    // What one decision asks for, filled at the next bar of its symbol.
    struct Pending {
        int direction = 0;             // +1 buy, -1 sell
        std::optional<double> quantity;  // orders; none for a signal
        std::size_t decided_row = 0;
        const char* reason = "signal";
    };

    struct Symbol {
        std::string name;
        portfolio::SlotId slot = 0;
        Bars bars;
        std::vector<std::int8_t> signal;  // precomputed signals (vectorised mode)
        core::Frame frame;                // bars as the strategy sees them
        std::size_t next = 0;             // next row to process
        std::optional<std::size_t> row;   // latest processed row
        double last_close = std::numeric_limits<double>::quiet_NaN();
        // The price the portfolio values the position at: the latest close,
        // or the fill price after a fill at this bar time (the portfolio marks
        // a symbol at its fill price).
        double mark = std::numeric_limits<double>::quiet_NaN();
        std::vector<Pending> pending;
        std::int64_t day = std::numeric_limits<std::int64_t>::min();
        double day_volume = 0.0;
    };

    // An opening part of a decision, sized in the second pass of a bar time.
    struct Opening {
        std::size_t symbol = 0;
        int direction = 0;
        std::optional<double> quantity;
        std::size_t decided_row = 0;
        const char* reason = "signal";
    };

    struct HourRow {
        std::int64_t hour = 0;
        std::int64_t bars = 0;
        std::int64_t trades = 0;
        double fees = 0.0;
        double realized = 0.0;
        double equity = 0.0;
    };

    BacktestEngine& engine;
    std::map<std::string, std::vector<data::HistoryRecord>> memory_bars;
    bool ran = false;

    // Run state.
    std::vector<Symbol> syms;
    std::shared_ptr<BaseStrategy> base;
    std::shared_ptr<StrategyAdapter> adapter;
    ZoneOffsets zone{config::settings().timezone};
    std::vector<std::string> fill_reasons;  // by trade id - 1
    std::vector<bool> fill_closing;
    std::map<std::string, std::int64_t> skipped;
    HourRow hour_row;
    bool hour_open = false;
    std::vector<HourRow> hours;
    std::int64_t current_us = 0;
    std::size_t times_with_position = 0;
    bool any_open = false;

    explicit Impl(BacktestEngine& e) : engine(e) {}

    const BacktestConfig& cfg() const { return engine.config_; }
    portfolio::PortfolioService& book() { return *engine.portfolio_; }

    void skip(const char* reason) { ++skipped[reason]; }

    // ---- loading --------------------------------------------------------------

    std::string mode() const {
        if (!memory_bars.empty()) return "memory";
        if (cfg().csv_path) return "csv";
        return "backend";
    }

    std::vector<data::HistoryRecord> load_csv(const std::string& symbol, const data::CSVDataProvider& provider) {
        return provider.get_historical(symbol);
    }

    std::vector<data::HistoryRecord> load_backend(const std::string& symbol, const net::HttpClient& client,
                                                  const std::optional<std::string>& start,
                                                  const std::optional<std::string>& end) {
        const BackendAccess access = engine.backend_.value_or(BackendAccess{config::settings().backend_url, {}});
        std::string base_url = std::string(text::strip(access.base_url));
        while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
        config::require_safe_backend_url(base_url);
        std::string url = base_url + "/history/" + net::encode_path_segment(symbol) +
                          "?interval=" + net::encode_query_value(cfg().interval);
        if (start && !text::strip(*start).empty()) url += "&start=" + net::encode_query_value(text::strip(*start));
        if (end && !text::strip(*end).empty()) url += "&end=" + net::encode_query_value(text::strip(*end));
        net::Headers headers{{"Accept", "application/json"}};
        if (access.token && !access.token->empty()) headers.emplace_back("Authorization", "Bearer " + *access.token);
        const net::HttpResponse response = client.get(url, headers);
        if (response.status == 404) {
            logger()->warn("backend has no history for {}", symbol);
            return {};
        }
        response.raise_for_status();
        const Json body = response.json();
        const Json* list = &body;
        if (body.is_object()) {
            const auto it = body.find("bars");
            if (it == body.end() || !it->is_array()) {
                throw vutils::DataProviderError("Backend history for " + symbol + " has no \"bars\" list");
            }
            list = &*it;
        } else if (!body.is_array()) {
            throw vutils::DataProviderError("Backend history for " + symbol + " is neither a list nor an object");
        }
        std::vector<data::HistoryRecord> out;
        out.reserve(list->size());
        std::size_t dropped = 0;
        for (const Json& bar : *list) {
            if (!bar.is_object()) {
                ++dropped;
                continue;
            }
            const auto time = json_time(bar);
            const auto close = json_number(bar, {"close", "price", "c"});
            if (!time || !close) {
                ++dropped;
                continue;
            }
            data::HistoryRecord r;
            r.time = *time;
            r.close = *close;
            r.open = json_number(bar, {"open", "o"}).value_or(*close);
            r.high = json_number(bar, {"high", "h"}).value_or(std::max(r.open, r.close));
            r.low = json_number(bar, {"low", "l"}).value_or(std::min(r.open, r.close));
            r.volume = json_number(bar, {"volume", "vol", "v"}).value_or(0.0);
            out.push_back(r);
        }
        if (dropped > 0) logger()->warn("skipped {} malformed bars in the backend history of {}", dropped, symbol);
        return out;
    }

    // Keeps the bars inside the requested range.
    void clip(Bars& bars, const std::optional<Bound>& lo, const std::optional<Bound>& hi) {
        if (!lo && !hi) return;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < bars.size(); ++i) {
            const std::int64_t t = bars.t[i];
            if (lo && (lo->is_day ? zone.local_day(t) < lo->value : t < lo->value)) continue;
            if (hi && (hi->is_day ? zone.local_day(t) > hi->value : t > hi->value)) continue;
            bars.t[kept] = t;
            bars.open[kept] = bars.open[i];
            bars.high[kept] = bars.high[i];
            bars.low[kept] = bars.low[i];
            bars.close[kept] = bars.close[i];
            bars.volume[kept] = bars.volume[i];
            ++kept;
        }
        bars.t.resize(kept);
        bars.open.resize(kept);
        bars.high.resize(kept);
        bars.low.resize(kept);
        bars.close.resize(kept);
        bars.volume.resize(kept);
    }

    void load(const std::optional<std::string>& start, const std::optional<std::string>& end,
              std::vector<std::string>& missing) {
        const std::optional<Bound> lo = parse_bound(start, "start", zone.zone());
        const std::optional<Bound> hi = parse_bound(end, "end", zone.zone());
        if (lo && hi && lo->is_day == hi->is_day && lo->value > hi->value) {
            throw core::ValueError(fmt::format("start {} is after end {}", text::quoted(*start), text::quoted(*end)));
        }

        const std::string how = mode();
        std::optional<data::CSVDataProvider> provider;
        std::optional<net::HttpClient> client;
        if (how == "csv") {
            data::CSVDataProviderOptions options;
            if (cfg().csv_column_mapping.is_object() && !cfg().csv_column_mapping.empty()) {
                options.column_mapping = data::CSVColumnMapping::from_dict(cfg().csv_column_mapping);
            }
            options.delimiter = cfg().csv_delimiter;
            options.encoding = cfg().csv_encoding;
            provider.emplace(*cfg().csv_path, options);
            const auto& symbol_column = provider->column_mapping().symbol();
            if ((!symbol_column || symbol_column->empty()) && engine.symbols_.size() > 1) {
                throw core::ValueError(
                    "CSV file " + cfg().csv_path->string() +
                    " has no symbol column; a backtest of several symbols needs one (or one file per symbol)");
            }
        } else if (how == "backend") {
            client.emplace(net::HttpClientOptions{.timeout = std::chrono::seconds(60)});
        }

        for (const std::string& name : engine.symbols_) {
            std::vector<data::HistoryRecord> records;
            if (how == "memory") {
                // An engine runs once, so its bars can be handed on.
                const auto it = memory_bars.find(name);
                if (it != memory_bars.end()) records = std::move(it->second);
            } else if (how == "csv") {
                records = load_csv(name, *provider);
            } else {
                records = load_backend(name, *client, start, end);
            }
            Bars bars = to_bars(std::move(records));
            clip(bars, lo, hi);
            if (bars.size() == 0) {
                missing.push_back(name);
                continue;
            }
            Symbol s;
            s.name = name;
            s.slot = book().slot(name);
            s.bars = std::move(bars);
            syms.push_back(std::move(s));
        }
        if (syms.empty()) {
            throw core::ValueError(fmt::format("No bars for {} between {} and {}", fmt::join(engine.symbols_, ", "),
                                               start && !start->empty() ? *start : "the first bar",
                                               end && !end->empty() ? *end : "the last bar"));
        }
    }

    // ---- strategy -------------------------------------------------------------

    static core::Frame frame_of(const Bars& bars) {
        core::DateTimeColumn times(bars.size());
        for (std::size_t i = 0; i < bars.size(); ++i) times[i] = DateTime::from_utc_micros(bars.t[i], 0);
        return Columns()
            .add("timestamp", std::move(times))
            .add("open", bars.open)
            .add("high", bars.high)
            .add("low", bars.low)
            .add("close", bars.close)
            .add("volume", bars.volume)
            .frame();
    }

    core::Frame history(const Symbol& s, std::size_t row) const {
        const std::size_t stop = row + 1;
        std::size_t begin = 0;
        if (cfg().history_bars && static_cast<std::int64_t>(stop) > *cfg().history_bars) {
            begin = stop - static_cast<std::size_t>(*cfg().history_bars);
        }
        return s.frame.slice(begin, stop);
    }

    void prepare_signals() {
        for (Symbol& s : syms) s.frame = frame_of(s.bars);
        if (!base || cfg().incremental_signals) return;
        for (Symbol& s : syms) {
            const core::Frame signals = base->generate_signals(s.frame);
            s.signal.assign(s.bars.size(), 0);
            if (!signals.has("signal") || signals.rows() != s.bars.size()) {
                throw core::ValueError(base->class_name() + ".generate_signals must return one \"signal\" per bar");
            }
            const core::Float64Column values = signals.to_f64("signal");
            // The live engine holds until a strategy has its minimum history;
            // so does the backtest.
            const std::size_t first =
                base->min_history_bars > 1 ? static_cast<std::size_t>(base->min_history_bars - 1) : 0;
            for (std::size_t i = first; i < values.size(); ++i) {
                s.signal[i] = values[i] > 0 ? 1 : values[i] < 0 ? -1 : 0;
            }
        }
    }

    static int direction_of(const std::string& signal) {
        if (signal == "BUY") return 1;
        if (signal == "SELL") return -1;
        return 0;
    }

    bool liquid(Symbol& s, std::size_t row) {
        if (!cfg().min_volume_threshold) return true;
        const double judged = cfg().skip_illiquid_days ? s.day_volume : s.bars.volume[row];
        return judged >= *cfg().min_volume_threshold;
    }

    void decide(Symbol& s, std::size_t row, int direction, std::optional<double> quantity, const char* reason) {
        if (direction == 0) return;
        if (!liquid(s, row)) {
            skip("illiquid");
            return;
        }
        if (!quantity) {
            // A newer signal replaces one that has not filled yet.
            std::erase_if(s.pending, [](const Pending& p) { return !p.quantity; });
        }
        s.pending.push_back(Pending{direction, quantity, row, reason});
    }

    std::size_t index_of(const std::string& symbol) const {
        const std::string wanted = text::upper(text::strip(symbol));
        for (std::size_t i = 0; i < syms.size(); ++i) {
            if (syms[i].name == wanted) return i;
        }
        return syms.size();
    }

    void decide_user(const std::vector<std::size_t>& group) {
        std::map<std::string, core::Frame> histories;
        for (const std::size_t k : group) {
            Symbol& s = syms[k];
            core::Frame h = history(s, *s.row);
            decide(s, *s.row, direction_of(adapter->generate_signal(s.name, h)), std::nullopt, "signal");
            histories.emplace(s.name, std::move(h));
        }
        adapter->on_data(histories);
        const strategies::Orders orders = adapter->get_orders();
        adapter->clear_orders();
        for (const Json& order : orders) {
            const std::string symbol = order.value("symbol", "");
            const std::size_t k = index_of(symbol);
            const std::string side = text::upper(order.value("side", ""));
            const double quantity = order.contains("quantity") && order["quantity"].is_number()
                                        ? order["quantity"].get<double>()
                                        : 0.0;
            if (k == syms.size() || (side != "BUY" && side != "SELL") || !(quantity > 0.0) ||
                !std::isfinite(quantity)) {
                logger()->warn("ignored an invalid order: {}", core::to_json_text(order));
                skip("invalid_order");
                continue;
            }
            Symbol& s = syms[k];
            if (!s.row) {
                skip("no_price");
                continue;
            }
            decide(s, *s.row, side == "BUY" ? 1 : -1, quantity, "order");
        }
    }

    // ---- fills ----------------------------------------------------------------

    double fill_price(double base_price, int direction) const {
        const double slip = cfg().slippage_bps / 10'000.0;
        return direction > 0 ? base_price * (1.0 + slip) : base_price * (1.0 - slip);
    }

    double fees_for(double quantity, double price) const {
        return quantity * cfg().commission_per_share + quantity * price * cfg().commission_pct_notional / 100.0;
    }

    double lots(double quantity) const {
        const double lot = static_cast<double>(cfg().min_lot);
        if (!(quantity > 0.0) || !std::isfinite(quantity)) return 0.0;
        return std::floor(quantity / lot + 1e-9) * lot;
    }

    // Average true range over the 14 bars up to `row` (fewer at the start).
    double atr(const Symbol& s, std::size_t row) const {
        const std::size_t span = std::min<std::size_t>(14, row + 1);
        double sum = 0.0;
        for (std::size_t i = row + 1 - span; i <= row; ++i) {
            double tr = s.bars.high[i] - s.bars.low[i];
            if (i > 0) {
                const double prev = s.bars.close[i - 1];
                tr = std::max({tr, std::fabs(s.bars.high[i] - prev), std::fabs(s.bars.low[i] - prev)});
            }
            sum += tr;
        }
        return sum / static_cast<double>(span);
    }

    std::optional<portfolio::Trade> fill(Symbol& s, int direction, double quantity, double base_price,
                                         const char* reason, bool closing) {
        if (!(quantity > 0.0)) return std::nullopt;
        const double price = fill_price(base_price, direction);
        const double fees = fees_for(quantity, price);
        try {
            portfolio::Trade trade = book().record_trade(DateTime::from_utc_micros(current_us, 0), s.name,
                                                         direction > 0 ? portfolio::Side::Buy : portfolio::Side::Sell,
                                                         quantity, price, fees, cfg().slippage_bps);
            s.mark = price;
            fill_reasons.emplace_back(reason);
            fill_closing.push_back(closing);
            any_open = false;
            for (const Symbol& o : syms) {
                if (book().position_qty(o.name) != 0.0) {
                    any_open = true;
                    break;
                }
            }
            if (hour_open) {
                ++hour_row.trades;
                hour_row.fees += trade.fees;
                hour_row.realized += trade.pnl_realized;
            }
            return trade;
        } catch (const core::ValueError& e) {
            logger()->debug("fill of {} {} {} refused: {}", side_text(direction), quantity, s.name, e.what());
            skip("refused");
            return std::nullopt;
        }
    }

    // The size of a new or grown position: the notional (or the equity
    // share), then every limit, then whole lots.
    double opening_size(std::size_t k, int direction, std::optional<double> requested, double price,
                        std::size_t decided_row) {
        Symbol& s = syms[k];
        const BacktestConfig& c = cfg();
        const double held = book().position_qty(s.name);
        double gross = 0.0;
        std::int64_t open_positions = 0;
        for (const Symbol& o : syms) {
            const double q = &o == &s ? held : book().position_qty(o.name);
            if (q == 0.0) continue;
            ++open_positions;
            // Every position at the price the equity below values it at, so
            // that exposure and equity agree.
            const double mark = &o == &s ? price : o.mark;
            gross += std::fabs(q) * (std::isfinite(mark) ? mark : 0.0);
        }
        if (held == 0.0 && c.max_positions && open_positions >= *c.max_positions) {
            skip("max_positions");
            return 0.0;
        }
        const double equity = book().equity();
        if (!(equity > 0.0)) {
            skip("no_equity");
            return 0.0;
        }
        double q = requested ? lots(*requested)
                             : (c.capital_allocation ? *c.capital_allocation * equity : c.position_notional) / price;
        if (c.risk_per_trade_pct) {
            const double range = atr(s, decided_row);
            if (range > 0.0) q = std::min(q, equity * *c.risk_per_trade_pct / 100.0 / range);
        }
        if (c.max_position_pct) {
            q = std::min(q, equity * *c.max_position_pct / 100.0 / price - std::fabs(held));
        }
        const double leverage = c.max_leverage.value_or(1.0);
        q = std::min(q, (leverage * equity - gross) / price);
        if (!c.max_leverage && direction > 0) {
            const double per_share = price * (1.0 + c.commission_pct_notional / 100.0) + c.commission_per_share;
            q = std::min(q, book().cash() / per_share);
        }
        q = lots(q);
        if (q <= 0.0) skip("no_size");
        return q;
    }

    // Fills what is pending on the symbols of one bar time at their opens:
    // first every part that reduces a position (freeing cash and exposure),
    // then every part that opens or grows one.
    void fill_pending(const std::vector<std::size_t>& group, std::vector<Opening>& openings) {
        openings.clear();
        for (const std::size_t k : group) {
            Symbol& s = syms[k];
            if (s.pending.empty()) continue;
            const double open = s.bars.open[s.next];
            for (const Pending& p : s.pending) {
                const double held = book().position_qty(s.name);
                if (!p.quantity) {
                    // Signals: BUY goes long, SELL closes a long and, with
                    // shorting allowed, goes short.
                    if (p.direction > 0) {
                        if (held > 0.0) continue;
                        if (held < 0.0) fill(s, 1, -held, open, p.reason, true);
                        openings.push_back({k, 1, std::nullopt, p.decided_row, p.reason});
                    } else {
                        if (held < 0.0) continue;
                        if (held > 0.0) fill(s, -1, held, open, p.reason, true);
                        if (cfg().allow_short) openings.push_back({k, -1, std::nullopt, p.decided_row, p.reason});
                    }
                    continue;
                }
                // Orders: a quantity, first taken off an opposite position.
                double rest = lots(*p.quantity);
                if (rest <= 0.0) {
                    skip("no_size");
                    continue;
                }
                const bool opposite = (p.direction > 0 && held < 0.0) || (p.direction < 0 && held > 0.0);
                if (opposite) {
                    const double reduce = std::min(rest, std::fabs(held));
                    fill(s, p.direction, reduce, open, p.reason, true);
                    rest -= reduce;
                }
                if (rest <= 0.0) continue;
                if (p.direction < 0 && !cfg().allow_short) {
                    skip("short_not_allowed");
                    continue;
                }
                openings.push_back({k, p.direction, rest, p.decided_row, p.reason});
            }
            s.pending.clear();
        }
        for (const Opening& o : openings) {
            Symbol& s = syms[o.symbol];
            const double open = s.bars.open[s.next];
            const double price = fill_price(open, o.direction);
            const double q = opening_size(o.symbol, o.direction, o.quantity, price, o.decided_row);
            if (q > 0.0) fill(s, o.direction, q, open, o.reason, false);
        }
    }

    std::vector<portfolio::Trade> immediate(const std::string& symbol, const std::string& side, double quantity) {
        const std::string wanted = text::upper(text::strip(symbol));
        if (std::find(engine.symbols_.begin(), engine.symbols_.end(), wanted) == engine.symbols_.end()) {
            throw core::ValueError("BacktestEngine does not trade " + text::quoted(symbol));
        }
        const std::size_t k = index_of(wanted);
        if (k == syms.size() || !syms[k].row) throw core::ValueError("No price for " + wanted + " yet");
        const std::string side_upper = text::upper(text::strip(side));
        if (side_upper != "BUY" && side_upper != "SELL") {
            throw core::ValueError("Side must be BUY or SELL, got " + text::quoted(side));
        }
        if (!(quantity > 0.0) || !std::isfinite(quantity)) {
            throw core::ValueError("Quantity must be positive, got " + text::float_repr(quantity));
        }
        const int direction = side_upper == "BUY" ? 1 : -1;
        Symbol& s = syms[k];
        std::vector<portfolio::Trade> made;
        double rest = lots(quantity);
        if (rest <= 0.0) {
            skip("no_size");
            return made;
        }
        const double held = book().position_qty(s.name);
        if ((direction > 0 && held < 0.0) || (direction < 0 && held > 0.0)) {
            const double reduce = std::min(rest, std::fabs(held));
            if (auto t = fill(s, direction, reduce, s.last_close, "immediate", true)) made.push_back(std::move(*t));
            rest -= reduce;
        }
        if (rest <= 0.0) return made;
        if (direction < 0 && !cfg().allow_short) {
            skip("short_not_allowed");
            return made;
        }
        const double q = opening_size(k, direction, rest, fill_price(s.last_close, direction), *s.row);
        if (q > 0.0) {
            if (auto t = fill(s, direction, q, s.last_close, "immediate", false)) made.push_back(std::move(*t));
        }
        return made;
    }

    // ---- the run ----------------------------------------------------------------

    void close_hour() {
        if (hour_open) hours.push_back(hour_row);
        hour_open = false;
    }

    BacktestResult run(const std::optional<std::string>& start, const std::optional<std::string>& end,
                       const ProgressCallback& progress) {
        if (ran) throw core::ValueError("BacktestEngine.run() may be called once; build a new engine for another run");
        ran = true;
        int last_percent = -1;
        auto report = [&](int percent, const std::string& message) {
            if (!progress) return;
            percent = std::clamp(percent, last_percent < 0 ? 0 : last_percent, 100);
            last_percent = percent;
            progress(percent, message);
        };

        report(0, "Loading bars");
        std::vector<std::string> missing;
        load(start, end, missing);
        std::size_t total_bars = 0;
        for (const Symbol& s : syms) total_bars += s.bars.size();
        report(4, fmt::format("Loaded {} bars of {} symbol{}", total_bars, syms.size(), syms.size() == 1 ? "" : "s"));
        logger()->info("bot {}: backtest of {} over {} bars of {} symbol(s) ({} mode)", engine.bot_id_,
                       engine.strategy_->name(), total_bars, syms.size(), mode());

        prepare_signals();
        report(5, "Simulating");

        book().reserve_snapshots(total_bars);
        const bool single = syms.size() == 1;
        const bool track_days = cfg().min_volume_threshold && cfg().skip_illiquid_days;
        std::vector<std::size_t> group;
        group.reserve(syms.size());
        std::vector<Opening> openings;
        std::vector<portfolio::SlotPrice> prices;
        prices.reserve(syms.size());
        std::size_t processed = 0;
        const std::size_t step = std::max<std::size_t>(1, total_bars / 90);
        std::size_t next_report = step;

        while (true) {
            // The next bar time over all symbols, and the symbols with a bar then.
            group.clear();
            if (single) {
                if (syms[0].next >= syms[0].bars.size()) break;
                group.push_back(0);
                current_us = syms[0].bars.t[syms[0].next];
            } else {
                std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
                for (const Symbol& s : syms) {
                    if (s.next < s.bars.size()) earliest = std::min(earliest, s.bars.t[s.next]);
                }
                if (earliest == std::numeric_limits<std::int64_t>::max()) break;
                for (std::size_t k = 0; k < syms.size(); ++k) {
                    if (syms[k].next < syms[k].bars.size() && syms[k].bars.t[syms[k].next] == earliest) {
                        group.push_back(k);
                    }
                }
                current_us = earliest;
            }

            const std::int64_t hour = zone.local_hour(current_us);
            if (!hour_open || hour != hour_row.hour) {
                close_hour();
                hour_row = HourRow{hour};
                hour_open = true;
            }

            fill_pending(group, openings);

            // Mark at the closes and record the equity.
            double equity = 0.0;
            if (single) {
                Symbol& s = syms[0];
                s.last_close = s.bars.close[s.next];
                s.mark = s.last_close;
                equity = book().revalue_and_snapshot(DateTime::from_utc_micros(current_us, 0), s.slot, s.last_close);
            } else {
                prices.clear();
                for (const std::size_t k : group) {
                    Symbol& s = syms[k];
                    s.last_close = s.bars.close[s.next];
                    s.mark = s.last_close;
                    prices.push_back({s.slot, s.last_close});
                }
                equity = book().revalue_and_snapshot(DateTime::from_utc_micros(current_us, 0), prices);
            }
            hour_row.bars += static_cast<std::int64_t>(group.size());
            hour_row.equity = equity;

            // Decide on the bars that just closed.
            for (const std::size_t k : group) {
                Symbol& s = syms[k];
                s.row = s.next;
                if (track_days) {
                    const std::int64_t day = zone.local_day(current_us);
                    if (day != s.day) {
                        s.day = day;
                        s.day_volume = 0.0;
                    }
                    s.day_volume += s.bars.volume[s.next];
                }
            }
            if (adapter) {
                decide_user(group);
            } else if (!cfg().incremental_signals) {
                for (const std::size_t k : group) {
                    Symbol& s = syms[k];
                    const std::int8_t sig = s.signal[s.next];
                    if (sig != 0) decide(s, s.next, sig, std::nullopt, "signal");
                }
            } else {
                for (const std::size_t k : group) {
                    Symbol& s = syms[k];
                    decide(s, s.next, direction_of(base->generate_signal(s.name, history(s, s.next))), std::nullopt,
                           "signal");
                }
            }

            for (const std::size_t k : group) ++syms[k].next;
            if (any_open) ++times_with_position;

            processed += group.size();
            if (processed >= next_report) {
                next_report = processed + step;
                const int percent =
                    5 + static_cast<int>(90.0 * static_cast<double>(processed) / static_cast<double>(total_bars));
                if (percent > last_percent) report(percent, fmt::format("Processed {} of {} bars", processed, total_bars));
            }
        }
        close_hour();

        report(95, "Building results");
        BacktestResult result = build_result(start, end, missing, total_bars);
        book().flush();
        report(100, "Backtest complete");
        return result;
    }

    // ---- the result -------------------------------------------------------------

    double periods_per_year() const {
        if (cfg().periods_per_year) return *cfg().periods_per_year;
        std::int64_t minutes = 0;
        if (cfg().interval_given) {
            minutes = interval_minutes(cfg().interval);
        } else {
            // The median spacing of the bars of the first symbol that has some.
            for (const Symbol& s : syms) {
                if (s.bars.size() < 2) continue;
                std::vector<std::int64_t> gaps;
                const std::size_t n = std::min<std::size_t>(s.bars.size(), 10'001);
                for (std::size_t i = 1; i < n; ++i) {
                    if (s.bars.t[i] > s.bars.t[i - 1]) gaps.push_back(s.bars.t[i] - s.bars.t[i - 1]);
                }
                if (gaps.empty()) continue;
                std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
                const std::int64_t gap = gaps[gaps.size() / 2];
                if (gap >= 6 * kMicrosPerDay) minutes = 10080;
                else if (gap >= 20 * kMicrosPerHour) minutes = 1440;
                else minutes = std::max<std::int64_t>(1, (gap + 30'000'000) / 60'000'000);
                break;
            }
            if (minutes == 0) minutes = 1440;
        }
        if (minutes >= 10080) return 52.0 * 10080.0 / static_cast<double>(minutes);
        if (minutes >= 1440) return 252.0 * 1440.0 / static_cast<double>(minutes);
        const double session = config::settings().market_hours.session_minutes();
        return 252.0 * std::max(1.0, std::round(session / static_cast<double>(minutes)));
    }

    BacktestResult build_result(const std::optional<std::string>& start, const std::optional<std::string>& end,
                                const std::vector<std::string>& missing, std::size_t total_bars) {
        BacktestResult result;
        const BacktestConfig& c = cfg();

        // Equity curve.
        std::span<const double> equity_view;
        {
            core::DateTimeColumn ts;
            core::Float64Column eq;
            core::Float64Column cash;
            core::Float64Column value;
            book().read_snapshots([&](const portfolio::SnapshotColumns& snaps) {
                const std::size_t n = snaps.utc_micros.size();
                ts.reserve(n);
                value.reserve(n);
                for (std::size_t i = 0; i < n; ++i) {
                    ts.emplace_back(DateTime::from_utc_micros(snaps.utc_micros[i], 0));
                    value.push_back(snaps.equity[i] - snaps.cash[i]);
                }
                eq.assign(snaps.equity.begin(), snaps.equity.end());
                cash.assign(snaps.cash.begin(), snaps.cash.end());
            });
            result.equity_curve = Columns()
                                      .add("timestamp", std::move(ts))
                                      .add("equity", std::move(eq))
                                      .add("cash", std::move(cash))
                                      .add("positions_value", std::move(value))
                                      .frame();
            equity_view = result.equity_curve.f64("equity");
        }

        // Trades.
        const std::vector<portfolio::Trade> trades = book().trades();
        std::int64_t wins = 0;
        std::int64_t losses = 0;
        double fees = 0.0;
        {
            core::Int64Column id;
            core::DateTimeColumn ts;
            core::StringColumn symbol, side, reason;
            core::Float64Column qty, price, cost, fee, slip, pnl;
            for (std::size_t i = 0; i < trades.size(); ++i) {
                const portfolio::Trade& t = trades[i];
                id.push_back(t.id);
                ts.emplace_back(t.ts);
                symbol.emplace_back(t.symbol);
                side.emplace_back(t.side);
                qty.push_back(t.quantity);
                price.push_back(t.price);
                cost.push_back(t.cost);
                fee.push_back(t.fees);
                slip.push_back(t.slippage_bps);
                pnl.push_back(t.pnl_realized);
                reason.emplace_back(i < fill_reasons.size() ? fill_reasons[i] : "immediate");
                fees += t.fees;
                if (i < fill_closing.size() && fill_closing[i]) {
                    if (t.pnl_realized > 0.0) ++wins;
                    else ++losses;
                }
            }
            result.trades = Columns()
                                .add("id", std::move(id))
                                .add("timestamp", std::move(ts))
                                .add("symbol", std::move(symbol))
                                .add("side", std::move(side))
                                .add("quantity", std::move(qty))
                                .add("price", std::move(price))
                                .add("cost", std::move(cost))
                                .add("fees", std::move(fee))
                                .add("slippage_bps", std::move(slip))
                                .add("pnl_realized", std::move(pnl))
                                .add("reason", std::move(reason))
                                .frame();
        }

        // Hours.
        {
            core::DateTimeColumn hour;
            core::Int64Column bars, count;
            core::Float64Column fee, realized, eq, ret;
            double previous = c.initial_cash;
            for (const HourRow& h : hours) {
                const std::int64_t utc_guess = h.hour * kMicrosPerHour;
                const std::int64_t off = zone.offset_micros(utc_guess);
                hour.emplace_back(DateTime::from_utc_micros(utc_guess - off, static_cast<int>(off / 1'000'000)));
                bars.push_back(h.bars);
                count.push_back(h.trades);
                fee.push_back(vutils::format_pkr(h.fees));
                realized.push_back(vutils::format_pkr(h.realized));
                eq.push_back(vutils::format_pkr(h.equity));
                ret.push_back(previous > 0.0 ? round_pct((h.equity / previous - 1.0) * 100.0) : 0.0);
                previous = h.equity;
            }
            result.hourly_summary = Columns()
                                        .add("hour", std::move(hour))
                                        .add("bars", std::move(bars))
                                        .add("trades", std::move(count))
                                        .add("fees", std::move(fee))
                                        .add("realized_pnl", std::move(realized))
                                        .add("equity", std::move(eq))
                                        .add("return_pct", std::move(ret))
                                        .frame();
        }

        // Figures.
        const portfolio::PortfolioSummary account = book().get_summary();
        const double final_equity = equity_view.empty() ? c.initial_cash : equity_view.back();
        const double ppy = periods_per_year();
        const auto ppy_int = static_cast<std::int64_t>(std::llround(ppy));
        const std::vector<double> returns = utils::calculate_returns(equity_view);
        const auto sharpe = utils::calculate_sharpe_ratio(returns, c.risk_free_rate, ppy_int);
        const auto sortino = utils::calculate_sortino_ratio(returns, c.risk_free_rate, ppy_int);
        // The risk helper rounds a deviation to 4 decimals of a fraction;
        // handing it the returns in percent keeps 4 decimals of the percentage.
        std::vector<double> returns_pct(returns.size());
        std::transform(returns.begin(), returns.end(), returns_pct.begin(), [](double r) { return r * 100.0; });
        const auto volatility_pct = utils::calculate_volatility(returns_pct, ppy_int);
        const utils::MaxDrawdown drawdown = utils::calculate_max_drawdown(equity_view);
        const std::int64_t closed = wins + losses;

        Json& m = result.metrics;
        m["initial_cash"] = vutils::format_pkr(c.initial_cash);
        m["final_equity"] = vutils::format_pkr(final_equity);
        m["net_pnl"] = vutils::format_pkr(final_equity - c.initial_cash);
        m["total_return_pct"] = round_pct((final_equity / c.initial_cash - 1.0) * 100.0);
        m["realized_pnl"] = vutils::format_pkr(account.realized_pnl);
        m["unrealized_pnl"] = vutils::format_pkr(account.unrealized_pnl);
        m["total_fees"] = vutils::format_pkr(fees);
        m["sharpe_ratio"] = opt_json(sharpe);
        m["sortino_ratio"] = opt_json(sortino);
        m["volatility_pct"] = opt_json(volatility_pct);
        m["max_drawdown"] = vutils::format_pkr(drawdown.max_drawdown);
        m["max_drawdown_pct"] = drawdown.max_drawdown_pct;
        m["total_trades"] = static_cast<std::int64_t>(trades.size());
        m["closed_trades"] = closed;
        m["winning_trades"] = wins;
        m["losing_trades"] = losses;
        m["win_rate_pct"] =
            closed > 0 ? Json(round_pct(100.0 * static_cast<double>(wins) / static_cast<double>(closed))) : Json(nullptr);
        m["exposure_pct"] = equity_view.empty() ? 0.0
                                           : round_pct(100.0 * static_cast<double>(times_with_position) /
                                                       static_cast<double>(equity_view.size()));
        m["periods_per_year"] = ppy;

        // What ran.
        Json& s = result.summary;
        s["strategy"] = engine.strategy_->name();
        s["bot_id"] = engine.bot_id_;
        s["mode"] = mode();
        s["symbols"] = engine.symbols_;
        s["symbols_without_bars"] = missing;
        s["start"] = start ? Json(*start) : Json(nullptr);
        s["end"] = end ? Json(*end) : Json(nullptr);
        std::int64_t first = std::numeric_limits<std::int64_t>::max();
        std::int64_t last = std::numeric_limits<std::int64_t>::min();
        Json by_symbol = Json::object();
        for (const Symbol& sym : syms) {
            first = std::min(first, sym.bars.t.front());
            last = std::max(last, sym.bars.t.back());
            by_symbol[sym.name] = static_cast<std::int64_t>(sym.bars.size());
        }
        s["first_bar"] = DateTime::from_utc_micros(first, 0).iso();
        s["last_bar"] = DateTime::from_utc_micros(last, 0).iso();
        s["bars"] = static_cast<std::int64_t>(total_bars);
        s["bars_by_symbol"] = std::move(by_symbol);
        s["bar_times"] = static_cast<std::int64_t>(equity_view.size());
        s["trades"] = static_cast<std::int64_t>(trades.size());
        s["initial_cash"] = vutils::format_pkr(c.initial_cash);
        s["final_equity"] = vutils::format_pkr(final_equity);
        s["final_cash"] = vutils::format_pkr(account.cash);
        Json positions = Json::array();
        for (const auto& p : account.positions) {
            const std::size_t k = index_of(p.symbol);
            const double last_price = k < syms.size() ? syms[k].last_close : p.avg_cost;
            positions.push_back(Json{{"symbol", p.symbol},
                                     {"qty", p.qty},
                                     {"avg_cost", p.avg_cost},
                                     {"last_price", last_price},
                                     {"market_value", vutils::format_pkr(p.qty * last_price)}});
        }
        s["open_positions"] = std::move(positions);
        std::int64_t unfilled = 0;
        for (const Symbol& sym : syms) unfilled += static_cast<std::int64_t>(sym.pending.size());
        s["unfilled_at_end"] = unfilled;
        Json skips = Json::object();
        for (const auto& [reason, count] : skipped) skips[reason] = count;
        s["skipped"] = std::move(skips);
        s["config"] = c.to_dict();
        return result;
    }

};

namespace {

std::vector<std::string> clean_symbols(std::vector<std::string> symbols) {
    std::vector<std::string> out;
    for (const std::string& raw : symbols) {
        std::string symbol = text::upper(text::strip(raw));
        if (symbol.empty()) throw core::ValueError("BacktestEngine symbols must not be empty");
        if (std::find(out.begin(), out.end(), symbol) == out.end()) out.push_back(std::move(symbol));
    }
    if (out.empty()) throw core::ValueError("BacktestEngine needs at least one symbol");
    return out;
}

std::unique_ptr<portfolio::PortfolioService> make_portfolio(const BacktestConfig& config, const std::string& bot_id) {
    config.validate();
    portfolio::PortfolioOptions options;
    options.initial_cash = config.initial_cash;
    options.allow_short = config.allow_short;
    // The engine enforces its own cash and leverage limits before every
    // fill, so covering a short is never refused for want of cash.
    options.allow_negative_cash = true;
    options.bot_id = bot_id;
    if (config.portfolio_db) {
        if (std::filesystem::exists(*config.portfolio_db)) {
            throw core::ValueError("portfolio_db " + config.portfolio_db->string() +
                                   " already exists; a backtest starts from an empty account");
        }
        options.db_url = "sqlite:///" + config.portfolio_db->string();
    }
    return std::make_unique<portfolio::PortfolioService>(std::move(options));
}

}  // namespace

BacktestEngine::BacktestEngine(std::vector<std::string> symbols, StrategyPtr strategy, BacktestConfig config,
                               std::string bot_id)
    : symbols_(clean_symbols(std::move(symbols))),
      strategy_(std::move(strategy)),
      config_(std::move(config)),
      bot_id_(std::move(bot_id)),
      portfolio_(make_portfolio(config_, bot_id_)),
      portfolio_handle_(*portfolio_),
      impl_(std::make_unique<Impl>(*this)) {
    if (!strategy_) throw core::ValueError("BacktestEngine needs a strategy");
    if (auto base = std::dynamic_pointer_cast<BaseStrategy>(strategy_)) {
        impl_->base = std::move(base);
    } else if (auto adapter = std::dynamic_pointer_cast<StrategyAdapter>(strategy_)) {
        impl_->adapter = std::move(adapter);
    } else if (auto user = std::dynamic_pointer_cast<Strategy>(strategy_)) {
        impl_->adapter = std::make_shared<StrategyAdapter>(std::move(user));
    } else {
        throw core::ValueError("BacktestEngine cannot run a " + strategy_->class_name() +
                               ": give a BaseStrategy, a Strategy or a StrategyAdapter");
    }
}

BacktestEngine::~BacktestEngine() {
    // The adapter outlives its engines; leave it pointing at nothing rather
    // than at a destroyed engine.
    if (impl_ && impl_->adapter && impl_->adapter->engine() == this) {
        impl_->adapter->set_engine(nullptr);
        impl_->adapter->set_portfolio_service(nullptr);
    }
}

void BacktestEngine::set_backend(BackendAccess access) { backend_ = std::move(access); }

void BacktestEngine::set_bars(const std::string& symbol, std::vector<data::HistoryRecord> bars) {
    impl_->memory_bars[text::upper(text::strip(symbol))] = std::move(bars);
}

BacktestResult BacktestEngine::run(const std::optional<std::string>& start, const std::optional<std::string>& end,
                                   const ProgressCallback& progress_callback) {
    return impl_->run(start, end, progress_callback);
}

std::vector<portfolio::Trade> BacktestEngine::execute_immediate(const std::string& symbol, const std::string& side,
                                                                double quantity) {
    return impl_->immediate(symbol, side, quantity);
}

}  // namespace velmora::trader_core::backtest
