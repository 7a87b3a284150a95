/*
 * Builds the process settings from environment variables and serves them, unless the current core
 * context has installed its own Settings record. In that case the installed record answers every
 * accessor and the environment is not read. The general settings and the market-data lifetimes are
 * loaded lazily into one mutex-guarded State and stay cached until their reload function clears
 * them. A parse failure caches nothing, so the next call parses again. The remaining values are
 * read at each call through read_at_use, and require_safe_backend_url checks backend URLs, masking
 * them in its messages.
 */
#include "velmora/config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "velmora/core/context.hpp"
#include "velmora/core/datetime.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/text.hpp"

namespace velmora::config {
namespace {

// A variable that is unset or only blanks counts as absent; otherwise the trimmed text is
// returned.
std::optional<std::string> env_value(std::string_view name) {
    auto value = core::env::get(name);
    if (!value || core::text::strip(*value).empty()) return std::nullopt;
    return std::string(core::text::strip(*value));
}

// from_chars must consume the whole text and give at least 1. "15" passes, while "15m", "0", "+5"
// and an out-of-range number all fail.
int parse_int(std::string_view text, std::string_view variable) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1) {
        throw core::ValueError(std::string(variable) + " must be a positive whole number of minutes, not '" +
                               std::string(text) + "'");
    }
    return value;
}

// The hour takes one or two digits and the minute exactly two, so "9:30" gives 9 and 30, while
// "09:5" and "24:00" fail. The outputs are written only after every check passes. A leading '-'
// parses, but the range check then rejects it.
void parse_hhmm(std::string_view text, std::string_view variable, int& hour, int& minute) {
    const auto fail = [&] {
        throw core::ValueError(std::string(variable) + " must be a time written HH:MM, not '" + std::string(text) +
                               "'");
    };
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) fail();
    const std::string_view h = text.substr(0, colon);
    const std::string_view m = text.substr(colon + 1);
    int hv = -1;
    int mv = -1;
    if (h.empty() || h.size() > 2 || m.size() != 2) fail();
    if (std::from_chars(h.data(), h.data() + h.size(), hv).ptr != h.data() + h.size()) fail();
    if (std::from_chars(m.data(), m.data() + m.size(), mv).ptr != m.data() + m.size()) fail();
    if (hv < 0 || hv > 23 || mv < 0 || mv > 59) fail();
    hour = hv;
    minute = mv;
}

// A whole number of seconds, optionally signed and surrounded by blanks.
std::int64_t parse_whole_seconds(std::string_view variable, const std::string& value) {
    // " -30 " is trimmed to "-30", the sign is taken once, and "30" is parsed, giving -30. "+-5",
    // "1.5" and the empty text fail the digit check. The magnitude is capped at the largest int64,
    // so negating it cannot overflow.
    std::string_view digits = core::text::strip(value);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t magnitude = 0;
    bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (ok) {
        const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        ok = result.ec == std::errc() && magnitude <= kMax;
    }
    if (!ok)
        throw core::ValueError(fmt::format("{} must be a whole number of seconds, got {}", variable,
                                           core::text::quoted(value)));
    const auto signed_value = static_cast<std::int64_t>(magnitude);
    return negative ? -signed_value : signed_value;
}

MarketDataTtls load_market_data_ttls() {
    MarketDataTtls s;
    const std::array<std::tuple<std::string_view, const char*, std::int64_t*>, 5> table = {{
        {"VELMORA_INTRADAY_TTL", "600", &s.intraday_ttl_seconds},
        {"VELMORA_HISTORICAL_TTL", "21600", &s.historical_ttl_seconds},
        {"VELMORA_METADATA_TTL", "86400", &s.metadata_ttl_seconds},
        {"VELMORA_PRICES_TTL", "60", &s.prices_ttl_seconds},
        {"VELMORA_MARKET_WATCH_TTL", "30", &s.market_watch_ttl_seconds},
    }};
    // Values are read raw, not through env_value. A variable set to blanks is therefore parsed and
    // fails, while an unset one falls back to the default text, which goes through the same
    // parser.
    for (const auto& [variable, fallback, target] : table)
        *target = parse_whole_seconds(variable, core::env::get(variable).value_or(fallback));
    return s;
}

