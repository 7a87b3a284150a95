#pragma once
// The console line logger: one call writes one complete line. Lines go to
// standard output unless a sink has been installed in its place (a program
// that shows lines elsewhere, or a test that captures them).
//
//   velmora::utils::log_line("[Pendbox] Queued signal: OGDC BUY @ 95.50 (ID: ...)");
//
// Every call is made under one process-wide mutex, so lines from several
// threads never interleave, and the sink is never called concurrently.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::utils {

/// Receives one line, without its line feed.
using LineSink = std::function<void(std::string_view line)>;

/// Writes `line` and a line feed to the current sink (standard output by
/// default). A failure of the sink is swallowed: logging never fails a caller.
void log_line(std::string_view line);

/// Installs `sink` in place of the current one and returns the previous sink
/// (an empty function stands for standard output). Passing an empty function
/// restores standard output.
LineSink set_line_sink(LineSink sink);

/// Captures every line written while it lives, in order, and restores the
/// previous sink when it goes away. For tests; nest captures last-in first-out.
class LineCapture {
public:
    LineCapture();
    ~LineCapture();
    LineCapture(const LineCapture&) = delete;
    LineCapture& operator=(const LineCapture&) = delete;

    std::vector<std::string> lines() const;
    /// True when some captured line contains `needle`.
    bool contains(std::string_view needle) const;
    void clear();

private:
    struct State;
    std::shared_ptr<State> state_;
    LineSink previous_;
};

}  // namespace velmora::utils

namespace velmora::trader_core::utils {
// The engine code reaches the same logger under its own package name.
using velmora::utils::log_line;
}  // namespace velmora::trader_core::utils
