#pragma once
// One logger per module, named after its module path ("velmora.data.exchdesk").
// Every Velmora logger writes through one shared sink chain: standard error by
// default, plus whatever a test's LogCapture adds. The chain escapes control
// and format characters in each message (core::text::printable) and cuts one
// whose escaped form is longer than core::text::kShownChars bytes
// (core::text::excerpt) before any sink sees it, so a record is always one
// line of bounded length, whatever text it quotes.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace velmora::core::log {

/// The logger of a module, created on first use and shared afterwards.
std::shared_ptr<spdlog::logger> get(std::string_view name);

/// Sets the level of every Velmora logger, present and future. The initial
/// level is "info", or the level name the level source gives (trace, debug,
/// info, warn, error, critical, off).
void set_level(spdlog::level::level_enum level);

/// The configured level name, or no value for "info".
using LevelSource = std::optional<std::string> (*)();

/// Installs where the initial level comes from. The settings layer
/// (velmora/config, which reads VELMORA_LOG_LEVEL) installs it when it is
/// loaded; this layer cannot call it directly, as it sits below it. Installed
/// after loggers exist, it sets their level at once.
void set_level_source(LevelSource source);

/// One captured log line.
struct Record {
    std::string logger;
    spdlog::level::level_enum level;
    std::string message;
};

/// Captures every line logged by Velmora loggers while it lives (lines still
/// go to standard error unless `quiet`). For tests.
class LogCapture {
public:
    explicit LogCapture(bool quiet = true);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const;
    /// True when some captured message contains `needle`.
    bool contains(std::string_view needle) const;
    void clear();

    class Sink;

private:
    std::shared_ptr<Sink> sink_;
    bool quiet_;
};

}  // namespace velmora::core::log
