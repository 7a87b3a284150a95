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
#include "velmora/core/fs.hpp"
#include "velmora/core/text.hpp"
#include "velmora/data/exchdesk.hpp"
#include "velmora/data/websocket_stream_provider.hpp"
#include "velmora/trader_core/backtest/engine.hpp"
#include "velmora/trader_core/execution/marketloop.hpp"

namespace velmora {

namespace text = core::text;
using core::Json;
using trader_core::strategies::BaseStrategy;
using trader_core::strategies::StrategyClass;
using trader_core::strategies::StrategyPtr;
using trader_core::execution::DataService;
using trader_core::execution::EngineConfig;
using trader_core::execution::EngineOptions;
using trader_core::execution::TradingEngine;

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

// What stop() and get_metrics() reach of the latest paper run's engine.
class EngineLink final : public LiveEngineHandle {
public:
    explicit EngineLink(std::shared_ptr<TradingEngine> engine) : engine_(std::move(engine)) {}
    void stop() override { engine_->stop(); }
    const std::vector<Json>& metrics_history() const override { return engine_->metrics_history; }

private:
    std::shared_ptr<TradingEngine> engine_;
};

// A user's strategy places immediate orders on the paper engine through
// this: the engine's order path, its first error text as a ValueError, and
// the fill it recorded.
class PaperOrders final : public StrategyAdapter::Engine {
public:
    explicit PaperOrders(TradingEngine& engine) : engine_(&engine) {}
    std::vector<trader_core::portfolio::Trade> execute_immediate(const std::string& symbol, const std::string& side,
                                                                 double quantity) override {
        if (!(quantity > 0.0)) {
            throw core::ValueError(fmt::format("quantity must be > 0, got {}", core::text::float_repr(quantity)));
        }
        const Json result = engine_->execute_immediate(symbol, side, static_cast<std::int64_t>(quantity));
        if (!result.value("success", false)) {
            throw core::ValueError(result.contains("error") && result["error"].is_string()
                                       ? result["error"].get<std::string>()
                                       : std::string("order was not filled"));
        }
        return engine_->portfolio->trades(1);
    }

private:
    TradingEngine* engine_;
};

// The symbols upper-cased, in their order (duplicates kept); one that is no
// name is a core::ValueError.
std::vector<std::string> checked_symbols(const std::vector<std::string>& symbols) {
    std::vector<std::string> out;
    out.reserve(symbols.size());
    for (const std::string& symbol : symbols) {
        std::string upper = text::upper(symbol);
        text::check_name(text::kSymbol, upper);
        out.push_back(std::move(upper));
    }
    return out;
}

// Runs `step` and keeps the first error it raises in `first`; later steps of
// a shutdown still run.
template <class Step>
void attempt(std::exception_ptr& first, Step&& step) {
    try {
        step();
    } catch (...) {
        if (!first) first = std::current_exception();
    }
}

}  // namespace

Trader::Trader(planfinder::StrategySpec strategy, const std::vector<std::string>& symbols, TraderOptions options) {
    check_extra(options.extra, "Trader",
                {"strategy", "symbols", "cycle_minutes", "initial_cash", "position_notional", "bot_id"});

    // The run's names reach its files, lines, requests and dashboard as they
    // are: one that is no name is refused before anything is loaded.
    symbols_ = checked_symbols(symbols);
    bot_id_ = std::move(options.bot_id);
    text::check_name(text::kBotId, bot_id_);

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
    // Allowed short cycles still need a length: the cycle grid divides by it.
    if (cycle_minutes < 1) throw core::ValueError(fmt::format("cycle_minutes must be at least 1, got {}", cycle_minutes));
}

std::string Trader::compute_user_id(const std::string& token) const {
    const std::string salt = config::account_salt();
    return core::sha1_hex(bot_id_ + ":" + token + ":" + salt).substr(0, 16);
}

// ---- Dashboard -------------------------------------------------------------------

void Trader::set_dashboard_handle(std::shared_ptr<dashboard::DashboardHandle> handle) {
    // A replaced handle is nobody's any more: stop its server so that its
    // thread and its port are released (the new one may want the same port).
    if (dashboard_handle_ && dashboard_handle_ != handle) dashboard_handle_->close();
    dashboard_handle_ = std::move(handle);
}