Settings load_from_environment() {
    Settings s;
    if (auto v = env_value("VELMORA_BACKEND_URL")) s.backend_url = core::text::without_trailing_slashes(*v);
    if (auto v = env_value("VELMORA_BACKEND_WS_URL")) s.backend_ws_url = core::text::without_trailing_slashes(*v);
    if (auto v = env_value("VELMORA_BACKEND_LIVE_WS_URL")) s.backend_live_ws_url = core::text::without_trailing_slashes(*v);
    if (auto v = env_value("VELMORA_TIMEZONE")) {
        try {
            (void)core::DateTime().to_zone(*v);
        } catch (const core::ValueError&) {
            throw core::ValueError("VELMORA_TIMEZONE names an unknown time zone: '" + *v + "'");
        }
        s.timezone = *v;
    }
    if (auto v = env_value("VELMORA_ALIGNMENT_MINUTES")) s.alignment_minutes = parse_int(*v, "VELMORA_ALIGNMENT_MINUTES");
    if (auto v = env_value("VELMORA_MARKET_OPEN")) {
        parse_hhmm(*v, "VELMORA_MARKET_OPEN", s.market_hours.open_hour, s.market_hours.open_minute);
    }
    if (auto v = env_value("VELMORA_MARKET_CLOSE")) {
        parse_hhmm(*v, "VELMORA_MARKET_CLOSE", s.market_hours.close_hour, s.market_hours.close_minute);
    }
    // This runs after both times are known, defaults included. Setting only the open to "16:00"
    // against the default close of 15:30 gives -30 minutes and fails, and so does an equal open
    // and close.
    if (s.market_hours.session_minutes() <= 0) {
        throw core::ValueError("VELMORA_MARKET_CLOSE must come after VELMORA_MARKET_OPEN");
    }
    if (auto v = env_value("VELMORA_ALLOW_INSECURE_BACKEND")) s.allow_insecure_backend = core::env::is_true(*v);
    return s;
}

// One mutex guards both cached records. `loaded` is separate from `settings` because a default
// Settings is a valid value and cannot itself mark a record as missing.
struct State {
    std::mutex mutex;
    bool loaded = false;
    Settings settings;
    std::optional<MarketDataTtls> market_data;
};

// A function-local static is built on first use, so it exists before any caller, including code
// running during static initialisation.
State& state() {
    static State s;
    return s;
}

std::string host_of(std::string_view url) {
    std::size_t begin = url.find("://");
    begin = begin == std::string_view::npos ? 0 : begin + 3;
    std::string_view rest = url.substr(begin);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        return core::text::lower(rest.substr(1, close == std::string_view::npos ? rest.size() - 1 : close - 1));
    }
    return core::text::lower(rest.substr(0, rest.find(':')));
}

// `url` as an error message may show it: a URL can carry a credential in its
// user information or its query (a WebSocket token), so the first is dropped
// and every query value becomes "***".
std::string shown_url(std::string_view url) {
    std::string out;
    std::size_t pos = 0;
    if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
        const std::size_t begin = scheme_end + 3;
        const std::size_t end = std::min(url.find_first_of("/?#", begin), url.size());
        std::string_view authority = url.substr(begin, end - begin);
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        out.append(url.substr(0, begin)).append(authority);
        pos = end;
    }
    const std::size_t query = url.find('?', pos);
    out.append(url.substr(pos, query == std::string_view::npos ? std::string_view::npos : query - pos));
    if (query == std::string_view::npos) return out;
    const std::size_t fragment = std::min(url.find('#', query), url.size());
    std::string_view params = url.substr(query + 1, fragment - query - 1);
    char sep = '?';
    while (true) {
        const std::string_view item = params.substr(0, params.find('&'));
        out += sep;
        out.append(item.substr(0, item.find('=')));
        if (item.find('=') != std::string_view::npos) out += "=***";
        sep = '&';
        // The last item spans what remains of params, which ends the loop. A query that is empty
        // still yields a lone "?".
        if (item.size() == params.size()) break;
        params.remove_prefix(item.size() + 1);
    }
    return out;
}

}  // namespace

bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8 written as a dotted quad.
    if (host.rfind("127.", 0) != 0) return false;
    int dots = 0;
    for (const char c : host) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots == 3;
}

std::string Settings::resolve_backend_ws_base(bool paper) const {
    if (!paper && !backend_live_ws_url.empty()) return backend_live_ws_url;
    if (!backend_ws_url.empty()) return backend_ws_url;
    std::string base = core::text::without_trailing_slashes(backend_url);
    if (base.rfind("https://", 0) == 0) return "wss://" + base.substr(8);
    if (base.rfind("http://", 0) == 0) return "ws://" + base.substr(7);
    return base;
}

const Settings& settings() {
    // An installed record is returned without taking the lock.
    if (const Settings* installed = core::context().settings) return *installed;
    State& s = state();
    std::scoped_lock lock(s.mutex);
    if (!s.loaded) {
        // If loading throws, `loaded` stays false and the next call parses the environment again.
        s.settings = load_from_environment();
        s.loaded = true;
    }
    return s.settings;
}

void reload_settings() {
    State& s = state();
    std::scoped_lock lock(s.mutex);
    // Resetting to defaults and clearing the flag makes the next settings() call read the
    // environment afresh.
    s.loaded = false;
    s.settings = Settings{};
}

MarketDataTtls market_data_ttls() {
    // Returns a copy: the installed record's lifetimes, or the cached ones.
    if (const Settings* installed = core::context().settings) return installed->market_data;
    State& s = state();
    std::scoped_lock lock(s.mutex);
    if (!s.market_data) s.market_data = load_market_data_ttls();
    return *s.market_data;
}

