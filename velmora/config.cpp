#include "velmora/config.hpp"

#include <charconv>
#include <mutex>
#include <optional>
#include <string>

#include "velmora/core/context.hpp"
#include "velmora/core/datetime.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"

namespace velmora::config {
namespace {

std::optional<std::string> env_value(std::string_view name) {
    auto value = core::env::get(name);
    if (!value || core::text::strip(*value).empty()) return std::nullopt;
    return std::string(core::text::strip(*value));
}

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

int parse_int(std::string_view text, std::string_view variable) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1) {
        throw core::ValueError(std::string(variable) + " must be a positive whole number of minutes, not '" +
                               std::string(text) + "'");
    }
    return value;
}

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

bool truthy(std::string_view text) {
    const std::string lowered = core::text::lower(text);
    return lowered == "1" || lowered == "true" || lowered == "yes";
}

Settings load_from_environment() {
    Settings s;
    if (auto v = env_value("VELMORA_BACKEND_URL")) s.backend_url = without_trailing_slashes(*v);
    if (auto v = env_value("VELMORA_BACKEND_WS_URL")) s.backend_ws_url = without_trailing_slashes(*v);
    if (auto v = env_value("VELMORA_BACKEND_LIVE_WS_URL")) s.backend_live_ws_url = without_trailing_slashes(*v);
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
    if (s.market_hours.session_minutes() <= 0) {
        throw core::ValueError("VELMORA_MARKET_CLOSE must come after VELMORA_MARKET_OPEN");
    }
    if (auto v = env_value("VELMORA_ALLOW_INSECURE_BACKEND")) s.allow_insecure_backend = truthy(*v);
    return s;
}

struct State {
    std::mutex mutex;
    bool loaded = false;
    Settings settings;
};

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

}  // namespace

std::string Settings::resolve_backend_ws_base(bool paper) const {
    if (!paper && !backend_live_ws_url.empty()) return backend_live_ws_url;
    if (!backend_ws_url.empty()) return backend_ws_url;
    std::string base = without_trailing_slashes(backend_url);
    if (base.rfind("https://", 0) == 0) return "wss://" + base.substr(8);
    if (base.rfind("http://", 0) == 0) return "ws://" + base.substr(7);
    return base;
}

const Settings& settings() {
    if (const Settings* installed = core::context().settings) return *installed;
    State& s = state();
    std::scoped_lock lock(s.mutex);
    if (!s.loaded) {
        s.settings = load_from_environment();
        s.loaded = true;
    }
    return s.settings;
}

void reload_settings() {
    State& s = state();
    std::scoped_lock lock(s.mutex);
    s.loaded = false;
    s.settings = Settings{};
}

const std::string& require_safe_backend_url(const std::string& url) {
    const std::string lowered = core::text::lower(url);
    if (lowered.rfind("https://", 0) == 0) {
        if (host_of(url).empty()) throw core::ValueError("backend URL has no host: '" + url + "'");
        return url;
    }
    if (lowered.rfind("http://", 0) == 0) {
        const std::string host = host_of(url);
        if (host.empty()) throw core::ValueError("backend URL has no host: '" + url + "'");
        if (is_loopback_host(host) || settings().allow_insecure_backend) return url;
        throw core::ValueError("backend URL must use https:// for a host other than loopback (got '" + url +
                               "'); set VELMORA_ALLOW_INSECURE_BACKEND=1 to allow plain http");
    }
    throw core::ValueError("backend URL must start with http:// or https://, not '" + url + "'");
}

}  // namespace velmora::config
