// Settings come from the context: the environment in the process context, an
// installed record (and no environment at all) under a ScopedContext.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "velmora/config.hpp"
#include "velmora/core/context.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/log.hpp"

namespace {

namespace config = velmora::config;
namespace core = velmora::core;
using core::env::ScopedEnv;

// One variable read at each use: what its accessor gives for a value.
struct AtUseCase {
    const char* variable;
    std::optional<std::string> value;
    std::function<std::string()> read;  // the accessor's result, printed
    std::string expected;
};

std::string shown(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "none"; }

std::vector<AtUseCase> at_use_cases() {
    const auto store = [] { return shown(config::store_base()); };
    const auto fast = [] { return std::string(config::allow_fast_cycle() ? "yes" : "no"); };
    const auto salt = [] { return config::account_salt(); };
    const auto tallyport = [] { return config::tallyport_base_url(); };
    return {
        {"VELMORA_STORE_BASE", "/srv/velmora", store, "'/srv/velmora'"},
        {"VELMORA_STORE_BASE", "", store, "none"},
        {"VELMORA_STORE_BASE", std::nullopt, store, "none"},
        {"VELMORA_STRATEGY_PATH", "/a::/b", [] { return shown(config::strategy_path()); }, "'/a::/b'"},
        {"VELMORA_TOKEN", " tok ", [] { return shown(config::token()); }, "' tok '"},
        {"VELMORA_ALLOW_FAST_CYCLE", "YES", fast, "yes"},
        {"VELMORA_ALLOW_FAST_CYCLE", "True", fast, "yes"},
        {"VELMORA_ALLOW_FAST_CYCLE", "1", fast, "yes"},
        {"VELMORA_ALLOW_FAST_CYCLE", " yes", fast, "no"},
        {"VELMORA_ALLOW_FAST_CYCLE", "on", fast, "no"},
        {"VELMORA_ALLOW_FAST_CYCLE", std::nullopt, fast, "no"},
        {"VELMORA_ACCOUNT_SALT", "pepper", salt, "pepper"},
        {"VELMORA_ACCOUNT_SALT", std::nullopt, salt, ""},
        {"VELMORA_KESTRIX_PLUGIN", "", [] { return shown(config::market_library_plugin()); }, "''"},
        {"VELMORA_LOG_LEVEL", "debug", [] { return shown(config::log_level()); }, "'debug'"},
        {"TALLYPORT_BASE_URL", "http://127.0.0.1:9/", tallyport, "http://127.0.0.1:9/"},
        {"TALLYPORT_BASE_URL", std::nullopt, tallyport, std::string(config::kTallyportDefaultBaseUrl)},
        {"XDG_CACHE_HOME", "/cache", [] { return shown(config::cache_home()); }, "'/cache'"},
        {"HOME", "/home/u", [] { return shown(config::home()); }, "'/home/u'"},
        {"NO_COLOR", "", [] { return shown(config::no_color()); }, "''"},
        {"TERM", "dumb", [] { return shown(config::term()); }, "'dumb'"},
        {"KESTRIX_API_BASE_URL", " https://x/ ", [] { return shown(config::trading_api_base_url()); }, "' https://x/ '"},
        {"KESTRIX_PAPER_API_URL", "https://p", [] { return shown(config::paper_trading_api_url()); }, "'https://p'"},
        {"KESTRIX_LIVE_API_URL", std::nullopt, [] { return shown(config::live_trading_api_url()); }, "none"},
    };
}

TEST(Config, ProcessContextReadsEachVariableAtEachUse) {
    for (const auto& c : at_use_cases()) {
        ScopedEnv env(c.variable, c.value);
        EXPECT_EQ(c.read(), c.expected) << c.variable << "=" << shown(c.value);
    }
}

TEST(Config, AnInstalledRecordReplacesTheEnvironment) {
    // The environment says otherwise everywhere; none of it may show.
    const std::vector<std::pair<const char*, const char*>> odd = {
        {"VELMORA_BACKEND_URL", "https://env.invalid"}, {"VELMORA_ALIGNMENT_MINUTES", "not a number"},
        {"VELMORA_STORE_BASE", "/env"}, {"VELMORA_TOKEN", "env-token"}, {"VELMORA_ALLOW_FAST_CYCLE", "1"},
        {"VELMORA_ACCOUNT_SALT", "env-salt"}, {"VELMORA_PRICES_TTL", "bad"}, {"TALLYPORT_BASE_URL", "http://env"},
        {"NO_COLOR", "1"}, {"KESTRIX_API_BASE_URL", "https://env"},
    };
    std::vector<std::unique_ptr<ScopedEnv>> guards;
    for (const auto& [name, value] : odd) guards.push_back(std::make_unique<ScopedEnv>(name, value));

    config::Settings record;
    record.backend_url = "https://record.invalid";
    record.alignment_minutes = 5;
    record.token = "record-token";
    record.account_salt = "record-salt";
    record.market_data.prices_ttl_seconds = 7;
    {
        core::ScopedContext ctx({.settings = &record});
        EXPECT_EQ(&config::settings(), &record);
        EXPECT_EQ(config::settings().alignment_minutes, 5);
        EXPECT_EQ(config::store_base(), std::nullopt);
        EXPECT_EQ(config::token(), "record-token");
        EXPECT_FALSE(config::allow_fast_cycle());
        EXPECT_EQ(config::account_salt(), "record-salt");
        EXPECT_EQ(config::market_data_ttls().prices_ttl_seconds, 7);
        EXPECT_EQ(config::tallyport_base_url(), config::kTallyportDefaultBaseUrl);
        EXPECT_EQ(config::no_color(), std::nullopt);
        EXPECT_EQ(config::trading_api_base_url(), std::nullopt);
        // Backend URL checks follow the record too.
        EXPECT_THROW(config::require_safe_backend_url("http://backend.invalid"), core::ValueError);
        record.allow_insecure_backend = true;
        EXPECT_NO_THROW(config::require_safe_backend_url("http://backend.invalid"));
    }
    // Back in the process context, the environment's bad values show again.
    config::reload_settings();
    config::reload_market_data_ttls();
    EXPECT_THROW(config::settings(), core::ValueError);
    EXPECT_THROW(config::market_data_ttls(), core::ValueError);
    EXPECT_EQ(config::token(), "env-token");
    guards.clear();
    config::reload_settings();
    config::reload_market_data_ttls();
}

TEST(Config, LoggersTakeTheirLevelFromTheSettings) {
    auto logger = core::log::get("velmora.test.config");
    {
        ScopedEnv level("VELMORA_LOG_LEVEL", "debug");
        // This library installed the source when it was loaded; installing it
        // again after loggers exist applies the level at once.
        core::log::set_level_source(&config::log_level);
        EXPECT_EQ(logger->level(), spdlog::level::debug);
    }
    core::log::set_level(spdlog::level::info);
    EXPECT_EQ(core::log::get("velmora.test.config.other")->level(), spdlog::level::info);
}

// Private and other addresses outside loopback, checked through the pure
// rules alone: no client is made, so nothing can be sent to them.
TEST(Config, OnlyLoopbackAddressesPassTheLoopbackRules) {
    config::Settings record;  // insecure backends not allowed
    core::ScopedContext context({.settings = &record});
    for (const char* host : {"127.0.0.1", "127.255.255.254", "localhost", "::1"}) {
        EXPECT_TRUE(config::is_loopback_host(host)) << host;
        EXPECT_NO_THROW(config::require_safe_backend_url(std::string("http://") +
                                                         (std::string(host) == "::1" ? "[::1]" : host) + ":8000/x"))
            << host;
    }
    for (const char* host : {"10.0.0.1", "10.255.255.1", "192.168.1.20", "172.16.0.1", "0.0.0.0", "128.0.0.1",
                             "127.1", "127.0.0.1.evil.invalid"}) {
        EXPECT_FALSE(config::is_loopback_host(host)) << host;
        EXPECT_THROW(config::require_safe_backend_url(std::string("http://") + host + ":8000/x"), core::ValueError)
            << host;
    }
}

TEST(Config, RefusedBackendUrlsAreNamedWithoutTheirCredentials) {
    config::Settings record;  // insecure backends not allowed
    core::ScopedContext context({.settings = &record});
    struct Case {
        std::string url;
        std::string shown;  // the URL as the message names it
    };
    const Case cases[] = {
        {"http://backend.invalid/api", "'http://backend.invalid/api'"},
        {"http://bot:pa55@backend.invalid:8000/x", "'http://backend.invalid:8000/x'"},
        {"http://feed.invalid/ws/market?symbols=OGDC&token=t0k#top", "'http://feed.invalid/ws/market?symbols=***&token=***'"},
        {"http://feed.invalid?flag&key=k3y", "'http://feed.invalid?flag&key=***'"},
        {"ftp://u:pa55@host/file?token=t0k", "'ftp://host/file?token=***'"},
        {"https://u:pa55@/x", "'https:///x'"},
    };
    for (const Case& c : cases) {
        try {
            config::require_safe_backend_url(c.url);
            ADD_FAILURE() << c.url << " was accepted";
        } catch (const core::ValueError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.shown), std::string::npos) << what;
            for (const char* secret : {"pa55", "t0k", "k3y", "OGDC"})
                EXPECT_EQ(what.find(secret), std::string::npos) << what;
        }
    }
}

}  // namespace
