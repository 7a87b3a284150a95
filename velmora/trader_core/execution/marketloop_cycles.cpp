// TradingEngine: cycle scheduling and processing in polling mode.
//
//   cycle_once               one polling step: backend sync, day change,
//                            market status, then the off-hours scan, a wait,
//                            or one closed cycle window
//   _determine_cycle_end,    the cycle grid, anchored at the session start;
//   _next_cycle_ts,          daily cycles step whole weekdays
//   _floor_to_cycle
//   _process_cycle           the pass over the symbols and the cycle close
//   _load_symbol_history     one exchange day of a symbol's trades from the
//                            REST service
//   _sleep_until_next_cycle  the wait, marking positions to market on the way
//   local time and the first trades of the day
//
// Three points where this engine departs from a literal reading of its
// design, each because the literal form is a fault (docs/engine.md):
//   * a new exchange day gives a new session window, so cycles go on after
//     the first day;
//   * a signal handed to the backend's order queue is marked executed, so it
//     is never queued again nor filled locally on top of the backend's fill;
//   * the off-hours scan reports the orders it queued to the backend;
//   * a cycle close that fails leaves no metrics_history entry behind, so the
//     retried window is counted once.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <iterator>
#include <limits>
#include <numeric>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "velmora/client.hpp"
#include "velmora/config.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"
#include "velmora/data/exchdesk.hpp"
#include "velmora/data/quotefill.hpp"
#include "velmora/data/quotepump.hpp"
#include "velmora/net/http_client.hpp"
#include "velmora/trader_core/execution/marketloop.hpp"
#include "velmora/trader_core/execution/marketloop_internal.hpp"
#include "velmora/trader_core/execution/marketloop_reporting_text.hpp"
#include "velmora/trader_core/execution/simwallet.hpp"
#include "velmora/trader_core/execution/telemetry.hpp"
#include "velmora/trader_core/utils.hpp"
#include "velmora/trader_core/utils/metrics_csv.hpp"
#include "velmora/utils/exceptions.hpp"
#include "velmora/utils/market_hours.hpp"
#include "velmora/utils/market_hours_service.hpp"
#include "velmora/utils/time_utils.hpp"

namespace velmora::trader_core::execution {

using detail::non_empty;
using core::text::error_text;
using core::text::excerpt;
using trader_core::utils::log_line;
using trader_core::utils::now_tz;

namespace {

const std::string kRule70(70, '=');
constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

bool is_live(const TradingEngine& e) { return e._trading_mode && *e._trading_mode == data::TradingMode::LIVE; }

double seconds_between(const core::DateTime& later, const core::DateTime& earlier) {
    return static_cast<double>((later - earlier).count()) / 1e6;
}

/// The engine's exchange zone: `_local_tz`, else the settings' zone when the
/// time-zone database knows it (stored then), else none.
std::optional<std::string> resolve_zone(TradingEngine& e) {
    if (e._local_tz) return e._local_tz;
    std::string name = config::settings().timezone;
    if (name.empty()) name = std::string(core::kExchangeTimeZone);
    try {
        date::locate_zone(name);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    e._local_tz = name;
    return name;
}

/// `fmt` with every %Z replaced by the zone's abbreviation at `t` (PKT), then
/// formatted on `t`'s wall-clock fields.
std::string format_in_zone(const core::DateTime& t, std::string_view fmt, const std::string& zone) {
    std::string out;
    out.reserve(fmt.size() + 8);
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] == '%' && i + 1 < fmt.size()) {
            if (fmt[i + 1] == 'Z') {
                const auto info =
                    date::locate_zone(zone)->get_info(std::chrono::floor<std::chrono::seconds>(t.sys_time()));
                for (char c : info.abbrev) out += c == '%' ? std::string("%%") : std::string(1, c);
            } else {
                out += fmt[i];
                out += fmt[i + 1];
            }
            ++i;
            continue;
        }
        out += fmt[i];
    }
    return t.strftime(out);
}

/// Monday 0 .. Sunday 6.
int weekday_of(const date::year_month_day& day) {
    return static_cast<int>((date::weekday(date::sys_days(day)).iso_encoding() + 6) % 7);
}

/// The exchange-local date of UTC microseconds, as days since the epoch, with
/// the zone's offset looked up once per stretch of constant offset (one look-up
/// per load in practice: the intraday hot path).
class LocalDays {
public:
    explicit LocalDays(const std::optional<std::string>& zone) {
        if (zone) tz_ = date::locate_zone(*zone);
    }
    std::int64_t operator()(std::int64_t utc_micros) {
        if (!tz_) return floor_div(utc_micros, kMicrosPerDay);
        const std::int64_t secs = floor_div(utc_micros, kMicrosPerSecond);
        if (!valid_ || secs < begin_ || secs >= end_) {
            const auto info = tz_->get_info(date::sys_seconds(std::chrono::seconds(secs)));
            begin_ = info.begin.time_since_epoch().count();
            end_ = info.end.time_since_epoch().count();
            offset_ = info.offset.count();
            valid_ = true;
        }
        return floor_div(utc_micros + offset_ * kMicrosPerSecond, kMicrosPerDay);
    }
    /// Whether one offset holds from `first` to `last` (UTC microseconds,
    /// first <= last): then the local day never falls as the time rises.
    bool one_offset(std::int64_t first, std::int64_t last) {
        if (!tz_) return true;
        (void)(*this)(first);  // loads the stretch of constant offset around `first`
        return floor_div(last, kMicrosPerSecond) < end_;
    }

private:
    static std::int64_t floor_div(std::int64_t a, std::int64_t b) {
        std::int64_t q = a / b;
        if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
        return q;
    }
    const date::time_zone* tz_ = nullptr;
    bool valid_ = false;
    std::int64_t begin_ = 0, end_ = 0, offset_ = 0;
};

std::int64_t days_of(const date::year_month_day& d) { return date::sys_days(d).time_since_epoch().count(); }
date::year_month_day ymd_of_days(std::int64_t days) { return date::year_month_day(date::sys_days(date::days(days))); }

/// Ordinary errors only: cancellation and interrupts pass every guard.
bool ordinary(const std::exception& e) { return !core::aio::is_cancellation(e); }

/// The text of an error and of the causes chained to it, one per line: the
/// engine's stand-in for a formatted trace. Error texts can carry a peer's
/// answer, so their control characters are shown as escapes.
std::string trace_of(const std::exception& e) {
    std::string out = fmt::format("{}: {}", typeid(e).name(), error_text(e));
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
        out += "\nCaused by " + trace_of(cause);
    } catch (...) {
    }
    return out;
}

/// Rounded to `places` decimals on the stored binary value, ties to even.
double round_places(double v, int places) {
    if (!std::isfinite(v)) return v;
    return std::strtod(core::text::fixed(v, places).c_str(), nullptr);
}

const core::Json* find_key(const core::Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

double number_or(const core::Json& obj, const char* key, double fallback) {
    const core::Json* v = find_key(obj, key);
    return v && v->is_number() ? v->get<double>() : fallback;
}

core::Json position_rows_json(const std::vector<PositionRow>& rows) {
    core::Json out = core::Json::array();
    for (const auto& r : rows) out.push_back(r.to_dict());
    return out;
}

// ---- Intraday records into a table ------------------------------------------------

/// One kept trade: its time, price, volume and the record it came from.
struct TradeRow {
    std::int64_t ts = 0;  // UTC microseconds
    double price = 0.0;
    double volume = 0.0;
    std::uint32_t record = 0;
};

std::optional<double> read_number(const core::Json& v) {
    if (const double* d = v.get_ptr<const double*>()) return *d;
    if (const std::int64_t* i = v.get_ptr<const std::int64_t*>()) return static_cast<double>(*i);
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        if (s.empty()) return std::nullopt;
        char* end = nullptr;
        const double d = std::strtod(s.c_str(), &end);
        if (end == s.c_str() + s.size()) return d;
    }
    return std::nullopt;
}

