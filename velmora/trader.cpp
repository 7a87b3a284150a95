#include "velmora/trader.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "velmora/auth.hpp"
#include "velmora/config.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/hash.hpp"
#include "velmora/core/text.hpp"
#include "velmora/trader_core/backtest/engine.hpp"

namespace velmora {

namespace text = core::text;
using core::Json;
using trader_core::strategies::BaseStrategy;
using trader_core::strategies::StrategyClass;
using trader_core::strategies::StrategyPtr;

namespace {

// Extra keyword bags: null is empty, anything but a mapping is refused, and a
// name that has its own argument cannot come twice.
void check_extra(const core::Kwargs& extra, std::string_view callee, std::initializer_list<std::string_view> named) {
    if (extra.is_null()) return;
    if (!extra.is_object()) {
        throw core::TypeError(
            fmt::format("{}() extra keyword arguments must be a mapping, not {}", callee, core::kind_name(extra)));
    }
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        if (std::find(named.begin(), named.end(), it.key()) != named.end()) {
            throw core::TypeError(fmt::format("{}() got multiple values for keyword argument '{}'", callee, it.key()));
        }
    }
}

bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

// An "ordinary error" of a user hook is dropped; an interrupt (not a
// std::exception) passes.
template <class Hook>
void call_hook(Hook&& hook) {
    try {
        hook();
    } catch (const std::exception&) {
    }
}

}  // namespace

Trader::Trader(planfinder::StrategySpec strategy, const std::vector<std::string>& symbols, TraderOptions options) {
    check_extra(options.extra, "Trader",
                {"strategy", "symbols", "cycle_minutes", "initial_cash", "position_notional", "bot_id"});

    symbols_.reserve(symbols.size());
    for (const std::string& symbol : symbols) symbols_.push_back(text::upper(symbol));
    bot_id_ = std::move(options.bot_id);

    validate_cycle_minutes(options.cycle_minutes);

    StrategyPtr resolved = load_strategy_object(strategy);
    if (auto user = std::dynamic_pointer_cast<Strategy>(resolved)) {
        strategy_instance_ = user;
        call_hook([&] { user->on_start(); });
        adapter_ = std::make_shared<StrategyAdapter>(user);
        strategy_ = adapter_;
    } else {
        strategy_ = std::move(resolved);
    }

    position_notional_ = options.position_notional;
    initial_cash_ = options.initial_cash;
    config_["cycle_minutes"] = options.cycle_minutes;
    config_["initial_cash"] = options.initial_cash ? Json(*options.initial_cash) : Json(nullptr);
    config_["position_notional"] = options.position_notional;
    if (options.extra.is_object()) {
        for (auto it = options.extra.begin(); it != options.extra.end(); ++it) config_[it.key()] = it.value();
    }
}

StrategyPtr Trader::load_strategy_object(const planfinder::StrategySpec& strategy) const {
    const auto invalid = [](std::string_view kind) {
        return core::ValueError("Invalid strategy type: " + std::string(kind));
    };
    return std::visit(
        [&](const auto& value) -> StrategyPtr {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, StrategyPtr>) {
                if (!value) throw invalid("None");
                if (std::dynamic_pointer_cast<Strategy>(value) || std::dynamic_pointer_cast<BaseStrategy>(value)) {
                    return value;
                }
                throw invalid(value->class_name());
            } else if constexpr (std::is_same_v<T, StrategyClass>) {
                // Only user strategy classes are built here; a built-in class
                // must be given as an object or by its registered name.
                if (!value.derives_strategy) throw invalid("type");
                return value.create(Json::object(), symbols_);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return planfinder::load_strategy(value, symbols_);
            } else {
                throw invalid(core::kind_name(value));
            }
        },
        strategy.value());
}

void Trader::validate_cycle_minutes(std::int64_t cycle_minutes) {
    const std::int64_t shortest = std::max<std::int64_t>(config::settings().alignment_minutes, 1);
    const bool fast_allowed = config::allow_fast_cycle();
    if (cycle_minutes < shortest && !fast_allowed) {
        throw core::ValueError(fmt::format(
            "cycle_minutes={} is shorter than the PSX bar interval ({}m). Set VELMORA_ALLOW_FAST_CYCLE=1 if you "
            "really need sub-interval testing.",
            cycle_minutes, shortest));
    }
}

std::string Trader::compute_user_id(const std::string& token) const {
    const std::string salt = config::account_salt();
    return core::sha1_hex(bot_id_ + ":" + token + ":" + salt).substr(0, 16);
}

