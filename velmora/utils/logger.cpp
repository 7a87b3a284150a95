/*
 * Sends each log line to an installed sink or, when none is installed, to standard output,
 * serialising every call through one process-wide mutex. The sink and its mutex are function-local
 * statics, so they are built on first use whatever the order of static initialisation. LineCapture
 * swaps in a sink that appends into shared state and puts the previous sink back when it is
 * destroyed.
 */
#include "velmora/utils/logger.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

namespace velmora::utils {
namespace {

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

LineSink& current_sink() {
    static LineSink sink;
    return sink;
}

}  // namespace

void log_line(std::string_view line) {
    std::scoped_lock lock(sink_mutex());
    const LineSink& sink = current_sink();
    if (sink) {
        try {
            // The sink runs while the non-recursive global mutex is held, so a sink must not call
            // log_line or set_line_sink itself.
            sink(line);
        } catch (...) {
            // A broken sink must not turn a log line into a failed operation.
        }
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // The flush makes each line appear at once, even when stdout is fully buffered, for example
    // when piped.
    std::fflush(stdout);
}

LineSink set_line_sink(LineSink sink) {
    std::scoped_lock lock(sink_mutex());
    return std::exchange(current_sink(), std::move(sink));
}

struct LineCapture::State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

LineCapture::LineCapture() : state_(std::make_shared<State>()) {
    // The lambda holds its own shared_ptr to the state, so any copy of this sink still appends
    // into valid memory. The sink it replaces is kept in previous_ for the destructor.
    previous_ = set_line_sink([state = state_](std::string_view line) {
        std::scoped_lock lock(state->mutex);
        state->lines.emplace_back(line);
    });
}

// Reinstates whatever sink was current at construction, so captures only unwind correctly when
// they end in reverse order.
LineCapture::~LineCapture() { set_line_sink(std::move(previous_)); }

std::vector<std::string> LineCapture::lines() const {
    std::scoped_lock lock(state_->mutex);
    return state_->lines;
}

bool LineCapture::contains(std::string_view needle) const {
    std::scoped_lock lock(state_->mutex);
    for (const auto& l : state_->lines)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

void LineCapture::clear() {
    std::scoped_lock lock(state_->mutex);
    state_->lines.clear();
}

}  // namespace velmora::utils
