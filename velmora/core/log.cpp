#include "velmora/core/log.hpp"

#include <algorithm>
#include <atomic>
#include <map>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "velmora/core/text.hpp"

namespace velmora::core::log {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Record> snapshot() {
        std::scoped_lock lock(mutex_);
        return records_;
    }
    void clear() {
        std::scoped_lock lock(mutex_);
        records_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back(Record{std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                                  std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

private:
    std::vector<Record> records_;
};

namespace {

// The chain every Velmora logger writes through. A record's message may
// quote a peer or a file (an exception's text, a frame, a symbol), so it
// reaches the sinks escaped as core::text::printable shows it, and cut as
// core::text::excerpt cuts it past kShownChars bytes of that escaped form:
// one record is one line of bounded length on the console and in every
// capture, whatever it holds and whichever call forgot to escape or cut.
// Most messages need nothing and pass without a copy.
class EscapingChain : public spdlog::sinks::dist_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        if (payload.size() <= text::kShownChars && text::is_printable(payload)) {
            dist_sink::sink_it_(msg);
            return;
        }
        const std::string escaped = text::excerpt(payload, text::kShownChars);
        spdlog::details::log_msg copy = msg;
        copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
        dist_sink::sink_it_(copy);
    }
};

std::atomic<LevelSource> g_level_source{nullptr};
std::atomic<bool> g_registry_made{false};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::shared_ptr<EscapingChain> chain = std::make_shared<EscapingChain>();
    std::shared_ptr<spdlog::sinks::sink> console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    spdlog::level::level_enum level = spdlog::level::info;
    int quiet_captures = 0;

    Registry() {
        console->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %n: %v");
        chain->add_sink(console);
        if (auto source = g_level_source.load()) {
            if (auto name = source()) level = spdlog::level::from_str(*name);
        }
        g_registry_made.store(true);
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view name) {
    auto& r = registry();
    std::scoped_lock lock(r.mutex);
    auto it = r.loggers.find(name);
    if (it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(name), r.chain);
    logger->set_level(r.level);
    r.loggers.emplace(std::string(name), logger);
    return logger;
}

void set_level(spdlog::level::level_enum level) {
    auto& r = registry();
    std::scoped_lock lock(r.mutex);
    r.level = level;
    for (auto& [_, logger] : r.loggers) logger->set_level(level);
}

void set_level_source(LevelSource source) {
    g_level_source.store(source);
    if (!g_registry_made.load() || source == nullptr) return;
    if (auto name = source()) set_level(spdlog::level::from_str(*name));
}

LogCapture::LogCapture(bool quiet) : sink_(std::make_shared<Sink>()), quiet_(quiet) {
    auto& r = registry();
    std::scoped_lock lock(r.mutex);
    r.chain->add_sink(sink_);
    if (quiet_ && r.quiet_captures++ == 0) r.chain->remove_sink(r.console);
}

LogCapture::~LogCapture() {
    auto& r = registry();
    std::scoped_lock lock(r.mutex);
    r.chain->remove_sink(sink_);
    if (quiet_ && --r.quiet_captures == 0) r.chain->add_sink(r.console);
}

std::vector<Record> LogCapture::records() const { return sink_->snapshot(); }

bool LogCapture::contains(std::string_view needle) const {
    const auto recs = records();
    return std::any_of(recs.begin(), recs.end(),
                       [&](const Record& rec) { return rec.message.find(needle) != std::string::npos; });
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace velmora::core::log