/// Keys of the records in first-seen order and the three columns' keys.
struct RecordKeys {
    std::vector<std::string> all;
    std::string ts, price;
    std::optional<std::string> volume;
    /// Records laid out as the first one (the same keys in the same order):
    /// their fields are read by position, without a key search.
    std::vector<std::uint8_t> same_layout;
    int ts_at = -1, price_at = -1, volume_at = -1;
};

RecordKeys record_keys(const core::Json& records) {
    RecordKeys keys;
    const auto kind_check = [](const core::Json& rec) {
        if (!rec.is_object())
            throw core::TypeError(fmt::format("intraday record must be a dict, not {}", core::kind_name(rec)));
    };
    const core::Json& first = records.at(0);
    kind_check(first);
    for (const auto& item : first.items()) keys.all.push_back(item.key());
    keys.same_layout.assign(records.size(), 0);
    // The data service gives one layout for all records: comparing each
    // record's keys with the first one's by position costs one short compare
    // per key, where a search would cost several per field read.
    for (std::size_t r = 0; r < records.size(); ++r) {
        const core::Json& rec = records[r];
        kind_check(rec);
        const auto& members = rec.get_ref<const core::Json::object_t&>();
        bool same = members.size() == keys.all.size();
        for (std::size_t i = 0; same && i < members.size(); ++i) {
            // Keys are a few characters: an inline loop beats a memcmp call.
            const std::string& a = (members.begin() + static_cast<std::ptrdiff_t>(i))->first;
            const std::string& b = keys.all[i];
            same = a.size() == b.size();
            for (std::size_t c = 0; same && c < a.size(); ++c) same = a[c] == b[c];
        }
        keys.same_layout[r] = same;
        if (same) continue;
        for (const auto& item : rec.items())
            if (std::find(keys.all.begin(), keys.all.end(), item.key()) == keys.all.end()) keys.all.push_back(item.key());
    }
    const auto has = [&](std::string_view k) { return std::find(keys.all.begin(), keys.all.end(), k) != keys.all.end(); };
    if (has("ts")) keys.ts = "ts";
    else if (has("timestamp")) keys.ts = "timestamp";
    else throw core::KeyError("'ts'");
    if (has("price")) keys.price = "price";
    else if (has("PRICE")) keys.price = "PRICE";
    else throw core::KeyError("'price'");
    if (has("volume")) keys.volume = "volume";
    else if (has("VOLUME")) keys.volume = "VOLUME";
    int i = 0;
    for (const auto& item : first.items()) {
        if (item.key() == keys.ts) keys.ts_at = i;
        else if (item.key() == keys.price) keys.price_at = i;
        else if (keys.volume && item.key() == *keys.volume) keys.volume_at = i;
        ++i;
    }
    return keys;
}

/// The field `key` of record `r`, found by position when the record has the
/// first record's layout (`at` < 0: the first record lacks it).
const core::Json* field(const core::Json& records, const RecordKeys& keys, std::size_t r, int at,
                        const std::string& key) {
    const core::Json& rec = records[r];
    if (keys.same_layout[r]) {
        if (at < 0) return nullptr;
        // An ordered object is a vector of pairs: the position is an index.
        const auto& members = rec.get_ref<const core::Json::object_t&>();
        return &(members.begin() + at)->second;
    }
    return find_key(rec, key.c_str());
}

/// Trade times in UTC microseconds. Numbers are epoch offsets in one unit for
/// the whole column, chosen from the first value (milliseconds above 1e12,
/// else seconds); text is ISO 8601, a time without zone read as UTC.
std::vector<std::optional<std::int64_t>> read_times(const core::Json& records, const RecordKeys& keys) {
    const std::string& key = keys.ts;
    std::vector<std::optional<std::int64_t>> out(records.size());
    const core::Json* first = field(records, keys, 0, keys.ts_at, key);
    const bool numeric = first && first->is_number();
    double scale = 1e6;
    if (numeric) {
        const double v = first->get<double>();
        scale = (!std::isnan(v) && v > 1e12) ? 1e3 : 1e6;
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        const core::Json* v = field(records, keys, i, keys.ts_at, key);
        if (!v || v->is_null()) continue;
        if (v->is_number_integer()) {
            const std::int64_t n = v->get<std::int64_t>();
            out[i] = scale == 1e3 ? n * 1000 : n * kMicrosPerSecond;
        } else if (v->is_number()) {
            const double d = v->get<double>() * scale;
            if (std::isfinite(d) && std::fabs(d) < 9e18) out[i] = static_cast<std::int64_t>(std::llround(d));
        } else if (v->is_string() && !numeric) {
            if (auto t = core::DateTime::try_parse_iso(v->get_ref<const std::string&>())) out[i] = t->utc_micros();
        }
    }
    return out;
}

/// A further record key as a column over the kept rows: numbers as floats
/// (missing as NaN) when every present value is a number, else text.
core::ColumnData extra_column(const core::Json& records, const std::vector<TradeRow>& rows, const std::string& key) {
    bool all_numbers = true;
    for (const auto& r : rows) {
        const core::Json* v = find_key(records[r.record], key.c_str());
        if (v && !v->is_null() && !v->is_number()) {
            all_numbers = false;
            break;
        }
    }
    if (all_numbers) {
        core::Float64Column col;
        col.reserve(rows.size());
        for (const auto& r : rows) {
            const core::Json* v = find_key(records[r.record], key.c_str());
            col.push_back(v && v->is_number() ? v->get<double>() : std::numeric_limits<double>::quiet_NaN());
        }
        return col;
    }
    core::StringColumn col;
    col.reserve(rows.size());
    for (const auto& r : rows) {
        const core::Json* v = find_key(records[r.record], key.c_str());
        if (!v || v->is_null()) col.emplace_back();
        else if (v->is_string()) col.emplace_back(v->get<std::string>());
        else col.emplace_back(core::to_json_text(*v));
    }
    return col;
}

core::Frame build_table(const core::Json& records, const RecordKeys& keys, const std::vector<TradeRow>& rows) {
    core::DateTimeColumn ts;
    core::Float64Column price, volume;
    ts.reserve(rows.size());
    price.reserve(rows.size());
    volume.reserve(rows.size());
    for (const auto& r : rows) {
        ts.emplace_back(core::DateTime::from_utc_micros(r.ts, 0));
        price.push_back(r.price);
        volume.push_back(r.volume);
    }
    std::vector<std::pair<std::string, core::ColumnData>> columns;
    // The record's own key order, with the three columns under their names.
    bool volume_placed = false;
    for (const auto& key : keys.all) {
        if (key == keys.ts) columns.emplace_back("ts", std::move(ts));
        else if (key == keys.price) columns.emplace_back("price", std::move(price));
        else if (keys.volume && key == *keys.volume) {
            columns.emplace_back("volume", std::move(volume));
            volume_placed = true;
        } else
            columns.emplace_back(key, extra_column(records, rows, key));
    }
    if (!volume_placed) columns.emplace_back("volume", std::move(volume));
    return core::Frame(std::move(columns));
}

}  // namespace

/// A symbol's intraday records read into rows with a time and a price,
/// ascending by time, kept with the records they came from.
struct ParsedIntraday {
    std::shared_ptr<const core::Json> source;
    RecordKeys keys;
    std::vector<TradeRow> rows;
};

namespace {

std::shared_ptr<const ParsedIntraday> parse_intraday(std::shared_ptr<const core::Json> fetched) {
    auto parsed = std::make_shared<ParsedIntraday>();
    const core::Json& records = *fetched;
    parsed->keys = record_keys(records);
    const RecordKeys& keys = parsed->keys;
    const std::vector<std::optional<std::int64_t>> times = read_times(records, keys);
    std::vector<TradeRow>& rows = parsed->rows;
    rows.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!times[i]) continue;
        const core::Json* p = field(records, keys, i, keys.price_at, keys.price);
        if (!p) continue;
        const std::optional<double> price = read_number(*p);
        if (!price || std::isnan(*price)) continue;
        double volume = 0.0;
        if (keys.volume) {
            if (const core::Json* v = field(records, keys, i, keys.volume_at, *keys.volume)) {
                const std::optional<double> n = read_number(*v);
                if (n && !std::isnan(*n)) volume = *n;
            }
        }
        rows.push_back({*times[i], *price, volume, static_cast<std::uint32_t>(i)});
    }
    if (!std::is_sorted(rows.begin(), rows.end(), [](const TradeRow& a, const TradeRow& b) { return a.ts < b.ts; }))
        std::stable_sort(rows.begin(), rows.end(), [](const TradeRow& a, const TradeRow& b) { return a.ts < b.ts; });
    parsed->source = std::move(fetched);
    return parsed;
}

}  // namespace

