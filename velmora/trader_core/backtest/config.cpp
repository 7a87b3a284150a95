/*
 * Turns keyword entries into a BacktestConfig and back through one static table of Field entries,
 * each pairing a setting name with a reader and a writer built from a per-type Codec. update()
 * checks every key against the table, then reads the named settings in table order, then stores
 * the raw entries in `given`; from_kwargs() runs update() and then validate(). validate() checks
 * ranges and parses the interval text with interval_minutes(), which turns texts such as "15m" or
 * "1d" into minutes. to_dict(), field_names() and mark_given() walk the same table, so they all
 * follow its names and order.
 */
#include "velmora/trader_core/backtest/config.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "velmora/core/csv.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"
#include "velmora/data/filefeed.hpp"

namespace velmora::trader_core::backtest {

namespace text = core::text;
using core::Json;

namespace {

// How one kind of setting is read from a keyword entry that is present and
// written into the settings record. The readers are core's typed keyword
// readers, so a wrong kind gives their TypeError and null unsets an optional.
template <class T>
struct Codec;

template <>
struct Codec<double> {
    // The current value is passed as the typed reader's fallback; read is only called for names
    // present in the mapping.
    static void read(const core::Kwargs& k, std::string_view n, double& v) { v = core::kw_double(k, n, v); }
    static Json write(double v) { return v; }
};
template <>
struct Codec<std::optional<double>> {
    static void read(const core::Kwargs& k, std::string_view n, std::optional<double>& v) {
        // No fallback here: the entry alone decides, so a null entry resets a previously set value
        // to unset.
        v = core::kw_opt_double(k, n);
    }
    static Json write(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
};
template <>
struct Codec<std::int64_t> {
    static void read(const core::Kwargs& k, std::string_view n, std::int64_t& v) { v = core::kw_int(k, n, v); }
    static Json write(std::int64_t v) { return v; }
};
template <>
struct Codec<std::optional<std::int64_t>> {
    static void read(const core::Kwargs& k, std::string_view n, std::optional<std::int64_t>& v) {
        v = core::kw_opt_int(k, n);
    }
    static Json write(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
};
template <>
struct Codec<bool> {
    static void read(const core::Kwargs& k, std::string_view n, bool& v) { v = core::kw_bool(k, n, v); }
    static Json write(bool v) { return v; }
};
template <>
struct Codec<std::string> {
    static void read(const core::Kwargs& k, std::string_view n, std::string& v) { v = core::kw_string(k, n, v); }
    static Json write(const std::string& v) { return v; }
};
template <>
struct Codec<std::optional<std::filesystem::path>> {
    static void read(const core::Kwargs& k, std::string_view n, std::optional<std::filesystem::path>& v) {
        const std::optional<std::string> text_value = core::kw_opt_string(k, n);
        // The path is built from the text as given, with no check that the file exists; a null
        // entry unsets it.
        v = text_value ? std::optional<std::filesystem::path>(*text_value) : std::nullopt;
    }
    static Json write(const std::optional<std::filesystem::path>& v) { return v ? Json(v->string()) : Json(nullptr); }
};
template <>
struct Codec<Json> {
    // The raw entry is copied with no kind check; validate() later refuses a csv_column_mapping
    // that is neither null nor an object.
    static void read(const core::Kwargs& k, std::string_view n, Json& v) { v = k.at(std::string(n)); }
    static Json write(const Json& v) { return v; }
};

// One setting: its name, how a keyword entry is read into the record and
// how the record writes it.
struct Field {
    std::string_view name;
    void (*read)(const core::Kwargs&, std::string_view, BacktestConfig&);
    Json (*write)(const BacktestConfig&);
};

// The member's type is taken from the pointer-to-member and picks the Codec; both lambdas capture
// nothing, so they convert to the plain function pointers Field holds.
template <auto Member>
constexpr Field field(std::string_view name) {
    using T = std::remove_cvref_t<decltype(std::declval<BacktestConfig&>().*Member)>;
    return Field{name, [](const core::Kwargs& k, std::string_view n, BacktestConfig& c) { Codec<T>::read(k, n, c.*Member); },
                 [](const BacktestConfig& c) { return Codec<T>::write(c.*Member); }};
}

// Every setting in declaration order. This table alone decides which names
// the keyword form accepts, how each is read and how the record is written.
const std::array<Field, 24>& fields() {
    // A function-local static, built once on first use; the 24 in the type matches the 24 entries
    // listed, and interval_given and given are deliberately absent, so neither can be set by name
    // nor appears in to_dict().
    static const std::array<Field, 24> table{
        field<&BacktestConfig::initial_cash>("initial_cash"),
        field<&BacktestConfig::position_notional>("position_notional"),
        field<&BacktestConfig::capital_allocation>("capital_allocation"),
        field<&BacktestConfig::min_lot>("min_lot"),
        field<&BacktestConfig::allow_short>("allow_short"),
        field<&BacktestConfig::slippage_bps>("slippage_bps"),
        field<&BacktestConfig::commission_per_share>("commission_per_share"),
        field<&BacktestConfig::commission_pct_notional>("commission_pct_notional"),
        field<&BacktestConfig::max_leverage>("max_leverage"),
        field<&BacktestConfig::max_position_pct>("max_position_pct"),
        field<&BacktestConfig::max_positions>("max_positions"),
        field<&BacktestConfig::risk_per_trade_pct>("risk_per_trade_pct"),
        field<&BacktestConfig::min_volume_threshold>("min_volume_threshold"),
        field<&BacktestConfig::skip_illiquid_days>("skip_illiquid_days"),
        // A given interval also says that the ratios are annualised by it
        // rather than by the bars' spacing; null keeps the default.
        Field{"interval",
              [](const core::Kwargs& k, std::string_view n, BacktestConfig& c) {
                  // A null or absent interval leaves both interval and interval_given as they
                  // were; the writer records only the text, never interval_given.
                  if (auto interval = core::kw_opt_string(k, n)) {
                      c.interval = *interval;
                      c.interval_given = true;
                  }
              },
              [](const BacktestConfig& c) { return Json(c.interval); }},
        field<&BacktestConfig::periods_per_year>("periods_per_year"),
        field<&BacktestConfig::risk_free_rate>("risk_free_rate"),
        field<&BacktestConfig::csv_path>("csv_path"),
        field<&BacktestConfig::csv_column_mapping>("csv_column_mapping"),
        field<&BacktestConfig::csv_delimiter>("csv_delimiter"),
        field<&BacktestConfig::csv_encoding>("csv_encoding"),
        field<&BacktestConfig::incremental_signals>("incremental_signals"),
        field<&BacktestConfig::history_bars>("history_bars"),
        field<&BacktestConfig::portfolio_db>("portfolio_db"),
    };
    return table;
}

// Linear scan over the table; nullptr marks a name that no setting has, which update() and
// mark_given() turn into their own errors.
const Field* find_field(std::string_view name) {
    for (const Field& f : fields()) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

}  // namespace

// Example: " 15M " is stripped and lowered to "15m", digits is 2, unit "m", n 15, per 1, giving
// 15; "1h" gives 60, "2w" gives 20160.
std::int64_t interval_minutes(const std::string& interval) {
    const std::string s = text::lower(text::strip(interval));
    std::size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    const std::string unit = s.substr(digits);
    std::int64_t n = 0;
    // At most six digits are parsed, so stoll cannot overflow and 999999 x 10080 still fits in
    // int64; a longer number or no leading digit makes n 0 and falls into the error.
    if (digits == 0 || digits > 6) n = 0;
    else n = std::stoll(s.substr(0, digits));
    std::int64_t per = 0;
    if (unit == "m" || unit == "min") per = 1;
    else if (unit == "h") per = 60;
    else if (unit == "d") per = 1440;
    else if (unit == "w") per = 10080;
    // Zero ("0m"), a bare number ("15", empty unit) and an unknown unit ("15s") all end in this
    // one message.
    if (n <= 0 || per == 0) {
        throw core::ValueError("interval must be like 15m, 1h or 1d, not " + text::quoted(interval));
    }
    return n * per;
}

const std::vector<std::string_view>& BacktestConfig::field_names() {
    // Built once from the table, so the names follow the table's order exactly.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const Field& f : fields()) out.push_back(f.name);
        return out;
    }();
    return names;
}

void BacktestConfig::update(const core::Kwargs& kwargs) {
    // A null bag changes nothing, not even `given`.
    if (kwargs.is_null()) return;
    // A bag that is not a mapping gets core's own TypeError.
    if (!kwargs.is_object()) core::reject_unknown(kwargs, {}, "BacktestConfig");
    // Every key is checked before any is read, so an unknown name leaves the record untouched; a
    // wrong-kind value thrown by a reader in the next loop can still leave earlier settings
    // already changed.
    for (auto it = kwargs.begin(); it != kwargs.end(); ++it) {
        if (!find_field(it.key())) {
            throw core::TypeError(fmt::format("BacktestConfig() got an unexpected keyword argument '{}'", it.key()));
        }
    }
    // Settings are read in table order, not in the order of the mapping's keys.
    for (const Field& f : fields()) {
        if (kwargs.contains(f.name)) f.read(kwargs, f.name, *this);
    }
    // The raw entries are stored as given, not as read; a name already in `given` gets its new
    // value.
    for (auto it = kwargs.begin(); it != kwargs.end(); ++it) given[it.key()] = it.value();
}

// Used for settings set from typed values: the value is recorded in the same form to_dict()
// writes, e.g. a path as text.
void BacktestConfig::mark_given(std::string_view name) {
    const Field* f = find_field(name);
    if (!f) throw core::KeyError(fmt::format("BacktestConfig has no setting '{}'", name));
    given[std::string(name)] = f->write(*this);
}

// Starts from the member defaults, so any setting not named keeps its default.
BacktestConfig BacktestConfig::from_kwargs(const core::Kwargs& kwargs) {
    BacktestConfig c;
    c.update(kwargs);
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
    // Cash must be above zero, while position_notional may be zero.
    if (!std::isfinite(initial_cash) || initial_cash <= 0.0) {
        throw core::ValueError("initial_cash must be a finite number > 0, not " + text::float_repr(initial_cash));
    }
    finite_not_negative(position_notional, "position_notional");
    if (capital_allocation) finite_not_negative(*capital_allocation, "capital_allocation");
    if (min_lot < 1) throw core::ValueError(fmt::format("min_lot must be >= 1, not {}", min_lot));
    finite_not_negative(slippage_bps, "slippage_bps");
    finite_not_negative(commission_per_share, "commission_per_share");
    finite_not_negative(commission_pct_notional, "commission_pct_notional");
    // A fee of the whole traded value, or a slippage of the whole price,
    // leaves no trade worth simulating: a buy would cost twice its value or
    // more, a sell would fill at no price at all.
    if (commission_pct_notional >= 100.0) {
        throw core::ValueError(
            "commission_pct_notional must be below 100 (a percent of the traded value: 0.15 is 0.15 %), not " +
            text::float_repr(commission_pct_notional));
    }
    if (slippage_bps >= 10'000.0) {
        throw core::ValueError(
            "slippage_bps must be below 10000 (basis points of the price: 10000 is all of it), not " +
            text::float_repr(slippage_bps));
    }
    // Each of these checks applies only when the limit is set; an unset limit passes.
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
    // Only finiteness is checked, so a zero or negative rate is accepted.
    if (!std::isfinite(risk_free_rate)) throw core::ValueError("risk_free_rate must be a finite number");
    (void)interval_minutes(interval);
    // The size is counted in bytes, so a character that takes several bytes in UTF-8 is refused.
    if (csv_delimiter.size() != 1) {
        throw core::ValueError("csv_delimiter must be one character, not " + text::quoted(csv_delimiter));
    }
    if (!core::csv::is_known_encoding(csv_encoding)) {
        throw core::ValueError("csv_encoding names an unknown encoding: " + text::quoted(csv_encoding));
    }
    // Null and an empty object both leave column detection to the reader; a non-empty mapping is
    // parsed only for the errors from_dict raises, and the result is discarded.
    if (!csv_column_mapping.is_null()) {
        if (!csv_column_mapping.is_object()) {
            throw core::TypeError(fmt::format("csv_column_mapping must be a mapping, not {}",
                                              core::kind_name(csv_column_mapping)));
        }
        if (!csv_column_mapping.empty()) (void)data::CSVColumnMapping::from_dict(csv_column_mapping);
    }
}

// Writes every table entry, unset optionals as null and paths as text; interval_given and `given`
// are not included.
Json BacktestConfig::to_dict() const {
    Json out = Json::object();
    for (const Field& f : fields()) out[std::string(f.name)] = f.write(*this);
    return out;
}

}  // namespace velmora::trader_core::backtest
