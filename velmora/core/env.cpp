/*
 * Reads and changes process environment variables under one shared mutex, copying each name into a
 * std::string first because getenv, setenv and unsetenv need a null-terminated key.
 */
#include "velmora/core/env.hpp"

#include <cstdlib>
#include <mutex>

#include "velmora/core/text.hpp"

namespace velmora::core::env {
namespace {
// getenv/setenv are not safe against each other; every access from Velmora
// goes through this lock.
std::mutex& env_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

std::optional<std::string> get(std::string_view name) {
    const std::string key(name);
    std::scoped_lock lock(env_mutex());
    const char* v = std::getenv(key.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

bool is_true(std::string_view value) {
    const std::string lowered = text::lower(value);
    return lowered == "1" || lowered == "true" || lowered == "yes";
}

void set(std::string_view name, const std::optional<std::string>& value) {
    const std::string key(name);
    std::scoped_lock lock(env_mutex());
    if (value) ::setenv(key.c_str(), value->c_str(), 1);
    else ::unsetenv(key.c_str());
}

// previous_ is read before set changes the variable, so the destructor can put back either the old
// value or its absence through unsetenv.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(get(name_)) {
    set(name_, value);
}

ScopedEnv::~ScopedEnv() { set(name_, previous_); }

}  // namespace velmora::core::env