std::pair<std::shared_ptr<dashboard::DashboardHandle>, bool> Trader::activate_dashboard(
    bool enable, const std::string& host, int port, bool auto_open, const std::string& log_level,
    const std::optional<std::filesystem::path>& log_dir, bool allow_remote) {
    std::shared_ptr<dashboard::DashboardHandle> handle = dashboard_handle_;
    if (enable && !handle) {
        handle = std::make_shared<dashboard::DashboardHandle>(dashboard::DashboardHandleOptions{
            .bot_id = bot_id_, .symbols = symbols_, .host = host, .port = port, .log_level = log_level,
            .log_dir = log_dir, .allow_remote = allow_remote});
        dashboard_handle_ = handle;
    }
    if (!handle) return {nullptr, false};
    if (enable) {
        handle->mark_owned(true);
        handle->start(auto_open);
        return {handle, true};
    }
    // A run that does not ask for the dashboard publishes into one that is
    // there, but neither owns it nor starts it again once it was closed.
    handle->mark_owned(false);
    return {handle, false};
}

// ---- Paper trading -----------------------------------------------------------------

std::shared_ptr<TradingEngine> Trader::make_engine(std::vector<std::string> symbols, StrategyPtr strategy,
                                                   EngineOptions options) {
    return std::make_shared<TradingEngine>(std::move(symbols), std::move(strategy), std::move(options));
}

void Trader::run_paper_trading(PaperRunOptions options) {
    if (core::aio::loop_running()) {
        throw core::RuntimeError(
            "Cannot run paper trading inside an existing event loop.\nCall 'co_await "
            "trader.start_paper_trading(...)' instead.");
    }
    try {
        core::aio::run(start_paper_trading(std::move(options)), {.handle_signals = true});
    } catch (const core::Interrupted&) {
        // Ctrl-C: the run has already been shut down in order.
    }
}

