#pragma once
// Process settings: every environment variable Velmora reads is read here,
// and every module asks this layer for the value, never the environment.
//
// Read once, on first use of settings() (call reload_settings() after changing
// them):
//
//   VELMORA_BACKEND_URL           backend base URL        "http://127.0.0.1:8000"
//   VELMORA_BACKEND_WS_URL        WebSocket base (paper)  derived from the backend URL
//   VELMORA_BACKEND_LIVE_WS_URL   WebSocket base (live)   the paper base
//   VELMORA_TIMEZONE              exchange time zone      "Asia/Karachi"
//   VELMORA_ALIGNMENT_MINUTES     bar interval, minutes   15
//   VELMORA_MARKET_OPEN           session open, HH:MM     "09:30"
//   VELMORA_MARKET_CLOSE          session close, HH:MM    "15:30"
//   VELMORA_ALLOW_INSECURE_BACKEND  "1"/"true"/"yes" allows plain http:// and
//                                   ws:// to hosts other than loopback
//
// An empty variable counts as unset. A value that does not parse (a minute
// count that is not a positive whole number, a time that is not HH:MM, an
// unknown zone) is a core::ValueError naming the variable, raised by
// settings() each time it is called until the variable is fixed and the
// settings reloaded.
//
// Read once, on first use of market_data_ttls() (reload_market_data_ttls()
// forgets them): the lifetimes of the market-data cache, see MarketDataTtls.
//
// Read at each use, by the accessor named beside each:
//
//   VELMORA_LOG_LEVEL         log_level()              initial level of the loggers
//   VELMORA_STORE_BASE        store_base()             folder of the bots' stores
//   VELMORA_STRATEGY_PATH     strategy_path()          strategy plug-in folders
//   VELMORA_TOKEN             token()                  backend API token
//   VELMORA_ALLOW_FAST_CYCLE  allow_fast_cycle()       cycles shorter than a bar
//   VELMORA_ACCOUNT_SALT      account_salt()           salt of account ids
//   VELMORA_KESTRIX_PLUGIN    market_library_plugin()  market-data library plug-in
//   TALLYPORT_BASE_URL        tallyport_base_url()     live market-data service
//   XDG_CACHE_HOME, HOME      cache_home(), home()     where the cache file goes
//   NO_COLOR, TERM            no_color(), term()       whether the engine's console is coloured
//   KESTRIX_API_BASE_URL      trading_api_base_url()   trading API of either account kind
//   KESTRIX_PAPER_API_URL     paper_trading_api_url()  trading API of paper accounts
//   KESTRIX_LIVE_API_URL      live_trading_api_url()   trading API of live accounts
//
// The context (velmora/core/context.hpp) decides where all of this comes from:
// the environment in the process context; the installed record, with no
// environment read at all, when a test or program installs a Settings with
// core::ScopedContext.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::config {

/// Wall-clock opening and closing time of the regular session, exchange time.
struct MarketHours {
    int open_hour = 9;
    int open_minute = 30;
    int close_hour = 15;
    int close_minute = 30;

    /// Minutes from the open to the close (360 for 09:30-15:30).
    int session_minutes() const { return (close_hour * 60 + close_minute) - (open_hour * 60 + open_minute); }
};

/// The public REST API of the live market-data service.
inline constexpr std::string_view kTallyportDefaultBaseUrl = "https://api.tallyport.pk/v1";
/// The setting that names the market-data library plug-in file.
inline constexpr std::string_view kMarketLibraryPluginSetting = "VELMORA_KESTRIX_PLUGIN";

/// Lifetimes of market-data cache entries, in seconds. Each variable that is
/// set (even to the empty text) must hold a whole number, optionally signed
/// and surrounded by blanks; anything else is a core::ValueError naming the
/// variable. Zero and negative lifetimes are kept as they are.
struct MarketDataTtls {
    /// VELMORA_INTRADAY_TTL: intraday records.
    std::int64_t intraday_ttl_seconds = 600;
    /// VELMORA_HISTORICAL_TTL: daily bars.
    std::int64_t historical_ttl_seconds = 21600;
    /// VELMORA_METADATA_TTL: fundamentals, descriptions, metadata, symbol list.
    std::int64_t metadata_ttl_seconds = 86400;
    /// VELMORA_PRICES_TTL: company snapshots, all prices.
    std::int64_t prices_ttl_seconds = 60;
    /// VELMORA_MARKET_WATCH_TTL: indices, live summary, market watch.
    std::int64_t market_watch_ttl_seconds = 30;
};

