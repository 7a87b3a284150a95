// The engine's two records: its settings (EngineConfig) and one decided
// signal (SignalSnapshot), with their keyword forms.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"
#include "velmora/trader_core/execution/marketloop.hpp"

namespace velmora::trader_core::execution {

namespace {

// Turns keyword mappings into the engine's settings and into one decided signal, checks them, and
// turns settings and small report rows back into JSON mappings. EngineConfig::from_kwargs first
// rejects any key not in field_names, then reads each field over its default and ends with
// check_costs, so a config it builds from keywords has passed the cost rules; to_dict writes the
// same keys back. SignalSnapshot::from_kwargs rejects unknown keys, reports every missing required
// key at once, then reads the values. The helpers at the top turn an empty optional into a JSON
// null and read paths and 32-bit integers from keywords.
core::Json opt_text(const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(); }
core::Json opt_num(const std::optional<double>& v) { return v ? core::Json(*v) : core::Json(); }
core::Json opt_path(const std::optional<std::filesystem::path>& v) {
    return v ? core::Json(v->string()) : core::Json();
}

// The keyword is read as an optional string and wrapped as a path; when kw_opt_string gives no
// value, neither does this.
std::optional<std::filesystem::path> kw_opt_path(const core::Kwargs& kwargs, std::string_view name) {
    if (auto text = core::kw_opt_string(kwargs, name)) return std::filesystem::path(*text);
    return std::nullopt;
}

// Reads the keyword as a 64-bit integer and narrows it to int only after a range check, so
// 3000000000 (above 2147483647) is a ValueError naming the keyword instead of a wrapped value.
int kw_int32(const core::Kwargs& kwargs, std::string_view name, int fallback) {
    const std::int64_t v = core::kw_int(kwargs, name, fallback);
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        throw core::ValueError(fmt::format("{} is out of range: {}", name, v));
    return static_cast<int>(v);
}

}  // namespace

// A cycle of zero or fewer minutes is a ValueError; 1 is the smallest accepted value.
void EngineConfig::check_cycle_minutes() const {
    if (cycle_minutes < 1)
        throw core::ValueError(fmt::format("cycle_minutes must be at least 1, got {}", cycle_minutes));
}

// Checks the three cost settings in turn and throws a ValueError on the first one that breaks a
// rule.
void EngineConfig::check_costs() const {
    // A cost below zero, or no number at all, fails every order at its fill.
    for (const auto& [value, name] : {std::pair{slippage_bps, "slippage_bps"},
                                      std::pair{commission_per_share, "commission_per_share"},
                                      std::pair{commission_pct_notional, "commission_pct_notional"}}) {
        // std::isfinite rejects NaN and both infinities, and a negative value such as -0.5 fails
        // the second test; the message shows the value through core::text::float_repr.
        if (!std::isfinite(value) || value < 0.0)
            throw core::ValueError(std::string(name) + " must be a finite number >= 0, not " +
                                   core::text::float_repr(value));
    }
    // A fee of the whole traded value, or a slippage of the whole price,
    // leaves no trade worth simulating. The commission is a fraction here
    // and a percent in a backtest: the message says which.
    if (commission_pct_notional >= 1.0)
        throw core::ValueError(
            "commission_pct_notional must be below 1 (a fraction of the traded value: 0.0015 is 0.15 %), not " +
            core::text::float_repr(commission_pct_notional));
    // Example: 9999.0 basis points passes and 10000.0 fails; likewise a commission_pct_notional of
    // 0.0015 passes the check above while 1.0 fails.
    if (slippage_bps >= 10'000.0)
        throw core::ValueError("slippage_bps must be below 10000 (basis points of the price: 10000 is all of it), not " +
                               core::text::float_repr(slippage_bps));
}

// The list is built once, on the first call, as a function-local static shared by all callers. A
// name added here is accepted by from_kwargs but stays at its default unless from_kwargs also
// reads it, and to_dict writes keys from its own list.
const std::vector<std::string>& EngineConfig::field_names() {
    static const std::vector<std::string> names = {
        "cycle_minutes",       "lookback_days",           "position_notional",
        "capital_allocation",  "min_lot",                 "initial_cash",
        "log_dir",             "backend_url",             "backend_endpoint",
        "api_token",           "account_id",              "use_jwt_auth",
        "require_token",       "bias_threshold_pct",      "use_cache",
        "verbose_warm_start",  "record_warm_start_trades", "fast_sleep_seconds",
        "slippage_bps",        "commission_per_share",    "commission_pct_notional",
        "warm_start",          "reset_account",           "user_id",
        "allow_short",         "detailed_logs",           "verbose",
        "metrics_path",        "trades_path",             "price_log_threshold_pct",
        "unrealized_log_threshold", "reset_session_metrics_on_warm_start", "local_mode",
        "revaluation_interval", "allow_immediate_execution"};
    return names;
}

EngineConfig EngineConfig::from_kwargs(const core::Kwargs& kwargs) {
    // Only a null value (no keywords) or an object is accepted; a list or a number is a TypeError
    // naming its kind.
    if (!kwargs.is_null() && !kwargs.is_object())
        throw core::TypeError(fmt::format("EngineConfig() keywords must be a dict, not {}", core::kind_name(kwargs)));
    // Every key is checked before any value is read, so an unknown keyword fails the call without
    // a partly filled config; keys are matched exactly.
    if (kwargs.is_object())
        for (const auto& [key, value] : kwargs.items()) {
            const auto& names = field_names();
            if (std::find(names.begin(), names.end(), key) == names.end())
                throw core::TypeError(fmt::format("EngineConfig() got an unexpected keyword argument '{}'", key));
        }
    EngineConfig c;
    // Null keywords give the default-constructed config as it stands.
    if (kwargs.is_null()) return c;
    // Plain fields pass their current default as the fallback, so an absent key keeps it; int
    // fields go through kw_int32 for the range check.
    c.cycle_minutes = kw_int32(kwargs, "cycle_minutes", c.cycle_minutes);
    c.lookback_days = kw_int32(kwargs, "lookback_days", c.lookback_days);
    c.position_notional = core::kw_double(kwargs, "position_notional", c.position_notional);
    // The optional fields take no fallback: the member becomes whatever kw_opt_double returns for
    // the key, replacing any default the type sets.
    c.capital_allocation = core::kw_opt_double(kwargs, "capital_allocation");
    c.min_lot = kw_int32(kwargs, "min_lot", c.min_lot);
    c.initial_cash = core::kw_opt_double(kwargs, "initial_cash");
    // log_dir is written only when the key is present, so an absent key keeps the default
    // directory; as_string names log_dir in any conversion error.
    if (kwargs.contains("log_dir")) c.log_dir = core::as_string(kwargs.at("log_dir"), "log_dir");
    c.backend_url = core::kw_opt_string(kwargs, "backend_url");
    c.backend_endpoint = core::kw_string(kwargs, "backend_endpoint", c.backend_endpoint);
    c.api_token = core::kw_opt_string(kwargs, "api_token");
    c.account_id = core::kw_opt_string(kwargs, "account_id");
    c.use_jwt_auth = core::kw_bool(kwargs, "use_jwt_auth", c.use_jwt_auth);
    c.require_token = core::kw_bool(kwargs, "require_token", c.require_token);
    c.bias_threshold_pct = core::kw_double(kwargs, "bias_threshold_pct", c.bias_threshold_pct);
    c.use_cache = core::kw_bool(kwargs, "use_cache", c.use_cache);
    c.verbose_warm_start = core::kw_bool(kwargs, "verbose_warm_start", c.verbose_warm_start);
    c.record_warm_start_trades = core::kw_bool(kwargs, "record_warm_start_trades", c.record_warm_start_trades);
    c.fast_sleep_seconds = core::kw_opt_double(kwargs, "fast_sleep_seconds");
    c.slippage_bps = core::kw_double(kwargs, "slippage_bps", c.slippage_bps);
    c.commission_per_share = core::kw_double(kwargs, "commission_per_share", c.commission_per_share);
    c.commission_pct_notional = core::kw_double(kwargs, "commission_pct_notional", c.commission_pct_notional);
    c.warm_start = core::kw_bool(kwargs, "warm_start", c.warm_start);
    c.reset_account = core::kw_bool(kwargs, "reset_account", c.reset_account);
    c.user_id = core::kw_string(kwargs, "user_id", c.user_id);
    c.allow_short = core::kw_bool(kwargs, "allow_short", c.allow_short);
    c.detailed_logs = core::kw_bool(kwargs, "detailed_logs", c.detailed_logs);
    c.verbose = core::kw_bool(kwargs, "verbose", c.verbose);
    c.metrics_path = kw_opt_path(kwargs, "metrics_path");
    c.trades_path = kw_opt_path(kwargs, "trades_path");
    c.price_log_threshold_pct = core::kw_double(kwargs, "price_log_threshold_pct", c.price_log_threshold_pct);
    c.unrealized_log_threshold = core::kw_double(kwargs, "unrealized_log_threshold", c.unrealized_log_threshold);
    c.reset_session_metrics_on_warm_start =
        core::kw_bool(kwargs, "reset_session_metrics_on_warm_start", c.reset_session_metrics_on_warm_start);
    c.local_mode = core::kw_bool(kwargs, "local_mode", c.local_mode);
    c.revaluation_interval = kw_int32(kwargs, "revaluation_interval", c.revaluation_interval);
    c.allow_immediate_execution = core::kw_bool(kwargs, "allow_immediate_execution", c.allow_immediate_execution);
    // The cost rules run after every field is read, so the values checked are the final ones taken
    // from the keywords.
    c.check_costs();
    return c;
}

// The keys are those of field_names; empty optionals become null and paths become strings. The
// output does not read back into the same config through from_kwargs: a set api_token would come
// back as the text ***.
core::Json EngineConfig::to_dict() const {
    return core::Json{{"cycle_minutes", cycle_minutes},
                      {"lookback_days", lookback_days},
                      {"position_notional", position_notional},
                      {"capital_allocation", opt_num(capital_allocation)},
                      {"min_lot", min_lot},
                      {"initial_cash", opt_num(initial_cash)},
                      {"log_dir", log_dir.string()},
                      {"backend_url", opt_text(backend_url)},
                      {"backend_endpoint", backend_endpoint},
                      // The token is a secret: only whether one is set.
                      {"api_token", api_token ? core::Json("***") : core::Json()},
                      {"account_id", opt_text(account_id)},
                      {"use_jwt_auth", use_jwt_auth},
                      {"require_token", require_token},
                      {"bias_threshold_pct", bias_threshold_pct},
                      {"use_cache", use_cache},
                      {"verbose_warm_start", verbose_warm_start},
                      {"record_warm_start_trades", record_warm_start_trades},
                      {"fast_sleep_seconds", opt_num(fast_sleep_seconds)},
                      {"slippage_bps", slippage_bps},
                      {"commission_per_share", commission_per_share},
                      {"commission_pct_notional", commission_pct_notional},
                      {"warm_start", warm_start},
                      {"reset_account", reset_account},
                      {"user_id", user_id},
                      {"allow_short", allow_short},
                      {"detailed_logs", detailed_logs},
                      {"verbose", verbose},
                      {"metrics_path", opt_path(metrics_path)},
                      {"trades_path", opt_path(trades_path)},
                      {"price_log_threshold_pct", price_log_threshold_pct},
                      {"unrealized_log_threshold", unrealized_log_threshold},
                      {"reset_session_metrics_on_warm_start", reset_session_metrics_on_warm_start},
                      {"local_mode", local_mode},
                      {"revaluation_interval", revaluation_interval},
                      {"allow_immediate_execution", allow_immediate_execution}};
}

SignalSnapshot SignalSnapshot::from_kwargs(const core::Kwargs& kwargs) {
    // The twelve names accepted are the eight required ones below plus note, delta_pct,
    // executed_at and batch_label, which have defaults.
    core::reject_unknown(kwargs,
                         {"symbol", "side", "strategy_signal", "bias", "generated_at", "signal_price", "vwap",
                          "target_qty", "note", "delta_pct", "executed_at", "batch_label"},
                         "SignalSnapshot");
    static constexpr std::array<std::string_view, 8> required = {
        "symbol", "side", "strategy_signal", "bias", "generated_at", "signal_price", "vwap", "target_qty"};
    std::vector<std::string> missing;
    for (auto name : required)
        if (!kwargs.is_object() || !kwargs.contains(std::string(name))) missing.emplace_back(name);
    if (!missing.empty()) {
        std::string names;
        // Names are joined with commas and a final "and": missing side and vwap gives
        // "SignalSnapshot() missing 2 required arguments: 'side' and 'vwap'", and three read
        // "'symbol', 'bias' and 'vwap'".
        for (std::size_t i = 0; i < missing.size(); ++i) {
            if (i) names += i + 1 == missing.size() ? " and " : ", ";
            names += "'" + missing[i] + "'";
        }
        throw core::TypeError(fmt::format("SignalSnapshot() missing {} required argument{}: {}", missing.size(),
                                          missing.size() == 1 ? "" : "s", names));
    }
    // Reads a keyword as text and parses it as an ISO time; the keyword name goes into any
    // conversion error.
    auto time_of = [&](std::string_view name) {
        return core::DateTime::parse_iso(core::as_string(kwargs.at(std::string(name)), name));
    };
    SignalSnapshot s;
    s.symbol = core::as_string(kwargs.at("symbol"), "symbol");
    // side must be present as a key but may be null, since it is read as an optional string.
    s.side = core::kw_opt_string(kwargs, "side");
    s.strategy_signal = core::as_string(kwargs.at("strategy_signal"), "strategy_signal");
    s.bias = core::as_string(kwargs.at("bias"), "bias");
    s.generated_at = time_of("generated_at");
    s.signal_price = core::as_double(kwargs.at("signal_price"), "signal_price");
    s.vwap = core::as_double(kwargs.at("vwap"), "vwap");
    s.target_qty = core::as_int(kwargs.at("target_qty"), "target_qty");
    // note defaults to empty text and delta_pct to 0.0 when absent.
    s.note = core::kw_string(kwargs, "note", "");
    s.delta_pct = core::kw_double(kwargs, "delta_pct", 0.0);
    // executed_at stays unset when the key is missing or null; any other value must parse as an
    // ISO time.
    if (kwargs.contains("executed_at") && !kwargs.at("executed_at").is_null()) s.executed_at = time_of("executed_at");
    s.batch_label = core::kw_opt_string(kwargs, "batch_label");
    return s;
}

// Compares every field that from_kwargs reads but not signal_id, so a stored signal and the same
// signal without its id compare equal; prices and delta_pct use plain double ==, so a NaN makes
// two snapshots unequal.
bool operator==(const SignalSnapshot& a, const SignalSnapshot& b) {
    return a.symbol == b.symbol && a.side == b.side && a.strategy_signal == b.strategy_signal && a.bias == b.bias &&
           a.generated_at == b.generated_at && a.signal_price == b.signal_price && a.vwap == b.vwap &&
           a.target_qty == b.target_qty && a.note == b.note && a.delta_pct == b.delta_pct &&
           a.executed_at == b.executed_at && a.batch_label == b.batch_label;
}

core::Json MetricsBaseline::to_dict() const {
    return core::Json{
        {"equity", equity}, {"cash", cash}, {"unrealized_pnl", unrealized_pnl}, {"realized_pnl", realized_pnl}};
}

// Copies the four account figures from the summary; to_dict writes them back under the same names.
MetricsBaseline MetricsBaseline::of(const portfolio::PortfolioSummary& summary) {
    return MetricsBaseline{summary.equity, summary.cash, summary.unrealized_pnl, summary.realized_pnl};
}

// One row per position, with its market value and unrealized P&L written as the row holds them.
core::Json PositionRow::to_dict() const {
    return core::Json{{"symbol", symbol},
                      {"qty", qty},
                      {"avg_cost", avg_cost},
                      {"current_price", current_price},
                      {"market_value", market_value},
                      {"unrealized_pnl", unrealized_pnl}};
}

}  // namespace velmora::trader_core::execution
