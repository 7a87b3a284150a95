#pragma once
// Process settings: where the trading backend lives, the exchange time zone,
// the bar alignment and the market hours.
//
// Values come from environment variables, read once on first use of
// settings() (call reload_settings() after changing them):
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

    /// Base URL of the backend's WebSocket service, without trailing "/":
    /// the explicit base for the mode when set, else backend_url with
    /// http:// turned into ws:// and https:// into wss://.
    std::string resolve_backend_ws_base(bool paper = true) const;
};

/// The process settings, read from the environment on first use.
const Settings& settings();

/// Reads the environment again. Not synchronised with readers on other
/// threads: call it during set-up (or in tests), not while a run is going.
void reload_settings();

/// Checks that `url` is an http(s) URL Velmora may talk to: https to any
/// host; plain http only to a loopback host (127.0.0.0/8, ::1, localhost)
/// unless the settings allow insecure backends. core::ValueError otherwise,
/// naming what was expected. Returns `url` unchanged.
const std::string& require_safe_backend_url(const std::string& url);

}  // namespace velmora::config