core::Frame _empty_intraday_frame() {
    return core::Frame({{"ts", core::DateTimeColumn{}}, {"price", core::Float64Column{}},
                        {"volume", core::Float64Column{}}});
}

// ---- Exchange-local time and first trades (9.106) --------------------------------

std::string TradingEngine::_format_local_time(const core::DateTime& when, std::string_view fmt) {
    const std::optional<std::string> zone = resolve_zone(*this);
    if (!zone) return when.strftime(fmt);
    const core::DateTime aware = when.is_aware() ? when : when.localize(*zone);
    return format_in_zone(aware.to_zone(*zone), fmt, *zone);
}

core::DateTime TradingEngine::_to_utc_timestamp(const core::DateTime& value) {
    if (value.is_aware()) return value.to_utc();
    const std::optional<std::string> zone = resolve_zone(*this);
    if (!zone) return value;
    return value.localize(*zone).to_utc();
}

void TradingEngine::_record_symbol_first_trade(const std::string& symbol, const core::DateTime& ts_utc, double price) {
    if (_symbol_first_trade_time.count(symbol)) return;
    const std::optional<std::string> zone = resolve_zone(*this);
    const core::DateTime local = zone ? ts_utc.to_zone(*zone) : ts_utc;
    _symbol_first_trade_time[symbol] = local;
    _symbol_open_price_today[symbol] = price;
    const std::string time = zone ? format_in_zone(local, "%H:%M:%S %Z", *zone) : local.strftime("%H:%M:%S %Z");
    log_line(fmt::format("[{}] First trade today: {} @ {}", symbol, time, core::text::fixed(price, 2)));
}

std::optional<core::DateTime> TradingEngine::_get_symbol_session_start(const std::string& symbol) {
    const auto it = _symbol_first_trade_time.find(symbol);
    return it == _symbol_first_trade_time.end() ? std::nullopt : std::optional<core::DateTime>(it->second);
}

void TradingEngine::_log_daily_first_trades() {
    if (_symbol_first_trade_time.empty()) {
        log_line("No first trades recorded yet today.");
        return;
    }
    log_line("Today's first trades (PKT):");
    for (const auto& symbol : symbols) {
        const auto it = _symbol_first_trade_time.find(symbol);
        if (it == _symbol_first_trade_time.end()) {
            log_line(fmt::format("[{}] No trades yet today.", symbol));
            continue;
        }
        const auto price = _symbol_open_price_today.find(symbol);
        const std::string price_text =
            price == _symbol_open_price_today.end() ? "n/a" : core::text::fixed(price->second, 2);
        log_line(fmt::format("[{}] {} @ {}", symbol, _format_local_time(it->second), price_text));
    }
}

std::optional<double> TradingEngine::get_today_first_price(const std::string& symbol) {
    const auto it = _symbol_open_price_today.find(symbol);
    return it == _symbol_open_price_today.end() ? std::nullopt : std::optional<double>(it->second);
}

std::optional<core::DateTime> TradingEngine::get_today_first_trade_time(const std::string& symbol) {
    return _get_symbol_session_start(symbol);
}

// ---- Intraday history (9.107) -----------------------------------------------------

core::Frame TradingEngine::_load_symbol_history(const std::string& symbol, const core::DateTime& up_to,
                                                bool use_cache, bool publish, bool fallback_to_recent) {
    if (_using_websocket && is_live(*this)) {
        throw core::RuntimeError(fmt::format(
            "ARCHITECTURE VIOLATION: Cannot call _load_symbol_history() for {} in WebSocket LIVE mode. This method "
            "uses REST endpoints (Exchdesk).\n"
            "For LIVE mode, use WebSocket bar history instead:\n"
            "  history_df = self.service.get_bar_history(symbol)\n"
            "Historical data should be seeded separately using seed_historical_bars() from kestrix library "
            "(separate installation).",
            symbol));
    }
    const std::shared_ptr<data::Exchdesk> desk = rest_service();
    if (!desk) throw core::AttributeError("The engine's data service has no get_intraday");

    std::shared_ptr<const core::Json> fetched;
    try {
        fetched = desk->get_intraday(symbol, {.lookback_days = config->lookback_days, .use_cache = use_cache});
    } catch (const velmora::utils::DataProviderError& e) {
        const std::string text = fmt::format("Intraday fetch failed for {}: {}", symbol, error_text(e));
        log_line(text);
        _log_system_event("data_provider_error", text, "error", core::Json{{"symbol", symbol}});
        const auto cached = _intraday_cache.find(symbol);
        return cached == _intraday_cache.end() ? _empty_intraday_frame() : cached->second;
    }
    if (!fetched || fetched->is_null() || (fetched->is_array() && fetched->empty())) return _empty_intraday_frame();
    if (!fetched->is_array())
        throw core::TypeError(fmt::format("intraday records must be a list, not {}", core::kind_name(*fetched)));

    std::shared_ptr<const ParsedIntraday> parsed;
    if (const auto hit = _parsed_intraday.find(symbol); hit != _parsed_intraday.end() && hit->second->source == fetched)
        parsed = hit->second;
    else
        _parsed_intraday[symbol] = parsed = parse_intraday(fetched);
    const core::Json& records = *parsed->source;
    const RecordKeys& keys = parsed->keys;
    const std::vector<TradeRow>& all = parsed->rows;  // ascending by time

    if (!_today_date) _today_date = now_tz().to_zone(resolve_zone(*this).value_or("UTC")).date();
    const std::int64_t today = days_of(*_today_date);
    LocalDays local_day(resolve_zone(*this));
    // Under one offset for the whole span (the exchange's zone keeps one),
    // the rows of a day up to a time are one run of the sorted rows, found by
    // binary search instead of a look at every row.
    const bool ordered_days = all.empty() || local_day.one_offset(all.front().ts, all.back().ts);
    const auto day_before = [&](std::int64_t day) {
        return [&local_day, day](const TradeRow& r) { return local_day(r.ts) < day; };
    };

    // The day to keep: today, or the latest day with trades when allowed.
    std::int64_t target = today;
    bool any_today = false;
    std::int64_t latest = std::numeric_limits<std::int64_t>::min();
    if (ordered_days) {
        if (!all.empty()) {
            latest = local_day(all.back().ts);
            const auto first_today = std::partition_point(all.begin(), all.end(), day_before(today));
            any_today = first_today != all.end() && local_day(first_today->ts) == today;
        }
    } else {
        for (const auto& r : all) {
            const std::int64_t d = local_day(r.ts);
            if (d == today) any_today = true;
            latest = std::max(latest, d);
        }
    }
    if (!any_today && fallback_to_recent && !all.empty()) {
        target = latest;
        log_line(fmt::format("[{}] No data for today. Falling back to most recent data: {}", symbol,
                             date::format("%F", date::sys_days(date::days(target)))));
    }
    std::optional<std::int64_t> cutoff;
    if (target == today) cutoff = _to_utc_timestamp(up_to).utc_micros();
    const auto kept = [&](const TradeRow& r) { return local_day(r.ts) == target && (!cutoff || r.ts <= *cutoff); };
    std::vector<TradeRow> rows;
    if (ordered_days) {
        const auto begin = std::partition_point(all.begin(), all.end(), day_before(target));
        rows.assign(begin, std::partition_point(begin, all.end(), kept));
    } else {
        rows.reserve(all.size());
        std::copy_if(all.begin(), all.end(), std::back_inserter(rows), kept);
    }

    if (!rows.empty() && target == today)
        _record_symbol_first_trade(symbol, core::DateTime::from_utc_micros(rows.front().ts, 0), rows.front().price);
    if (const auto first = _get_symbol_session_start(symbol)) {
        const std::int64_t from = _to_utc_timestamp(*first).utc_micros();
        rows.erase(rows.begin(), std::partition_point(rows.begin(), rows.end(),
                                                      [from](const TradeRow& r) { return r.ts < from; }));
    }

    if (!rows.empty()) {
        const auto seen = _last_seen_ts.find(symbol);
        const std::int64_t after =
            seen == _last_seen_ts.end() ? std::numeric_limits<std::int64_t>::min() : seen->second.utc_micros();
        // The points (a time text and a mapping per trade: a whole day of
        // them on the first cycle) are built only for a sink that takes them.
        if (publish && rows.back().ts > after && _telemetry && _telemetry->takes_intraday()) {
            const std::optional<core::DateTime> first = _get_symbol_session_start(symbol);
            const std::int64_t first_us = first ? first->utc_micros() : std::numeric_limits<std::int64_t>::min();
            core::Json points = core::Json::array();
            for (const auto& r : rows) {
                if (r.ts <= after || local_day(r.ts) != today || r.ts < first_us) continue;
                core::Json::object_t point;
                point.reserve(3);
                point.emplace_back("ts", core::DateTime::from_utc_micros(r.ts, 0).iso());
                point.emplace_back("price", r.price);
                point.emplace_back("volume", r.volume);
                points.push_back(core::Json(std::move(point)));
            }
            if (!points.empty()) _telemetry->publish_intraday(symbol, points);
        }
        _last_seen_ts[symbol] = core::DateTime::from_utc_micros(rows.back().ts, 0);
    }
    return build_table(records, keys, rows);
}