void Trader::stop() {
    if (engine_) engine_->stop();
}

const Json* Trader::get_metrics() const {
    if (!engine_) return nullptr;
    const auto& history = engine_->metrics_history();
    return history.empty() ? nullptr : &history.back();
}

BacktestResult Trader::run_backtest(BacktestRunOptions options) {
    // Dynamic arguments first: nothing happens for a call of the wrong shape.
    if (options.csv_column_mapping && !options.csv_column_mapping->is_null() &&
        !options.csv_column_mapping->is_object()) {
        throw core::TypeError(fmt::format("run_backtest() argument 'csv_column_mapping' must be a mapping, not {}",
                                          core::kind_name(*options.csv_column_mapping)));
    }
    check_extra(options.extra, "run_backtest",
                {"start", "end", "api_token", "backend_url", "base_url", "csv_path", "csv_column_mapping",
                 "csv_delimiter", "csv_encoding", "progress_callback"});

    // 1-3. Mode, then the file check or the token check.
    const bool csv_mode = options.csv_path && !options.csv_path->empty();
    std::optional<trader_core::backtest::BackendAccess> backend;
    if (csv_mode) {
        if (!std::filesystem::exists(*options.csv_path)) {
            throw core::ValueError("CSV file not found: " + options.csv_path->string());
        }
    } else {
        // The first of base_url and backend_url that holds more than blanks;
        // a blank base_url must not hide a real backend_url.
        std::string url;
        for (const auto* candidate : {&options.base_url, &options.backend_url}) {
            if (*candidate && !text::strip(**candidate).empty()) {
                url = std::string(text::strip(**candidate));
                break;
            }
        }
        if (url.empty()) {
            url = core::text::without_trailing_slashes(config::settings().backend_url);
        }
        const std::string token = auth::require_token(options.api_token, url);
        backend = trader_core::backtest::BackendAccess{url, token};
    }

    // 4-5. The configuration: typed settings, with the extra keyword
    // entries (the one dynamic part) read in their place.
    using trader_core::backtest::BacktestConfig;
    BacktestConfig config = options.settings.value_or(BacktestConfig{});
    config.given = Json::object();
    if (!csv_mode) {
        const BacktestConfig defaults;
        config.csv_path.reset();
        config.csv_column_mapping = defaults.csv_column_mapping;
        config.csv_delimiter = defaults.csv_delimiter;
        config.csv_encoding = defaults.csv_encoding;
    }
    config.position_notional = position_notional_;
    config.mark_given("position_notional");
    const bool cash_given = initial_cash_ && *initial_cash_ != 0.0;
    core::Kwargs extra = options.extra.is_object() ? options.extra : Json::object();
    // The trader's cash replaces an extra entry of that name, in its place.
    if (cash_given && extra.contains("initial_cash")) extra["initial_cash"] = *initial_cash_;
    config.update(extra);
    if (cash_given && !extra.contains("initial_cash")) {
        config.initial_cash = *initial_cash_;
        config.mark_given("initial_cash");
    }
    if (csv_mode) {
        config.csv_path = *options.csv_path;
        config.mark_given("csv_path");
        if (options.csv_column_mapping && options.csv_column_mapping->is_object() &&
            !options.csv_column_mapping->empty()) {
            config.csv_column_mapping = *options.csv_column_mapping;
            config.mark_given("csv_column_mapping");
        }
        config.csv_delimiter = options.csv_delimiter;
        config.mark_given("csv_delimiter");
        config.csv_encoding = options.csv_encoding;
        config.mark_given("csv_encoding");
    }
    config.validate();

    // 6. The engine, kept at once.
    auto engine = std::make_shared<BacktestEngine>(symbols_, strategy_, std::move(config), bot_id_);
    backtest_engine_ = engine;
    if (backend) engine->set_backend(*backend);

    // 7. Wiring.
    if (adapter_) {
        adapter_->set_portfolio_service(engine->portfolio_handle());
        adapter_->set_engine(engine.get());
    }

    // 8. The run; a missing start means no dates at all.
    std::optional<std::string> end;
    if (given(options.start)) end = given(options.end) ? options.end : options.start;
    BacktestResult result = engine->run(options.start, end, options.progress_callback);

    // 9. The end hook, after a run that completed.
    if (strategy_instance_) call_hook([&] { strategy_instance_->on_end(); });
    return result;
}

}  // namespace velmora
