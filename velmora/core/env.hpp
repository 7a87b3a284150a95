#pragma once
// Environment access. Reads go through here so tests can set and restore
// variables with a scoped guard.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::core::env {

/// The value of an environment variable, or no value when it is unset.
std::optional<std::string> get(std::string_view name);

/// True when a yes/no setting says yes: "1", "true" or "yes" in any letter
/// case. Anything else, blanks around a word included, is no.
bool is_true(std::string_view value);

/// Sets (or, with no value, unsets) an environment variable for the process.
void set(std::string_view name, const std::optional<std::string>& value);

/// Sets or unsets one variable for the guard's lifetime and restores the
/// earlier state (value or absence) when it ends. For tests.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace velmora::core::env