// ---- The cycle grid (9.102) ---------------------------------------------------------

namespace {

void refresh_session_window(TradingEngine& e, const core::DateTime& now) {
    if (e._session_start && e._session_end) return;
    const auto [start, close] = velmora::utils::trading_session_window(now);
    e._session_start = start;
    e._session_end = close + std::chrono::minutes(15);
}

/// The exchange date of `t`.
date::year_month_day exchange_day(const core::DateTime& t) {
    return velmora::utils::detail::exchange_local(t).date();
}

/// Cycles of a day or longer: the first exchange date whose cycle is due
/// after the cycle that closed at `last` (as many days on as the cycle holds,
/// off a weekend). A cycle falls due on that date or, when the exchange is
/// closed then, on the next trading day; each period has one.
std::int64_t due_day(const core::DateTime& last, int cycle_minutes) {
    std::int64_t day = days_of(exchange_day(last)) + cycle_minutes / 1440;
    while (weekday_of(ymd_of_days(day)) >= 5) ++day;
    return day;
}

}  // namespace

core::DateTime TradingEngine::_floor_to_cycle(const core::DateTime& when) {
    if (config->cycle_minutes >= 1440) {
        auto [start, close] = velmora::utils::today_session_window(when);
        while (start.weekday() >= 5) {
            const core::DateTime next_day = start + std::chrono::days(1);
            std::tie(start, close) = velmora::utils::today_session_window(next_day);
        }
        return start;
    }
    if (!_session_start) _session_start = velmora::utils::today_session_window(when).first;
    if (when <= *_session_start) return *_session_start;
    const std::int64_t step = std::chrono::duration_cast<std::chrono::microseconds>(_cycle_delta).count();
    // The constructor refuses such a length; a caller may still set the field.
    if (step <= 0)
        throw core::ValueError(fmt::format("cycle length must be above 0, got {} minutes", _cycle_delta.count()));
    const std::int64_t k = (when - *_session_start).count() / step;
    return *_session_start + std::chrono::microseconds(k * step);
}

std::optional<core::DateTime> TradingEngine::_determine_cycle_end(const core::DateTime& now) {
    refresh_session_window(*this, now);
    if (now < *_session_start) return std::nullopt;
    if (_sleep_seconds) return _last_cycle_close.value_or(*_session_start) + _cycle_delta;
    if (config->cycle_minutes >= 1440) {
        // One cycle a period, on the first step of its trading day inside the
        // session, ending at that step: a window that ended at the session
        // start would hold none of the day's trades.
        const core::DateTime today = _floor_to_cycle(now);
        if (_last_cycle_close && days_of(exchange_day(today)) < due_day(*_last_cycle_close, config->cycle_minutes))
            return std::nullopt;
        if (now > *_session_end) return std::nullopt;
        return now;
    }
    core::DateTime candidate = _floor_to_cycle(now);
    if (_last_cycle_close && candidate <= *_last_cycle_close) return std::nullopt;
    if (candidate < *_session_start) candidate = *_session_start;
    if (candidate > *_session_end) return std::nullopt;
    return candidate;
}

core::DateTime TradingEngine::_next_cycle_ts(const core::DateTime& now) {
    const bool daily = config->cycle_minutes >= 1440;
    refresh_session_window(*this, now);
    if (!_last_cycle_close) {
        if (!daily) return _floor_to_cycle(now) + _cycle_delta;
        std::int64_t day = days_of(now.date()) + config->cycle_minutes / 1440;
        while (weekday_of(ymd_of_days(day)) >= 5) ++day;
        const date::year_month_day ymd = ymd_of_days(day);
        const auto& hours = config::settings().market_hours;
        const core::DateTime candidate =
            core::DateTime::from_fields(static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                                        static_cast<int>(static_cast<unsigned>(ymd.day())), hours.open_hour,
                                        hours.open_minute, 0, 0, now.offset_seconds());
        return velmora::utils::today_session_window(candidate).first;
    }
    core::DateTime next = *_last_cycle_close + _cycle_delta;
    if (daily) {
        while (next.weekday() >= 5) next += std::chrono::days(1);
        const auto [start, close] = velmora::utils::today_session_window(next);
        if (next < start) return start;
        if (next.hour() * 60 + next.minute() > 15 * 60 + 30) next = velmora::utils::next_market_open(next);
        // Never past the session of the day the next cycle is due: a
        // boundary moved to a later day would skip that day's cycle.
        const std::int64_t due = due_day(*_last_cycle_close, config->cycle_minutes);
        if (days_of(exchange_day(next)) > due) return velmora::utils::detail::session_window_of(ymd_of_days(due)).first;
        return next;
    }
    if (_session_end && next >= *_session_end) return velmora::utils::next_market_open(now);
    if (next > now) return next;
    const core::DateTime aligned = _floor_to_cycle(now) + _cycle_delta;
    if (_session_end && aligned >= *_session_end) return velmora::utils::next_market_open(now);
    const core::DateTime soon = now + std::chrono::seconds(5);
    return aligned >= soon ? aligned : soon;
}

// ---- The polling step (9.101) ---------------------------------------------------------

namespace {

/// GET of the bot's queued orders from the backend and their report. Every
/// ordinary error is one line.
void load_backend_queued_orders(TradingEngine& e, const core::DateTime& now) {
    if (!e.has_backend_client()) {
        log_line("⚠️ No backend client configured - cannot load queued orders");
        return;
    }
    try {
        const auto* rest = std::get_if<std::shared_ptr<client::Velmora>>(&e._backend_client);
        if (!rest || !*rest) throw core::AttributeError("'TelemetryClient' object has no attribute '_reader'");
        const client::Velmora& backend = **rest;
        // The token goes in a header: never over plain http to a host that
        // is not loopback unless the user allowed it.
        config::require_safe_backend_url(backend.base_url());
        const std::string url = backend.base_url() + "/orders";
        const client::Params params = {{"status", "QUEUED"}, {"bot_id", e.bot_id}, {"limit", "1000"}};
        const net::Headers headers = {{"X-Velmora-Token", backend.api_token()}, {"x-trading-mode", "live"}};
        const net::HttpResponse response = backend._reader().get(url, params, headers);
        response.raise_for_status();
        const core::Json body = response.json();
        if (!body.is_object())
            throw core::TypeError(fmt::format("queued orders answer must be a dict, not {}", core::kind_name(body)));
        std::vector<core::Json> orders;
        if (const core::Json* list = find_key(body, "orders"); list && !list->is_null()) {
            if (!list->is_array())
                throw core::TypeError(fmt::format("'orders' must be a list, not {}", core::kind_name(*list)));
            orders.assign(list->begin(), list->end());
        }
        if (!orders.empty()) {
            log_line(fmt::format("✓ Found {} queued order(s) from backend. Processing...", orders.size()));
            e._process_backend_queued_orders(orders, now);
        } else {
            log_line(fmt::format("✓ No queued orders found in backend for {}", e.bot_id));
        }
    } catch (const std::exception& err) {
        if (!ordinary(err)) throw;
        log_line(fmt::format("❌ Failed to load queued orders from backend: {}", error_text(err)));
    }
}

}  // namespace