core::aio::Awaitable<void> Trader::start_paper_trading(PaperRunOptions options) {
    check_extra(options.extra, "start_paper_trading", {"data_service"});

    // Token and backend URL.
    const std::optional<std::string> token =
        given(options.api_key) ? options.api_key : options.api_token;
    // The first of base_url and backend_url that holds more than blanks: a
    // blank base_url must not hide a real backend_url (as for backtests).
    std::optional<std::string> backend_url = text::non_blank(options.base_url);
    if (!backend_url) backend_url = text::non_blank(options.backend_url);
    if (!backend_url && given(token)) {
        backend_url = core::text::without_trailing_slashes(config::settings().backend_url);
        if (backend_url->empty()) backend_url.reset();
    }

    // Account. The bot id may come from the account ("paper-bot:<id>") and
    // names folders: it must be one path component before anything uses it.
    const auth::AccountContext account = auth::resolve_account_context(options.account_id, bot_id_, "PAPER");
    const bool account_given = given(options.account_id);
    if (account_given && account.mode == "LIVE") {
        throw core::ValueError(
            "Trader.start_paper_trading() supports paper accounts only. Use KestrixClient(account_id='live-brokerage', "
            "...) for live brokerage reads and orders.");
    }
    const bool account_scoped = account_given && account.is_paper;
    if (account.bot_id) bot_id_ = core::fs::safe_component(*account.bot_id, core::text::kBotId);

    // Token check. An account-scoped run authenticates as the bot: its key
    // is checked by logging the bot in now, so a refused key stops the run
    // before anything starts.
    std::optional<std::string> validated_token;
    if (backend_url) {
        if (account_scoped) {
            if (!given(token)) throw core::ValueError("api_key is required for account-scoped paper trading.");
            if (!given(options.user_id)) throw core::ValueError("user_id is required for account-scoped paper trading.");
            auth::BotAuthSession session(*options.user_id, bot_id_, *token, *backend_url);
            session.login();
            session.close();
            validated_token = token;
        } else {
            validated_token = auth::require_token(token, backend_url);
        }
    }

    // Dashboard. From here on whatever this run starts is released again
    // if start-up fails.
    // Plain locals (no structured binding): they live on in the coroutine
    // frame across the run's suspension.
    std::pair<std::shared_ptr<dashboard::DashboardHandle>, bool> activation =
        activate_dashboard(options.dashboard, options.dashboard_host, options.dashboard_port,
                           options.dashboard_auto_open, options.dashboard_log_level,
                           options.log_dir && !options.log_dir->empty() ? *options.log_dir
                                                                         : std::filesystem::path("logs"),
                           options.dashboard_allow_remote);
    std::shared_ptr<dashboard::DashboardHandle> dashboard_handle = activation.first;
    const bool dashboard_owned = activation.second;
    std::shared_ptr<TradingEngine> engine;
    try {
        const bool local_mode = !backend_url;
        const bool have_token = given(validated_token);

        Json kwargs = Json::object();
        kwargs["cycle_minutes"] = config_.contains("cycle_minutes") ? config_["cycle_minutes"] : Json(15);
        kwargs["position_notional"] =
            config_.contains("position_notional") ? config_["position_notional"]
                                                  : Json(trader_core::backtest::kDefaultPositionNotional);
        kwargs["require_token"] = have_token && backend_url.has_value();
        kwargs["api_token"] = validated_token ? Json(*validated_token) : Json(nullptr);
        kwargs["account_id"] = backend_url && account.account_id ? Json(*account.account_id) : Json(nullptr);
        kwargs["use_jwt_auth"] = account_scoped && backend_url.has_value();
        kwargs["backend_url"] = backend_url ? Json(*backend_url) : Json(nullptr);
        kwargs["warm_start"] = options.warm_start;
        if (given(options.user_id)) {
            kwargs["user_id"] = *options.user_id;
        } else if (have_token) {
            kwargs["user_id"] = compute_user_id(*validated_token);
        } else {
            kwargs["user_id"] = "local-user";
        }
        kwargs["local_mode"] = local_mode;
        kwargs["revaluation_interval"] = options.revaluation_interval;
        if (options.extra.is_object()) {
            for (auto it = options.extra.begin(); it != options.extra.end(); ++it) kwargs[it.key()] = it.value();
        }
        if (options.log_dir) kwargs["log_dir"] = options.log_dir->string();
        if (initial_cash_ && *initial_cash_ != 0.0) kwargs["initial_cash"] = *initial_cash_;
        auto engine_config = std::make_shared<EngineConfig>(EngineConfig::from_kwargs(kwargs));
        // An extra keyword may set the cycle length: refuse a length of no
        // minutes before a stream provider is built with it.
        engine_config->check_cycle_minutes();

        // Data service by mode.
        DataService service = options.data_service;
        const bool service_given = std::visit(
            [](const auto& value) {
                if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::monostate>) {
                    return false;
                } else {
                    return value != nullptr;
                }
            },
            service);
        const auto build_provider = [&] {
            return std::make_shared<data::WebSocketStreamProvider>(data::StreamProviderOptions{
                .symbols = symbols_,
                .bar_minutes = engine_config->cycle_minutes,
                .mode = options.mode,
                .tickwire = {.token = validated_token}});
        };
        if (options.mode == data::TradingMode::LIVE) {
            if (!service_given) {
                service = build_provider();
            } else if (!std::holds_alternative<std::shared_ptr<data::WebSocketStreamProvider>>(service)) {
                throw core::ValueError(
                    "LIVE mode requires WebSocketStreamProvider, but got Exchdesk. Ensure data_service is a "
                    "WebSocketStreamProvider instance.");
            }
        } else if (options.mode == data::TradingMode::WARM_START && !service_given) {
            service = build_provider();
        } else if (!service_given) {
            service = std::monostate{};
        }

        std::function<void(const Json&)> push;
        if (dashboard_handle) {
            push = [handle = dashboard_handle](const Json& payload) { handle->publish(payload); };
        }
        // The previous run's engine has ended, but it still holds the bot's
        // portfolio store, which takes one writer at a time: the new engine
        // replaces it now.
        if (adapter_) {
            adapter_->set_engine(nullptr);
            adapter_->set_portfolio_service(nullptr);
        }
        paper_orders_.reset();
        paper_portfolio_view_.reset();
        engine_.reset();
        paper_engine_.reset();
        engine = make_engine(symbols_, strategy_,
                             EngineOptions{.data_service = std::move(service),
                                           .config = engine_config,
                                           .bot_id = bot_id_,
                                           .in_process_push = std::move(push),
                                           .trading_mode = options.mode});
        paper_engine_ = engine;
        engine_ = std::make_shared<EngineLink>(engine);

        if (adapter_ && engine->portfolio) {
            paper_portfolio_view_ = std::make_shared<trader_core::backtest::PortfolioHandle>(*engine->portfolio);
            paper_orders_ = std::make_shared<PaperOrders>(*engine);
            adapter_->set_portfolio_service(paper_portfolio_view_.get());
            adapter_->set_engine(paper_orders_.get());
        }
    } catch (...) {
        if (dashboard_handle && dashboard_owned) {
            try {
                dashboard_handle->close();
            } catch (...) {
            }
        }
        throw;
    }

    // The run. A cancellation (Ctrl-C, the caller's cancel) ends it
    // normally; any other error is held for the shutdown.
    std::exception_ptr run_error;
    try {
        core::aio::Awaitable<void> run = engine->run_forever(options.max_cycles);
        co_await std::move(run);
    } catch (...) {
        std::exception_ptr e = std::current_exception();
        if (!core::aio::is_cancellation(e)) run_error = e;
    }

    // Shutdown, in order; each step runs whatever the one before did, and
    // the first error (the run's before the shutdown's) is raised at the end.
    std::exception_ptr shutdown_error;
    if (paper_engine_) attempt(shutdown_error, [&] { paper_engine_->stop(); });
    if (strategy_instance_) call_hook([&] { strategy_instance_->on_end(); });
    if (dashboard_handle && dashboard_owned) attempt(shutdown_error, [&] { dashboard_handle->close(); });
    if (run_error) std::rethrow_exception(run_error);
    if (shutdown_error) std::rethrow_exception(shutdown_error);
}

