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

std::vector<std::string> normalise_symbols(const std::vector<std::string>& symbols) {
    std::vector<std::string> out;
    for (const std::string& symbol : symbols) {
        const std::string_view stripped = text::strip(symbol);
        if (stripped.empty()) continue;
        out.push_back(text::upper(stripped));
    }
    if (out.empty()) throw core::ValueError("At least one symbol must be provided.");
    return out;
}

trader_core::strategies::StrategyPtr resolve_strategy(const std::string& strategy_name, const Json& config) {
    if (!config.is_null() && !config.is_object()) {
        throw core::TypeError(
            fmt::format("run_backtest() argument 'config' must be a mapping, not {}", core::kind_name(config)));
    }
    const std::string key{text::strip(text::lower(strategy_name))};
    const auto& registry = planfinder::BUILTIN_STRATEGIES();
    const auto cls = registry.get(key);
    if (!cls) {
        std::vector<std::string> names = registry.keys();
        std::sort(names.begin(), names.end());
        throw core::ValueError(fmt::format("Strategy '{}' is not registered. Available templates: {}", strategy_name,
                                           fmt::join(names, ", ")));
    }
    try {
        return cls->create(config.is_null() ? Json::object() : config);
    } catch (const core::TypeError& e) {
        std::throw_with_nested(
            core::ValueError(fmt::format("Invalid configuration for '{}': {}", strategy_name, e.what())));
    }
}

DateRange resolve_date_range(const std::optional<DateRange>& date_range, const std::optional<std::string>& start,
                             const std::optional<std::string>& end) {
    if (date_range) return *date_range;
    if (start && !start->empty()) return {*start, end};
    throw core::ValueError("Start date is required when date_range is not provided.");
}

BacktestResult run_backtest(const std::string& strategy_name, const std::vector<std::string>& symbols,
                            RunBacktestOptions options) {
    std::vector<std::string> cleaned = normalise_symbols(symbols);
    trader_core::strategies::StrategyPtr strategy = resolve_strategy(strategy_name, options.config);
    const auto [start, end] = resolve_date_range(options.date_range, options.start, options.end);

    trader_core::backtest::BacktestConfig settings = std::move(options.settings);
    if (options.capital_allocation_pct) {
        settings.capital_allocation = std::max(0.0, *options.capital_allocation_pct / 100.0);
    }
    // Named here, so the ratios are annualised by it rather than by the bars'
    // spacing.
    settings.interval_given = true;
    Trader trader(strategy, cleaned,
                  {.initial_cash = settings.initial_cash,
                   .position_notional = settings.position_notional,
                   .bot_id = "backtest-" + strategy_name});
    return trader.run_backtest({.start = start,
                                .end = end && !end->empty() ? end : std::optional<std::string>(start),
                                .api_token = options.api_token,
                                .backend_url = options.backend_url,
                                .base_url = options.base_url,
                                .progress_callback = options.progress_callback,
                                .settings = std::move(settings)});
}

}  // namespace velmora::sdk