core::aio::Awaitable<void> TradingEngine::cycle_once() {
    if (!is_running) co_return;
    if (non_empty(config->backend_url)) {
        core::aio::Awaitable<void> sync = _sync_positions_with_backend();
        co_await std::move(sync);
    }
    const core::DateTime now = now_tz();

    const date::year_month_day today = now.to_zone(resolve_zone(*this).value_or("UTC")).date();
    if (_today_date && today != *_today_date) {
        log_line("Market day changed. Resetting first trade tracking.");
        _today_date = today;
        _symbol_first_trade_time.clear();
        _symbol_open_price_today.clear();
        _last_seen_ts.clear();
        _off_hours_scan_done = false;
        // A new exchange day has its own session window and its own first
        // window; keeping yesterday's would put every cycle of today after
        // the session end and stop the engine's cycles for good. A day the
        // exchange is closed has no session: the window is the next trading
        // day's, so no cycle runs before it. Cycles of a day or longer keep
        // the last cycle's end: their next one is counted from it.
        const auto [start, close] = velmora::utils::trading_session_window(now);
        _session_start = start;
        _session_end = close + std::chrono::minutes(15);
        if (config->cycle_minutes < 1440) _last_cycle_close.reset();
        _refresh_session_baseline();
    }

    const velmora::utils::MarketStatus status = _market_hours_service->get_status();
    const bool can_paper_trade = status.can_paper_trade;
    const bool is_open = status.is_open;
    const bool can_trade = status.can_trade;
    _publish_status(detail::polling_state(can_paper_trade));

    if (!can_paper_trade) {
        if (!_off_hours_scan_done) {
            _run_off_hours_scan();
            co_return;
        }
        if (!_queued_signals.empty())
            log_line(fmt::format("Paper trading closed. {} signal(s) queued for next market open.",
                                 _queued_signals.size()));
        if (!_determine_cycle_end(now)) {
            core::aio::Awaitable<void> wait = _sleep_until_next_cycle();
            co_await std::move(wait);
            co_return;
        }
    } else if (is_open && !can_trade) {
        const core::DateTime local = _local_tz ? now.to_zone(*_local_tz) : now;
        const std::string message =
            "Waiting for first data batch (15-min delay). Market opened at 9:32 AM, data available ~9:45 AM...";
        log_line(message);
        _log_system_event("waiting_for_data", message, "info", core::Json{{"local_time", local.iso()}});
        core::aio::Awaitable<void> wait = core::aio::sleep_for(std::chrono::seconds(30));
        co_await std::move(wait);
        co_return;
    }

    if (is_open && can_trade) load_backend_queued_orders(*this, now);

    if (!_using_websocket && can_paper_trade) {
        std::vector<std::string> pending;
        for (const auto& symbol : symbols)
            if (!_symbol_first_trade_time.count(symbol)) pending.push_back(symbol);
        if (!pending.empty()) {
            for (const auto& symbol : pending) {
                try {
                    (void)_load_symbol_history(symbol, now, /*use_cache=*/false, /*publish=*/false);
                } catch (const std::exception& e) {
                    if (!ordinary(e)) throw;
                }
            }
            if (_symbol_first_trade_time.empty()) {
                log_line("Waiting for today's first market trade...");
                core::aio::Awaitable<void> wait = core::aio::sleep_for(std::chrono::seconds(30));
                co_await std::move(wait);
                co_return;
            }
        }
    }

    const std::optional<core::DateTime> cycle_end = _determine_cycle_end(now);
    if (!cycle_end) {
        if (!_last_cycle_close) co_return;
        const core::DateTime next_close = *_last_cycle_close + _cycle_delta;
        if (_session_end && next_close > *_session_end) {
            std::cout << fmt::format("\n⏸️  Market session ended. Last cycle was at {}\n",
                                     _format_local_time(*_last_cycle_close))
                      << std::endl;
            co_return;
        }
        const core::DateTime next_local = _local_tz ? next_close.to_zone(*_local_tz) : next_close;
        const core::DateTime now_local = _local_tz ? now.to_zone(*_local_tz) : now;
        std::cout << fmt::format("\n⏸️  Waiting for next cycle at {} (current: {})\n", _format_local_time(next_local),
                                 _format_local_time(now_local))
                  << std::endl;
        co_return;
    }

    try {
        _process_cycle(*cycle_end, /*telemetry=*/true, /*warm_start=*/false, /*log_warm=*/false);
    } catch (const std::exception& e) {
        if (!ordinary(e)) throw;
        log_line(fmt::format("Cycle processing failed: {}. Continuing to next cycle...", error_text(e)));
        log_line(fmt::format("Traceback details: {}", trace_of(e)));
    }
}

// ---- Off-hours scan (9.103) -----------------------------------------------------------

void TradingEngine::_run_off_hours_scan() {
    _off_hours_scan_done = true;
    log_line("\n" + kRule70);
    log_line("🌙 MARKET CLOSED: Running off-hours strategy scan...");
    log_line(kRule70);
    const core::DateTime now = now_tz();
    // The scan is no cycle of a period: cycles of a day or longer still fall
    // due as if it had not run.
    const std::optional<core::DateTime> period_boundary = _last_cycle_close;
    try {
        _process_cycle(now, /*telemetry=*/false, /*warm_start=*/false, /*log_warm=*/false,
                       /*fallback_to_recent=*/true);
        if (config->cycle_minutes >= 1440) _last_cycle_close = period_boundary;
        // What waits for the next open: the held signals, and the orders this
        // pass handed to the backend's queue.
        std::vector<const SignalSnapshot*> waiting;
        for (const auto& s : _queued_signals) waiting.push_back(&s);
        for (const auto& s : _backend_handed_off) waiting.push_back(&s);
        if (waiting.empty()) {
            log_line("✅ OFF-HOURS SCAN COMPLETE: No signals generated.\n");
            return;
        }
        log_line(kRule70);
        log_line(fmt::format("✅ OFF-HOURS SCAN COMPLETE: {} signal(s) queued for next market open.", waiting.size()));
        for (const SignalSnapshot* s : waiting)
            log_line(fmt::format("   -> {}: {} {} @ ~{}", s->symbol, s->side.value_or("None"), s->target_qty,
                                 core::text::fixed(s->signal_price, 2)));
        log_line(kRule70 + "\n");
    } catch (const std::exception& e) {
        if (!ordinary(e)) throw;
        if (config->cycle_minutes >= 1440) _last_cycle_close = period_boundary;
        log_line(fmt::format("Off-hours scan failed: {}", error_text(e)));
        log_line(trace_of(e));
    }
}

// ---- Per-cycle processing (9.104) and the cycle close (9.105) ---------------------------