void reload_market_data_ttls() {
    State& s = state();
    std::scoped_lock lock(s.mutex);
    s.market_data.reset();
}

namespace {

// The installed record's value, or the variable read now.
template <class T, class Read>
T read_at_use(T Settings::*field, Read&& read) {
    // `field` is a pointer to a Settings member, so one template serves every accessor. The read
    // lambda runs only when no record is installed.
    if (const Settings* installed = core::context().settings) return installed->*field;
    return read();
}

}  // namespace

std::optional<std::string> log_level() {
    return read_at_use(&Settings::log_level, [] { return core::env::get("VELMORA_LOG_LEVEL"); });
}

std::optional<std::string> store_base() {
    auto value = read_at_use(&Settings::store_base, [] { return core::env::get("VELMORA_STORE_BASE"); });
    // The empty text counts as unset for both the installed record and the environment.
    if (value && value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> strategy_path() {
    return read_at_use(&Settings::strategy_path, [] { return core::env::get("VELMORA_STRATEGY_PATH"); });
}

std::optional<std::string> token() {
    return read_at_use(&Settings::token, [] { return core::env::get("VELMORA_TOKEN"); });
}

bool allow_fast_cycle() {
    // An unset variable reads as "0", which is not true.
    return read_at_use(&Settings::allow_fast_cycle,
                       [] { return core::env::is_true(core::env::get("VELMORA_ALLOW_FAST_CYCLE").value_or("0")); });
}

std::string account_salt() {
    return read_at_use(&Settings::account_salt, [] { return core::env::get("VELMORA_ACCOUNT_SALT").value_or(""); });
}

std::optional<std::string> market_library_plugin() {
    return read_at_use(&Settings::market_library_plugin, [] { return core::env::get(kMarketLibraryPluginSetting); });
}

std::string tallyport_base_url() {
    // An unset variable gives the default base URL; a set value, even an empty one, is returned as
    // it is.
    return read_at_use(&Settings::tallyport_base_url, [] {
        return core::env::get("TALLYPORT_BASE_URL").value_or(std::string(kTallyportDefaultBaseUrl));
    });
}

std::optional<std::string> cache_home() {
    return read_at_use(&Settings::cache_home, [] { return core::env::get("XDG_CACHE_HOME"); });
}

std::optional<std::string> home() {
    return read_at_use(&Settings::home, [] { return core::env::get("HOME"); });
}

std::optional<std::string> no_color() {
    return read_at_use(&Settings::no_color, [] { return core::env::get("NO_COLOR"); });
}

std::optional<std::string> term() {
    return read_at_use(&Settings::term, [] { return core::env::get("TERM"); });
}

std::optional<std::string> trading_api_base_url() {
    return read_at_use(&Settings::trading_api_base_url, [] { return core::env::get("KESTRIX_API_BASE_URL"); });
}

std::optional<std::string> paper_trading_api_url() {
    return read_at_use(&Settings::paper_trading_api_url, [] { return core::env::get("KESTRIX_PAPER_API_URL"); });
}

std::optional<std::string> live_trading_api_url() {
    return read_at_use(&Settings::live_trading_api_url, [] { return core::env::get("KESTRIX_LIVE_API_URL"); });
}

namespace {

// The loggers of velmora/core take their first level from here: core sits
// below this layer, so it offers a slot and this library fills it when it is
// loaded.
const bool g_log_level_source_installed = [] {
    // The accessor itself is handed over, not a value, so what core gets depends on the context in
    // force whenever it calls it. The initializer runs when this library is loaded.
    core::log::set_level_source(&log_level);
    return true;
}();

}  // namespace

// The scheme is compared case-insensitively. A reference to the argument is returned, so it lives
// only as long as the caller's string.
const std::string& require_safe_backend_url(const std::string& url) {
    const std::string lowered = core::text::lower(url);
    if (lowered.rfind("https://", 0) == 0) {
        if (host_of(url).empty()) throw core::ValueError("backend URL has no host: '" + shown_url(url) + "'");
        return url;
    }
    if (lowered.rfind("http://", 0) == 0) {
        const std::string host = host_of(url);
        if (host.empty()) throw core::ValueError("backend URL has no host: '" + shown_url(url) + "'");
        // For a non-loopback host, plain http is allowed only by the setting. Reading that setting
        // can raise a settings parse error of its own.
        if (is_loopback_host(host) || settings().allow_insecure_backend) return url;
        throw core::ValueError("backend URL must use https:// for a host other than loopback (got '" + shown_url(url) +
                               "'); set VELMORA_ALLOW_INSECURE_BACKEND=1 to allow plain http");
    }
    throw core::ValueError("backend URL must start with http:// or https://, not '" + shown_url(url) + "'");
}

}  // namespace velmora::config
