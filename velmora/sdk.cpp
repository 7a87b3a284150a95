/*
 * Turns a strategy name, a symbol list and an options record into a backtest or paper-trading run
 * on a Trader. Both entry points first clean the symbols with normalise_symbols and build the
 * strategy with resolve_strategy. The paper path builds its trader through a factory, so a class
 * derived from Trader can be used. Every validation step throws before any Trader is built. The
 * paper path carries engine settings that have no Trader option in a JSON extra bag.
 */
#include "velmora/sdk.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"
#include "velmora/planfinder.hpp"

namespace velmora::sdk {

namespace text = core::text;
using core::Json;

// Each symbol is stripped before the blank check, so whitespace-only entries are dropped; {"
// ogdc", "", "hbl "} gives {"OGDC", "HBL"}, and duplicates stay.
std::vector<std::string> normalise_symbols(const std::vector<std::string>& symbols) {
    std::vector<std::string> out;
    for (const std::string& symbol : symbols) {
        const std::string_view stripped = text::strip(symbol);
        if (stripped.empty()) continue;
        out.push_back(text::upper(stripped));
    }
    // Checked after the loop, so a list of only blanks fails the same way as an empty list.
    if (out.empty()) throw core::ValueError("At least one symbol must be provided.");
    return out;
}

trader_core::strategies::StrategyPtr resolve_strategy(const std::string& strategy_name, const Json& config) {
    // Null means defaults; an array, string or number is rejected before the name lookup, so a bad
    // config is a TypeError even for an unknown name.
    if (!config.is_null() && !config.is_object()) {
        throw core::TypeError(
            fmt::format("run_backtest() argument 'config' must be a mapping, not {}", core::kind_name(config)));
    }
    // Lower-cased, then trimmed: " SMA_Momentum " looks up "sma_momentum", while error messages
    // keep the name as given.
    const std::string key{text::strip(text::lower(strategy_name))};
    const auto& registry = planfinder::BUILTIN_STRATEGIES();
    const auto cls = registry.get(key);
    if (!cls) {
        std::vector<std::string> names = registry.keys();
        // Sorted so the error lists templates in a stable order.
        std::sort(names.begin(), names.end());
        throw core::ValueError(fmt::format("Strategy '{}' is not registered. Available templates: {}", strategy_name,
                                           fmt::join(names, ", ")));
    }
    try {
        // A null config becomes an empty object, so the template gets no keywords and uses its
        // defaults.
        return cls->create(config.is_null() ? Json::object() : config);
    } catch (const core::TypeError& e) {
        // Only TypeError is rewrapped, with the original nested so callers can still reach it;
        // other exceptions pass through unchanged.
        std::throw_with_nested(
            core::ValueError(fmt::format("Invalid configuration for '{}': {}", strategy_name, e.what())));
    }
}

DateRange resolve_date_range(const std::optional<DateRange>& date_range, const std::optional<std::string>& start,
                             const std::optional<std::string>& end) {
    // A given range wins even when start and end are also set; an empty start string counts as
    // missing.
    if (date_range) return *date_range;
    if (start && !start->empty()) return {*start, end};
    throw core::ValueError("Start date is required when date_range is not provided.");
}

BacktestResult run_backtest(const std::string& strategy_name, const std::vector<std::string>& symbols,
                            RunBacktestOptions options) {
    std::vector<std::string> cleaned = normalise_symbols(symbols);
    trader_core::strategies::StrategyPtr strategy = resolve_strategy(strategy_name, options.config);
    // Resolved after the strategy, so an unknown strategy is reported before a missing start date.
    const auto [start, end] = resolve_date_range(options.date_range, options.start, options.end);

    trader_core::backtest::BacktestConfig settings = std::move(options.settings);
    if (options.capital_allocation_pct) {
        // Percent to fraction, floored at zero with no upper bound: 25 gives 0.25, -10 gives 0.0,
        // 150 gives 1.5.
        settings.capital_allocation = std::max(0.0, *options.capital_allocation_pct / 100.0);
    }
    // Named here, so the ratios are annualised by it rather than by the bars'
    // spacing.
    settings.interval_given = true;
    // The bot id uses the name as given, not the lower-cased lookup key.
    Trader trader(strategy, cleaned,
                  {.initial_cash = settings.initial_cash,
                   .position_notional = settings.position_notional,
                   .bot_id = "backtest-" + strategy_name});
    // A missing or empty end falls back to start: start "2024-01-02" with no end runs from
    // 2024-01-02 to 2024-01-02.
    return trader.run_backtest({.start = start,
                                .end = end && !end->empty() ? end : std::optional<std::string>(start),
                                .api_token = options.api_token,
                                .backend_url = options.backend_url,
                                .base_url = options.base_url,
                                .progress_callback = options.progress_callback,
                                .settings = std::move(settings)});
}

// Builds a plain Trader; the template overload differs only in the class its factory makes.
void start_paper_trading(const std::string& strategy_name, const std::vector<std::string>& symbols,
                         StartPaperTradingOptions options) {
    detail::start_paper_trading(
        [](planfinder::StrategySpec strategy, const std::vector<std::string>& cleaned,
           TraderOptions trader_options) -> std::unique_ptr<Trader> {
            return std::make_unique<Trader>(std::move(strategy), cleaned, std::move(trader_options));
        },
        strategy_name, symbols, std::move(options));
}

void detail::start_paper_trading(const LiveTraderHandle::TraderFactory& make_trader, const std::string& strategy_name,
                                 const std::vector<std::string>& symbols, StartPaperTradingOptions options) {
    // Repeated here so the message names start_paper_trading() rather than the run_backtest()
    // wording that resolve_strategy uses.
    if (!options.config.is_null() && !options.config.is_object()) {
        throw core::TypeError(fmt::format("start_paper_trading() argument 'config' must be a mapping, not {}",
                                          core::kind_name(options.config)));
    }
    std::vector<std::string> cleaned = normalise_symbols(symbols);
    trader_core::strategies::StrategyPtr strategy = resolve_strategy(strategy_name, options.config);
    // capital becomes the trader's initial cash, and cycle_minutes goes to the trader rather than
    // to the run.
    std::unique_ptr<Trader> made = make_trader(strategy, cleaned,
                                               {.cycle_minutes = options.cycle_minutes,
                                                .initial_cash = options.capital,
                                                .position_notional = options.position_notional,
                                                .bot_id = "paper-" + strategy_name});
    // made owns the trader for the whole session; this reference is valid only while made lives,
    // that is, until the function returns.
    Trader& trader = *made;

    // The path and log settings are engine settings: they travel in the
    // run's extra bag.
    const auto path_or_null = [](const std::optional<std::filesystem::path>& path) {
        // An unset path becomes JSON null rather than being left out, so all three keys are always
        // present.
        return path ? Json(path->string()) : Json(nullptr);
    };
    Json extra = Json::object();
    extra["metrics_path"] = path_or_null(options.metrics_path);
    extra["trades_path"] = path_or_null(options.trades_path);
    extra["detailed_logs"] = options.detailed_logs;
    // An unset or empty log_dir falls back to "logs".
    trader.run_paper_trading(
        {.api_token = options.api_token,
         .api_key = options.api_key,
         .account_id = options.account_id,
         .user_id = options.user_id,
         .backend_url = options.backend_url,
         .base_url = options.base_url,
         .warm_start = options.warm_start,
         .max_cycles = options.max_cycles,
         .log_dir = options.log_dir && !options.log_dir->empty() ? *options.log_dir : std::filesystem::path("logs"),
         .dashboard = options.dashboard,
         .dashboard_host = options.dashboard_host,
         .dashboard_port = options.dashboard_port,
         .dashboard_auto_open = options.dashboard_auto_open,
         .dashboard_log_level = options.dashboard_log_level,
         .dashboard_allow_remote = options.dashboard_allow_remote,
         .extra = std::move(extra)});
}

}  // namespace velmora::sdk