namespace {

/// The error form of a symbol's batch summary.
core::Json error_batch(const std::string& symbol, const core::DateTime& start, const core::DateTime& end,
                       const std::string& note) {
    return core::Json{{"symbol", symbol},          {"window_start", start.iso()}, {"window_end", end.iso()},
                      {"status", "error"},         {"note", note},                {"bias", "NEUTRAL"},
                      {"delta_pct", 0.0},          {"total_volume", 0.0},         {"trades", 0},
                      {"vwap", nullptr},           {"strategy_signal", "HOLD"},   {"execution_side", "HOLD"},
                      {"executed_qty", 0},         {"execution_price", nullptr},  {"last_price", nullptr}};
}

/// What the pass hands to the close.
struct CycleWork {
    core::DateTime cycle_start;
    core::DateTime cycle_end;
    bool telemetry = false;
    bool warm_start = false;
    core::Json prices = core::Json::object();  // in the order the symbols were priced
    portfolio::PriceMap price_map;
    std::map<std::string, std::optional<double>> previous_prices;
    core::Json trades = core::Json::array();
    core::Json batches = core::Json::array();
    double total_fees = 0.0;
    double slippage_weight = 0.0;
    std::int64_t slippage_qty = 0;
};

/// Queues a market order with the backend trading client; any failure
/// (including a client that has no create_order) is an error.
void create_backend_order(const TradingEngine& e, const SignalSnapshot& s) {
    const auto* rest = std::get_if<std::shared_ptr<client::Velmora>>(&e._backend_client);
    if (!rest || !*rest) throw core::AttributeError("'TelemetryClient' object has no attribute 'create_order'");
    (void)(*rest)->create_order(s.symbol, *s.side, static_cast<double>(s.target_qty), "MARKET");
}

}  // namespace