struct Settings {
    /// Backend base URL, without trailing "/".
    std::string backend_url = "http://127.0.0.1:8000";
    /// Explicit WebSocket bases; empty means "derive from backend_url".
    std::string backend_ws_url;
    std::string backend_live_ws_url;
    std::string timezone = "Asia/Karachi";
    /// The exchange bar interval in minutes.
    int alignment_minutes = 15;
    MarketHours market_hours;
    bool allow_insecure_backend = false;

    // The values below are what an installed record says. In the process
    // context they are not used: each accessor reads its variable when called.

    std::optional<std::string> log_level;
    /// Unset or empty: the folder found beside the library.
    std::optional<std::string> store_base;
    /// Colon-separated folders.
    std::optional<std::string> strategy_path;
    std::optional<std::string> token;
    bool allow_fast_cycle = false;
    std::string account_salt;
    std::optional<std::string> market_library_plugin;
    std::string tallyport_base_url = std::string(kTallyportDefaultBaseUrl);
    std::optional<std::string> cache_home;
    std::optional<std::string> home;
    std::optional<std::string> no_color;
    std::optional<std::string> term;
    std::optional<std::string> trading_api_base_url;
    std::optional<std::string> paper_trading_api_url;
    std::optional<std::string> live_trading_api_url;
    MarketDataTtls market_data;

    /// Base URL of the backend's WebSocket service, without trailing "/":
    /// the explicit base for the mode when set, else backend_url with
    /// http:// turned into ws:// and https:// into wss://.
    std::string resolve_backend_ws_base(bool paper = true) const;
};

/// The settings of the context in force: an installed record, else the
/// process settings, read from the environment on first use.
const Settings& settings();

/// Reads the environment again. Not synchronised with readers on other
/// threads: call it during set-up (or in tests), not while a run is going.
void reload_settings();

/// The market-data lifetimes: read from the environment on the first call
/// and fixed for the process afterwards; a bad value is raised by this call
/// and every later one until the variable is fixed.
MarketDataTtls market_data_ttls();

/// Forgets the market-data lifetimes so that the next call reads the
/// environment again.
void reload_market_data_ttls();

/// VELMORA_LOG_LEVEL as given (a level name: trace, debug, info, warn,
/// error, critical, off).
std::optional<std::string> log_level();
/// VELMORA_STORE_BASE when it is set and not empty.
std::optional<std::string> store_base();
/// VELMORA_STRATEGY_PATH as given.
std::optional<std::string> strategy_path();
/// VELMORA_TOKEN as given.
std::optional<std::string> token();
/// True when VELMORA_ALLOW_FAST_CYCLE is "1", "true" or "yes" (any letter case).
bool allow_fast_cycle();
/// VELMORA_ACCOUNT_SALT, or the empty text.
std::string account_salt();
/// VELMORA_KESTRIX_PLUGIN as given.
std::optional<std::string> market_library_plugin();
/// TALLYPORT_BASE_URL when it is set (even to an odd value), else the default.
std::string tallyport_base_url();
/// XDG_CACHE_HOME as given.
std::optional<std::string> cache_home();
/// HOME as given.
std::optional<std::string> home();
/// NO_COLOR as given.
std::optional<std::string> no_color();
/// TERM as given.
std::optional<std::string> term();
/// KESTRIX_API_BASE_URL as given.
std::optional<std::string> trading_api_base_url();
/// KESTRIX_PAPER_API_URL as given.
std::optional<std::string> paper_trading_api_url();
/// KESTRIX_LIVE_API_URL as given.
std::optional<std::string> live_trading_api_url();

/// True for a loopback host name: "localhost", "::1" or a dotted 127.x.y.z.
bool is_loopback_host(const std::string& host);

/// Checks that `url` is an http(s) URL Velmora may talk to: https to any
/// host; plain http only to a loopback host (127.0.0.0/8, ::1, localhost)
/// unless the settings allow insecure backends. core::ValueError otherwise,
/// naming what was expected and the URL without its user information and
/// with its query values masked ("***"), since either may hold a credential.
/// Returns `url` unchanged.
const std::string& require_safe_backend_url(const std::string& url);

}  // namespace velmora::config