// ---- Live handle -------------------------------------------------------------------

LiveTraderHandle::LiveTraderHandle(ConnectOptions options, TraderFactory make_trader)
    : make_trader_(std::move(make_trader)) {
    for (const auto& [name, value] : {std::pair<std::string_view, const std::string*>{"user_id", &options.user_id},
                                      {"bot_id", &options.bot_id},
                                      {"bot_api_key", &options.bot_api_key}}) {
        if (value->empty()) throw core::TypeError(fmt::format("connect() missing required argument: '{}'", name));
    }
    user_id_ = std::move(options.user_id);
    bot_id_ = std::move(options.bot_id);
    text::check_name(text::kUserId, user_id_);
    text::check_name(text::kBotId, bot_id_);
    bot_api_key_ = std::move(options.bot_api_key);
    symbols_ = checked_symbols(options.symbols);
    backend_url_ = std::move(options.backend_url);
    cycle_minutes_ = options.cycle_minutes;
    initial_cash_ = options.initial_cash;
    position_notional_ = options.position_notional;
}

void LiveTraderHandle::run_live(planfinder::StrategySpec strategy, core::Kwargs extra) const {
    check_extra(extra, "run_live",
                {"strategy", "symbols", "cycle_minutes", "initial_cash", "position_notional", "bot_id", "api_token",
                 "api_key", "backend_url", "base_url", "warm_start", "mode", "revaluation_interval"});

    // Further settings reach the run: its own arguments by name, engine
    // settings through its extra bag. Anything else would be silently
    // dropped, so it is refused.
    PaperRunOptions run;
    if (extra.is_object()) {
        const auto& engine_fields = EngineConfig::field_names();
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            const std::string& name = it.key();
            if (name == "max_cycles") {
                run.max_cycles = core::kw_opt_int(extra, name);
            } else if (name == "log_dir") {
                if (auto dir = core::kw_opt_string(extra, name)) run.log_dir = std::filesystem::path(*dir);
            } else if (name == "user_id") {
                run.user_id = core::kw_opt_string(extra, name);
            } else if (name == "account_id") {
                run.account_id = core::kw_opt_string(extra, name);
            } else if (name == "dashboard") {
                run.dashboard = core::kw_bool(extra, name, false);
            } else if (name == "dashboard_host") {
                run.dashboard_host = core::kw_string(extra, name, run.dashboard_host);
            } else if (name == "dashboard_port") {
                run.dashboard_port = static_cast<int>(core::kw_int(extra, name, run.dashboard_port));
            } else if (name == "dashboard_auto_open") {
                run.dashboard_auto_open = core::kw_bool(extra, name, true);
            } else if (name == "dashboard_log_level") {
                run.dashboard_log_level = core::kw_string(extra, name, run.dashboard_log_level);
            } else if (name == "dashboard_allow_remote") {
                run.dashboard_allow_remote = core::kw_bool(extra, name, false);
            } else if (std::find(engine_fields.begin(), engine_fields.end(), name) != engine_fields.end()) {
                run.extra[name] = it.value();
            } else {
                throw core::TypeError(fmt::format("run_live() got an unexpected keyword argument '{}'", name));
            }
        }
    }

    std::unique_ptr<Trader> trader =
        make_trader_(std::move(strategy), symbols_,
                     TraderOptions{.cycle_minutes = cycle_minutes_,
                                   .initial_cash = initial_cash_,
                                   .position_notional = position_notional_,
                                   .bot_id = bot_id_,
                                   .extra = extra.is_object() ? extra : Json::object()});

    run.api_token = bot_api_key_;
    run.backend_url = given(backend_url_) ? *backend_url_ : config::settings().backend_url;
    run.warm_start = true;
    run.mode = data::TradingMode::LIVE;
    run.revaluation_interval = 30;
    trader->run_paper_trading(std::move(run));
}

// ---- Engine reach --------------------------------------------------------------------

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