void TradingEngine::_process_cycle(const core::DateTime& cycle_end, bool telemetry, bool warm_start, bool log_warm,
                                   bool fallback_to_recent) {
    (void)log_warm;
    if (_using_websocket && is_live(*this))
        throw core::RuntimeError(
            "_process_cycle() should not be called in WebSocket LIVE mode. Strategy execution happens via "
            "_on_websocket_bar_close() callback.");
    if (!_session_start) return;
    if (!_last_cycle_close) _last_cycle_close = _session_start;

    CycleWork w{.cycle_start = *_last_cycle_close, .cycle_end = cycle_end, .telemetry = telemetry,
                .warm_start = warm_start};
    _backend_handed_off.clear();

    const portfolio::PortfolioSummary opening = portfolio->get_summary();
    core::Json positions_snapshot = core::Json::object();
    for (const auto& row : opening.positions) positions_snapshot[row.symbol] = row.qty;
    core::Json cash_bucket = {{"value", opening.cash}};

    // The pass's fills reach the portfolio's file in one transaction,
    // committed before the close: one set of disk flushes a cycle instead of
    // one per fill. A crash during the pass loses at most this cycle's fills.
    portfolio::PortfolioService::WriteBatch fills(*portfolio);
    std::vector<std::string> filled_now;  // symbols whose active signal this pass filled
    // The pass logs a system event per symbol: they go to the file in one
    // write when the pass ends instead of one write each.
    std::optional<velmora::utils::PaperTradingLogger::Hold> held_events;
    if (_paper_logger) held_events.emplace(*_paper_logger, "system");
    const std::vector<std::string> pass_symbols = symbols;
    for (const auto& symbol : pass_symbols) {
        try {
            core::Frame history = _load_symbol_history(symbol, cycle_end, config->use_cache, telemetry,
                                                       fallback_to_recent);
            _intraday_cache[symbol] = history;
            _session_data[symbol] = history;
            if (history.empty()) {
                if (!warm_start) {
                    if (!_symbol_first_trade_time.count(symbol)) {
                        log_line(fmt::format("[{}] Waiting for today's first trade...", symbol));
                    } else {
                        const std::string text = fmt::format("No data available for {} in cycle {}.", symbol,
                                                             _format_local_time(cycle_end));
                        log_line(text);
                        _log_system_event("missing_market_data", text, "warning",
                                          core::Json{{"symbol", symbol}, {"cycle_end", cycle_end.iso()}});
                    }
                }
                w.batches.push_back(_summarize_empty_batch(symbol, w.cycle_start, cycle_end));
                continue;
            }

            const double last_price = history.to_f64("price").back();
            // A symbol priced for the first time in this pass is appended
            // without the mapping's search by key (a scan of every key).
            if (w.price_map.insert_or_assign(symbol, last_price).second)
                w.prices.get_ref<core::Json::object_t&>().emplace_back(symbol, last_price);
            else
                w.prices[symbol] = last_price;
            const auto seen = _last_seen_price.find(symbol);
            w.previous_prices[symbol] =
                seen == _last_seen_price.end() ? std::nullopt : std::optional<double>(seen->second);
            _last_seen_price[symbol] = last_price;

            const auto active = _active_signals.find(symbol);
            std::optional<SignalSnapshot> previous;
            if (active != _active_signals.end()) previous = active->second;
            auto [signal, summary] = _build_signal_snapshot(symbol, history, cycle_end);

            // The signal rule: which signal is executed now, which one stays
            // active. `target` is the snapshot a fill or hand-off marks.
            std::string signal_status;
            std::optional<SignalSnapshot> to_execute;
            bool execute_is_active = false;
            const bool previous_pending = previous && !previous->executed_at;
            if (previous_pending) {
                signal_status = "execute_pending";
                to_execute = previous;
                if (signal && !_signals_equal(*previous, *signal)) {
                    _active_signals[symbol] = *signal;
                } else {
                    execute_is_active = true;
                }
            } else if (previous && signal && _signals_equal(*previous, *signal)) {
                signal_status = "unchanged";
            } else if (signal) {
                signal_status = "refreshed";
                _active_signals[symbol] = *signal;
                to_execute = signal;
                execute_is_active = true;
            } else {
                signal_status = "no_signal";
                _active_signals.erase(symbol);
            }

            if (!summary.is_object()) summary = core::Json::object();
            summary["signal_status"] = signal_status;
            w.batches.push_back(std::move(summary));
            core::Json side = nullptr;
            std::int64_t qty = 0;
            if (to_execute) {
                side = to_execute->side ? core::Json(*to_execute->side) : core::Json();
                qty = to_execute->target_qty;
            } else if (signal) {
                side = signal->side ? core::Json(*signal->side) : core::Json();
                qty = signal->target_qty;
            }
            _log_system_event("signal_status", fmt::format("{} signal {}", symbol, signal_status), "info",
                              core::Json{{"symbol", symbol}, {"status", signal_status}, {"side", side}, {"qty", qty}});

            if (warm_start || !to_execute) {
                core::Json& last = w.batches.back();
                if (!last.contains("note") || last["note"].is_null()) last["note"] = "signal_pending";
                continue;
            }

            SignalSnapshot& target = execute_is_active ? _active_signals.at(symbol) : *to_execute;
            const velmora::utils::MarketStatus status = _market_hours_service->get_status();
            if (!status.can_trade) {
                if (target.side != "BUY" && target.side != "SELL") continue;
                core::Json& last = w.batches.back();
                if (!has_backend_client()) {
                    log_line(fmt::format("[{}] ⚠️ No backend client configured - cannot queue order", bot_id));
                    last["note"] = "no_backend_client";
                    continue;
                }
                try {
                    create_backend_order(*this, target);
                    log_line(fmt::format("[{}] ✓ Order queued to backend: {} {} x {}", bot_id, target.symbol,
                                         *target.side, target.target_qty));
                    last["note"] = "queued_to_backend";
                    last["execution_side"] = *target.side;
                    last["executed_qty"] = 0;
                    last["execution_price"] = nullptr;
                    // Handed off: the backend executes it at the open and
                    // the execution sync brings the fill in. Marking it
                    // executed keeps later closed cycles from queueing it
                    // again and open ones from filling it a second time.
                    target.executed_at = cycle_end;
                    _backend_handed_off.push_back(target);
                    _log_system_event("pendboxd",
                                      fmt::format("{} {} signal queued to backend for next market open", symbol,
                                                  *target.side),
                                      "info",
                                      core::Json{{"symbol", symbol}, {"side", *target.side}, {"qty", target.target_qty}});
                } catch (const std::exception& e) {
                    if (!ordinary(e)) throw;
                    log_line(fmt::format("[{}] ❌ FAILED to queue order to backend: {}", bot_id, error_text(e)));
                    last["note"] = "order_queue_failed";
                }
                continue;
            }

            const bool was_executed = target.executed_at.has_value();
            std::optional<core::Json> fill =
                _execute_signal(target, w.batches.back(), cycle_end, positions_snapshot, cash_bucket);
            if (execute_is_active && !was_executed && target.executed_at) filled_now.push_back(symbol);
            if (!fill || !fill->is_object()) continue;
            if (const auto s = fill->find("summary"); s != fill->end() && s->is_object())
                w.batches.back() = std::move(*s);
            const double commission = number_or(*fill, "commission", 0.0);
            const double slippage_bps = number_or(*fill, "slippage_bps", 0.0);
            const auto executed_qty =
                static_cast<std::int64_t>(number_or(w.batches.back(), "executed_qty", 0.0));
            if (commission != 0.0) w.total_fees += commission;
            if (executed_qty != 0) {
                w.slippage_weight += slippage_bps * static_cast<double>(executed_qty);
                w.slippage_qty += executed_qty;
            }
            if (const auto trade = fill->find("trade"); trade != fill->end() && trade->is_object() && telemetry)
                w.trades.push_back(std::move(*trade));
        } catch (const std::exception& e) {
            if (!ordinary(e)) throw;
            log_line(fmt::format("Error processing {} in cycle {}: {}. Continuing...", symbol, cycle_end.iso(),
                                 error_text(e)));
            w.batches.push_back(error_batch(symbol, w.cycle_start, cycle_end, error_text(e)));
        }
    }

    held_events.reset();
    try {
        fills.commit();
    } catch (const std::exception&) {
        // The fills are not stored (the portfolio is back where the pass
        // found it): their signals stay due, as after a failed fill, and the
        // retried window fills them.
        for (const auto& symbol : filled_now)
            if (const auto it = _active_signals.find(symbol); it != _active_signals.end() &&
                                                               it->second.executed_at == cycle_end)
                it->second.executed_at.reset();
        throw;
    }

    // ---- The close --------------------------------------------------------------
    if (w.price_map.empty()) {
        portfolio::PortfolioSummary summary = portfolio->get_summary(portfolio::PriceMap{});
        const PositionsSnapshot snap = _build_positions_snapshot(summary.positions, portfolio::PriceMap{});
        const double equity = summary.cash + snap.total_market_value;
        summary.unrealized_pnl = snap.total_unrealized_pnl;
        summary.equity = equity;
        if (_paper_logger)
            _paper_logger->log_portfolio_snapshot(cycle_end, summary.cash, snap.total_market_value, summary.equity,
                                                  summary.realized_pnl, summary.unrealized_pnl);
        _log_system_event("price_missing", "No prices available for cycle", "warning",
                          core::Json{{"cycle_end", cycle_end.iso()}});
        if (telemetry) _publish_snapshot(cycle_end, "no_prices");
        _last_cycle_close = cycle_end;
        return;
    }

    portfolio->revalue_and_snapshot(cycle_end, w.price_map);
    portfolio::PortfolioMetrics computed =
        portfolio::compute_portfolio_metrics(*portfolio, cycle_end, w.price_map, _initial_capital);
    const double avg_slippage =
        w.slippage_qty != 0 ? w.slippage_weight / static_cast<double>(w.slippage_qty) : 0.0;
    computed.data["total_fees"] = w.total_fees;
    computed.data["avg_slippage_bps"] = avg_slippage;
    metrics_history.push_back(std::move(computed.data));
    const std::size_t entry = metrics_history.size() - 1;
    // A close that fails after this point takes its entry back: the window is
    // retried (the boundary does not move) and must be counted once.
    try {
        const auto cm = [&]() -> core::Json& { return metrics_history.at(entry); };

        portfolio::PortfolioSummary summary = portfolio->get_summary(w.price_map);
        const PositionsSnapshot snap = _build_positions_snapshot(summary.positions, w.price_map);
        const double cash = summary.cash;
        const double cycle_equity = cash + snap.total_market_value;

        const bool reset_active = config->reset_session_metrics_on_warm_start;
        const double reported_unrealized =
            snap.total_unrealized_pnl - (reset_active ? _metrics_baseline.unrealized_pnl : 0.0);
        const double reported_realized = summary.realized_pnl - (reset_active ? _metrics_baseline.realized_pnl : 0.0);
        const double raw_realized = summary.realized_pnl;
        summary.unrealized_pnl = snap.total_unrealized_pnl;
        summary.equity = cycle_equity;

        if (_initial_equity == 0.0) _initial_equity = portfolio->initial_cash();
        if (_session_start_equity == 0.0) _session_start_equity = portfolio->initial_cash();
        const double session_base = _session_start_equity != 0.0 ? _session_start_equity : cycle_equity;
        const double initial_base = _initial_equity != 0.0 ? _initial_equity : cycle_equity;
        const double session_return =
            round_places(session_base != 0.0 ? (cycle_equity - session_base) / session_base * 100.0 : 0.0, 2);
        const double cumulative_return =
            round_places(initial_base != 0.0 ? (cycle_equity - initial_base) / initial_base * 100.0 : 0.0, 2);
        cm()["session_return_pct"] = session_return;
        cm()["cumulative_return_pct"] = cumulative_return;
        cm()["realized_pnl"] = reported_realized;
        cm()["unrealized_pnl"] = reported_unrealized;

        if (telemetry && !warm_start) _save_account_state(summary, cycle_equity);

        if (_paper_logger) {
            for (const auto& [symbol, price_json] : w.prices.items()) {
                const double price = price_json.get<double>();
                const portfolio::PositionRow* row = summary.find(symbol);
                const double qty = row ? row->qty : 0.0;
                const double avg_cost = row ? row->avg_cost : price;
                const double unrealized = qty != 0.0 ? (price - avg_cost) * qty : 0.0;
                const auto logged = _last_logged_price.find(symbol);
                double change = 100.0;
                if (logged != _last_logged_price.end())
                    change = logged->second != 0.0 ? std::fabs((price - logged->second) / logged->second) * 100.0
                                                   : std::numeric_limits<double>::infinity();
                const auto logged_u = _last_logged_unrealized.find(symbol);
                const double unrealized_change =
                    std::fabs(unrealized - (logged_u == _last_logged_unrealized.end() ? 0.0 : logged_u->second));
                const auto logged_q = _last_logged_qty.find(symbol);
                const bool qty_changed = logged_q == _last_logged_qty.end() || logged_q->second != qty;
                if (logged == _last_logged_price.end() || qty_changed || change >= _price_log_threshold_pct ||
                    unrealized_change >= _unrealized_log_threshold) {
                    _paper_logger->log_price_update(cycle_end, symbol, w.previous_prices[symbol], price, qty,
                                                    unrealized, cycle_equity);
                    _last_logged_price[symbol] = price;
                    _last_logged_unrealized[symbol] = unrealized;
                    _last_logged_qty[symbol] = qty;
                }
                _last_seen_price[symbol] = price;
            }
            _paper_logger->log_portfolio_snapshot(cycle_end, cash, snap.total_market_value, cycle_equity,
                                                  reported_realized, reported_unrealized);
        }

        if (!telemetry) {
            _last_cycle_close = cycle_end;
            return;
        }

        const portfolio::TradeMetrics& record = computed.metrics;
        cm()["equity"] = cycle_equity;
        cm()["cash"] = cash;
        cm()["positions_value"] = snap.total_market_value;
        cm()["realized_pnl"] = reported_realized;
        cm()["unrealized_pnl"] = reported_unrealized;
        cm()["session_return_pct"] = session_return;
        cm()["cumulative_return_pct"] = cumulative_return;
        cm()["session_sharpe_ratio"] =
            record.session_sharpe_ratio_available ? core::Json(record.session_sharpe_ratio) : core::Json();

        const auto optional = [](bool available, double v) { return available ? core::Json(v) : core::Json(); };
        const core::Json metrics_summary = {
            {"total_return_pct", record.total_return_pct},
            {"daily_return_pct", record.daily_return_pct},
            {"session_return_pct", record.session_return_pct},
            {"cumulative_return_pct", record.cumulative_return_pct},
            {"unrealized_pnl", snap.total_unrealized_pnl},
            {"realized_pnl", raw_realized},
            {"sharpe_ratio", optional(record.sharpe_ratio_available, record.sharpe_ratio)},
            {"session_sharpe_ratio", optional(record.session_sharpe_ratio_available, record.session_sharpe_ratio)},
            {"sortino_ratio", optional(record.sortino_ratio_available, record.sortino_ratio)},
            {"max_drawdown_pct", record.max_drawdown_pct},
            {"volatility_pct", optional(record.volatility_available, record.volatility_pct)},
            {"win_loss_ratio", optional(record.win_loss_ratio_available, record.win_loss_ratio)},
            {"exposure_pct", record.exposure_pct},
            {"turnover_pct", record.turnover_pct}};
        const core::Json rows = position_rows_json(snap.rows);
        csv_writer->write_metrics(cycle_end, cycle_equity, cash, snap.total_market_value, metrics_summary,
                                  w.total_fees, avg_slippage, rows);
        for (const auto& trade : w.trades) {
            const double executed = number_or(trade, "price_executed", 0.0);
            const double price = executed != 0.0 ? executed : number_or(trade, "price", 0.0);
            const core::Json* slip = find_key(trade, "slippage_value");
            const std::optional<double> slippage =
                slip && slip->is_number() ? std::optional<double>(slip->get<double>()) : std::nullopt;
            const core::Json* sym = find_key(trade, "symbol");
            const core::Json* side = find_key(trade, "side");
            csv_writer->write_trade(cycle_end, sym && sym->is_string() ? sym->get<std::string>() : "",
                                    side && side->is_string() ? side->get<std::string>() : "",
                                    number_or(trade, "quantity", 0.0), price, number_or(trade, "pnl_realized", 0.0),
                                    cash, cycle_equity, slippage);
        }
        csv_writer->write_positions(cycle_end, rows, w.prices);

        cm()["positions"] = rows;
        const core::Json payload = {{"metrics", cm()},
                                    {"positions", rows},
                                    {"prices", w.prices},
                                    {"total_fees", w.total_fees},
                                    {"avg_slippage_bps", avg_slippage},
                                    {"realized_pnl", reported_realized},
                                    {"unrealized_pnl", reported_unrealized},
                                    {"equity", cycle_equity},
                                    {"cash", cash},
                                    {"positions_value", snap.total_market_value},
                                    {"joined_mid_session", _joined_mid_session}};
        const std::vector<core::Json> recent = _get_recent_trades();
        _log_metrics(payload, cycle_end, warm_start, recent);
        const core::Json metrics_now = cm();
        const core::Json recent_json(recent);
        _publish_cycle(cycle_end, metrics_now, w.prices, w.trades, w.batches, w.total_fees, avg_slippage,
                       recent_json);
        _last_cycle_close = cycle_end;
    } catch (...) {
        if (entry < metrics_history.size()) metrics_history.erase(metrics_history.begin() + static_cast<std::ptrdiff_t>(entry));
        throw;
    }
}

// ---- Waiting for the next cycle (9.108) ---------------------------------------------------

namespace {

/// The label of a waiting line for cycles of a day or longer.
std::string daily_label(int cycle_minutes) {
    const int days = cycle_minutes / 1440;
    if (days == 1) return "daily";
    if (days == 7) return "weekly";
    if (days >= 28) return fmt::format("monthly (~{} days)", days);
    return fmt::format("{}-day", days);
}

/// One revaluation step of the in-session wait: marks the held positions to
/// the data service's quotes, snapshots the equity and publishes a running
/// report. Every error drops the rest of the step.
void revaluation_step(TradingEngine& e, const std::vector<std::string>& held,
                      const portfolio::PortfolioSummary& first) {
    try {
        portfolio::PriceMap prices;
        auto* quotes = dynamic_cast<data::PriceDataService*>(e.rest_service().get());
        for (const auto& symbol : held) {
            try {
                if (!quotes) continue;
                core::Json quote = quotes->get_price(symbol);
                if (!quote.is_object() || quote.empty()) continue;
                const core::Json* p = find_key(quote, "price");
                if (!p || p->is_null() || (p->is_number() && p->get<double>() == 0.0)) continue;
                const portfolio::PositionRow* row = first.find(symbol);
                const double qty = row ? row->qty : 0.0;
                prices[symbol] = data::mark_to_market_price(quote, qty);
            } catch (const std::exception& err) {
                if (!ordinary(err)) throw;
            }
        }
        if (prices.empty()) return;
        const core::DateTime timestamp = now_tz();
        e.portfolio->revalue_and_snapshot(timestamp, prices);
        const portfolio::PortfolioSummary summary = e.portfolio->get_summary(prices);
        double positions_value = 0.0;
        core::Json positions = core::Json::array();
        for (const auto& p : summary.positions) {
            positions.push_back(p.to_dict());
            const auto priced = prices.find(p.symbol);
            if (priced == prices.end() && p.avg_cost == 0.0) continue;
            positions_value += p.qty * (priced != prices.end() ? priced->second : p.avg_cost);
        }
        const std::vector<core::Json> recent = e._get_recent_trades();
        const core::Json recent_json(recent);
        const portfolio::PortfolioMetrics metrics =
            portfolio::compute_portfolio_metrics(*e.portfolio, timestamp, prices, e._initial_capital, recent_json);
        CycleReport report;
        report.bot_id = e.bot_id;
        report.timestamp = timestamp;
        report.status = "running";
        report.equity = summary.cash + positions_value;
        report.cash = summary.cash;
        report.positions_value = positions_value;
        report.metrics = metrics.metrics;
        report.positions = positions;
        report.trades = core::Json::array();
        report.prices = core::Json(prices);
        report.batches = core::Json::array();
        report.recent_trades = recent_json;
        if (e._telemetry) e._telemetry->publish(report);
    } catch (const std::exception& err) {
        if (!ordinary(err)) throw;
    }
}

}  // namespace

core::aio::Awaitable<void> TradingEngine::_sleep_until_next_cycle() {
    if (_sleep_seconds) {
        core::aio::Awaitable<void> fixed = core::aio::sleep_for(core::aio::from_seconds(*_sleep_seconds));
        co_await std::move(fixed);
        co_return;
    }
    const core::DateTime now = now_tz();
    const int minutes = config->cycle_minutes;

    if (!trader_core::utils::is_market_open(now)) {
        const core::DateTime next_open = velmora::utils::next_market_open(now);
        const double wait = std::max(seconds_between(next_open, now), 60.0);
        log_line(fmt::format("Market closed at {}. Waiting until next session at {}...", _format_local_time(now),
                             _format_local_time(next_open)));
        core::aio::Awaitable<void> closed = core::aio::sleep_for(core::aio::from_seconds(std::min(wait, 3600.0)));
        co_await std::move(closed);
        co_return;
    }

    const core::DateTime next = _next_cycle_ts(now);
    const double wait = std::max(seconds_between(next, now), 5.0);
    const core::DateTime deadline = now + std::chrono::microseconds(static_cast<std::int64_t>(std::llround(wait * 1e6)));
    if (wait > 60.0) {
        if (minutes >= 1440)
            log_line(fmt::format("Waiting for next {} cycle at {}...", daily_label(minutes), _format_local_time(next)));
        else
            log_line(fmt::format("Waiting for next {}-minute batch at {}...", minutes, _format_local_time(next)));
    }

    std::vector<std::string> held;
    portfolio::PortfolioSummary first;
    try {
        first = portfolio->get_summary();
        for (const auto& p : first.positions)
            if (!p.symbol.empty()) held.push_back(p.symbol);
    } catch (const std::exception& e) {
        if (!ordinary(e)) throw;
        held.clear();
    }

    constexpr double kStep = 15.0;
    for (;;) {
        const double remaining = seconds_between(deadline, now_tz());
        if (remaining <= 0.0) co_return;
        if (remaining < kStep || held.empty()) {
            core::aio::Awaitable<void> last = core::aio::sleep_for(core::aio::from_seconds(remaining));
            co_await std::move(last);
            co_return;
        }
        core::aio::Awaitable<void> step = core::aio::sleep_for(core::aio::from_seconds(kStep));
        co_await std::move(step);
        revaluation_step(*this, held, first);
    }
}

}  // namespace velmora::trader_core::execution
