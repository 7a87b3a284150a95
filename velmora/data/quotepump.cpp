/*
 * Implements the polling price feed: a token bucket that refills lazily from a pacing clock, and a
 * queue whose shared State holds the tickers, cache, counters and callbacks. Every ticker change
 * recomputes the pause between fetches. The fetch loop, spawned by start and cancelled by stop,
 * takes a snapshot of the tickers on each pass, sorts them by priority and fetches them one at a
 * time, pausing after each. Each fetch takes a token, asks the service, turns a usable answer into
 * a PriceUpdate, caches it with a local timestamp and passes it to every callback. Fetch failures
 * are counted and logged rather than thrown; only cancellation passes through.
 */
#include "velmora/data/quotepump.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/this_coro.hpp>
#include <date/tz.h>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/text.hpp"
#include "velmora/net/http_client.hpp"

namespace velmora::data {
namespace {

namespace aio = core::aio;
using namespace std::chrono_literals;

// The longest a fetch waits for a bucket token before it gives up and counts a rate-limit hit.
constexpr double kTokenWaitSeconds = 10.0;
constexpr auto kIdlePause = 1s;  // empty ticker set, and after a failed pass
// Reported as the interval while no tickers are set; it matches State's initial interval_ms.
constexpr double kIdleIntervalMs = 600.0;
// Floor for the per-fetch pause, however many tickers there are.
constexpr double kMinIntervalMs = 100.0;

// Created once, on first use, and shared by every bucket and queue.
spdlog::logger& logger() {
    static const auto instance = core::log::get("velmora.data.quotepump");
    return *instance;
}

// TokenBucket recognises the shared instance of this clock and then reads steady_clock directly.
class SteadyPacingClock final : public PacingClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    aio::Awaitable<void> sleep(aio::Duration d) override { return aio::sleep_for(d); }
};

// The machine's zone, found once; UTC when the system names none.
const date::time_zone* local_zone() {
    // Looked up once during static initialisation; if current_zone throws, the result is null,
    // which local_now treats as offset 0.
    static const date::time_zone* zone = []() -> const date::time_zone* {
        try {
            return date::current_zone();
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    return zone;
}

// The local wall-clock time without zone, from the process clock.
core::DateTime local_now() {
    const core::DateTime now = core::now_utc();
    int offset = 0;
    if (const date::time_zone* zone = local_zone())
        offset = static_cast<int>(zone->get_info(now.sys_time()).offset.count());
    // Shifts the time to local, then drops the offset, so stamps compare with the other zoneless
    // local stamps in the cache.
    return now.with_offset(offset).replace_offset(std::nullopt);
}

// A field of the answer, null counting as missing.
const core::Json* field(const core::Json& answer, const char* key) {
    auto it = answer.find(key);
    // The pointer refers into `answer` and is valid only while `answer` lives; a null value counts
    // as absent, so the caller's fallback applies.
    return it == answer.end() || it->is_null() ? nullptr : &*it;
}

double number_or(const core::Json& answer, const char* key, double fallback) {
    const core::Json* v = field(answer, key);
    // A value that as_double cannot read throws; fetch_price catches it and counts an error.
    return v ? core::as_double(*v, key) : fallback;
}

// The update an answer gives, or no value when it carries no usable price: a
// missing price, or one that is not a finite number above 0, would be cached
// and later mark a position at zero.
std::optional<PriceUpdate> build_update(const std::string& symbol, const core::Json& answer) {
    // A non-mapping answer is an error that is counted in "errors", unlike a missing price, which
    // quietly yields no update.
    if (!answer.is_object())
        throw core::ValueError(fmt::format("the price service answered with a {}, not a mapping",
                                           core::kind_name(answer)));
    const core::Json* price = field(answer, "price");
    if (!price) return std::nullopt;
    const double value = core::as_double(*price, "price");
    // The negated comparison also rejects NaN, and isfinite rejects +inf. For example, a price of
    // 0 or -1 gives no update, while 101.5 gives one.
    if (!(value > 0.0) || !std::isfinite(value)) return std::nullopt;
    PriceUpdate update{symbol, value, local_now()};
    update.change = number_or(answer, "change", 0.0);
    update.change_percent = number_or(answer, "change_percent", 0.0);
    // Volume is overwritten only when present; otherwise it stays 0.
    if (const core::Json* volume = field(answer, "volume")) update.volume = core::as_int(*volume, "volume");
    // A missing bid or ask is stored as 0.
    update.bid = number_or(answer, "bid", 0.0);
    update.ask = number_or(answer, "ask", 0.0);
    return update;
}

// Rethrows the captured exception only to recover its message; an exception not derived from
// std::exception yields empty text.
std::string error_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return core::text::error_text(ex);
    } catch (...) {
        return {};
    }
}

}  // namespace

std::shared_ptr<PacingClock> steady_pacing_clock() {
    // The process-wide instance; TokenBucket compares its clock pointer against this one to choose
    // the fast read.
    static const auto instance = std::make_shared<SteadyPacingClock>();
    return instance;
}

std::string_view priority_name(FetchPriority priority) {
    switch (priority) {
        case FetchPriority::HIGH: return "HIGH";
        case FetchPriority::MEDIUM: return "MEDIUM";
        case FetchPriority::LOW: return "LOW";
    }
    // Reached only for a value outside the three enumerators, such as a cast integer.
    return "LOW";
}

core::Json PriceUpdate::to_dict() const {
    core::Json out = core::Json::object();
    out["symbol"] = symbol;
    out["price"] = price;
    out["timestamp"] = timestamp.iso();
    out["change"] = change;
    out["change_percent"] = change_percent;
    out["volume"] = volume;
    out["bid"] = bid;
    out["ask"] = ask;
    return out;
}

// ---- TokenBucket -------------------------------------------------------------

TokenBucket::TokenBucket(int capacity, double refill_rate, std::shared_ptr<PacingClock> clock)
    : capacity_(capacity), refill_rate_(refill_rate), clock_(clock ? std::move(clock) : steady_pacing_clock()) {
    // A bucket that never refills would turn every wait into a division by
    // zero (or a wait for ever): refuse it here.
    if (!(refill_rate > 0.0))
        throw core::ValueError("refill_rate must be above 0, not " + core::text::float_repr(refill_rate));
    // The default clock is read directly: consume() is a hot path, and the
    // clock read is most of its cost.
    steady_ = clock_ == steady_pacing_clock();
    // The bucket starts full, so the first `capacity` requests go through without waiting.
    tokens_ = static_cast<double>(capacity);
    // Baseline for the first refill.
    last_refill_ = clock_->now();
    logger().info("TokenBucket initialized: {} capacity, {} tokens/min", capacity_,
                  core::text::float_repr(refill_rate_));
}

void TokenBucket::refill_locked() {
    // Monotonic time: a step of the wall clock neither adds nor removes
    // tokens.
    const PacingClock::time_point now = steady_ ? std::chrono::steady_clock::now() : clock_->now();
    // Clamped at 0, so a virtual clock that steps backwards never removes tokens.
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - last_refill_).count());
    // Example: 30 s elapsed at 100 tokens/min adds 50 tokens, and the total is capped at the
    // capacity.
    const double sum = tokens_ + elapsed / 60.0 * refill_rate_;
    tokens_ = sum < capacity_ ? sum : static_cast<double>(capacity_);
    // Moved forward even when the count is capped, so time spent full earns nothing later.
    last_refill_ = now;
}

// Takes all the tokens or none: with 0.7 available and 1 requested, nothing is taken and the
// result is false.
bool TokenBucket::consume(int tokens) {
    std::scoped_lock lock(lock_);
    refill_locked();
    if (tokens_ >= tokens) {
        tokens_ -= tokens;
        return true;
    }
    return false;
}

aio::Awaitable<bool> TokenBucket::wait_for_token(int tokens, double timeout_seconds) {
    // Measured on the pacing clock, so tests with a virtual clock spend no wall time; a time-out
    // of 0 or less skips the loop and returns false.
    const PacingClock::time_point start = clock_->now();
    while (std::chrono::duration<double>(clock_->now() - start).count() < timeout_seconds) {
        // consume takes the lock itself, so the lock is not held here.
        if (consume(tokens)) co_return true;
        double sleep_seconds = 0.0;
        {
            std::scoped_lock lock(lock_);
            refill_locked();
            // Leaving the block releases the lock; `continue` rechecks the time-out and then tries
            // consume again.
            if (tokens_ >= tokens) continue;  // refilled meanwhile: try again at once
            // Example: 0.5 tokens missing at 100/min gives 0.3 s; the cap of 1 s makes the
            // time-out get rechecked at least once a second.
            sleep_seconds = (tokens - tokens_) / refill_rate_ * 60.0;
            if (1.0 < sleep_seconds) sleep_seconds = 1.0;
        }
        // Rounded up, so a shortfall of a rounding error still pauses long
        // enough to refill it instead of spinning on zero-length pauses.
        const aio::Duration pause =
            std::chrono::ceil<std::chrono::microseconds>(std::chrono::duration<double>(sleep_seconds));
        // The lock is already released, so other callers can consume during this pause.
        co_await clock_->sleep(pause);
    }
    co_return false;
}

double TokenBucket::available_tokens() {
    std::scoped_lock lock(lock_);
    refill_locked();
    return tokens_;
}

// For inspection only: no refill is applied.
double TokenBucket::tokens() const {
    std::scoped_lock lock(lock_);
    return tokens_;
}

PacingClock::time_point TokenBucket::last_refill() const {
    std::scoped_lock lock(lock_);
    return last_refill_;
}

// ---- PriceFetcherQueue: set-up, tickers, pacing, cache -----------------------

PriceFetcherQueue::PriceFetcherQueue(std::shared_ptr<PriceDataService> data_service, PriceFetcherOptions options)
    : max_rpm_(options.max_rpm),
      safety_buffer_(options.safety_buffer),
      batch_size_(options.enable_batching ? options.batch_size : 1),
      cache_ttl_(options.cache_ttl_seconds),
      enable_batching_(options.enable_batching),
      state_(std::make_shared<State>(std::move(data_service), options.max_rpm, std::move(options.clock))) {
    // State keeps its own copy of the TTL because the cache check runs on State, without the queue
    // object.
    state_->cache_ttl = cache_ttl_;
    logger().info("PriceFetcherQueue initialized: max_rpm={}, batch_size={}", max_rpm_, batch_size_);
}

PriceFetcherQueue::~PriceFetcherQueue() {
    // Clearing the flag first makes the loop exit at its next check; the State the loop holds
    // outlives this object.
    state_->running = false;
    fetch_task_.cancel();
}

void PriceFetcherQueue::add_ticker(std::string_view symbol, FetchPriority priority) {
    // Upper-cased so that "ogdc" and "OGDC" share one ticker, priority and cache entry.
    const std::string key = core::text::upper(symbol);
    std::size_t count = 0;
    {
        std::scoped_lock lock(state_->ticker_lock);
        // Adding an existing ticker again only updates its priority.
        state_->tickers.insert(key);
        state_->priority_map[key] = priority;
        count = state_->tickers.size();
    }
    // Called after the lock is released, because update_fetch_interval takes ticker_lock itself
    // and std::mutex is not recursive.
    update_fetch_interval();
    logger().debug("Added ticker {} (priority={}), total={}", symbol, priority_name(priority), count);
}

void PriceFetcherQueue::remove_ticker(std::string_view symbol) {
    const std::string key = core::text::upper(symbol);
    std::size_t count = 0;
    {
        std::scoped_lock lock(state_->ticker_lock);
        state_->tickers.erase(key);
        state_->priority_map.erase(key);
        count = state_->tickers.size();
    }
    {
        std::scoped_lock lock(state_->cache_lock);
        // The symbol's cached price is dropped at once, unlike with set_tickers.
        state_->price_cache.erase(key);
        state_->cache_timestamps.erase(key);
    }
    update_fetch_interval();
    logger().debug("Removed ticker {}, total={}", symbol, count);
}

void PriceFetcherQueue::set_tickers(const std::vector<std::string>& symbols, FetchPriority priority) {
    // Built outside the lock so the lock is held only for the swap; duplicates collapse after
    // upper-casing, so the logged count can exceed the set size.
    std::set<std::string> tickers;
    std::map<std::string, FetchPriority> priorities;
    for (const std::string& symbol : symbols) {
        std::string key = core::text::upper(symbol);
        priorities[key] = priority;
        tickers.insert(std::move(key));
    }
    {
        std::scoped_lock lock(state_->ticker_lock);
        state_->tickers = std::move(tickers);
        state_->priority_map = std::move(priorities);
    }
    update_fetch_interval();
    logger().info("Set {} tickers for fetching", symbols.size());
}

void PriceFetcherQueue::update_fetch_interval() {
    std::size_t num_tickers = 0;
    {
        std::scoped_lock lock(state_->ticker_lock);
        num_tickers = state_->tickers.size();
    }
    // With no tickers the loop idles on kIdlePause instead; this value is only what
    // current_interval_ms reports.
    if (num_tickers == 0) {
        state_->interval_ms = kIdleIntervalMs;
        return;
    }
    double effective = static_cast<double>(num_tickers);
    // batch_size_ is stored as 1 when batching is off, so this branch runs only with batching on.
    if (batch_size_ != 1) {
        // Batching with a batch size of 0 cannot pace anything; the ticker
        // change stands and the caller hears of it.
        if (batch_size_ == 0) throw core::ValueError("division by zero: batch_size is 0 with batching on");
        effective /= batch_size_;
    }
    // Fewer than one request per pass is still spaced as one per minute.
    if (effective <= 1.0) effective = 1.0;
    // Example: 10 tickers with buffer 1.1 give 6600 ms per pause, so a pass takes about 66 s; 1000
    // tickers would give 66 ms, which is raised to 100 ms.
    double interval = (60000.0 / effective) * safety_buffer_;
    if (interval <= kMinIntervalMs) interval = kMinIntervalMs;
    // An atomic store; the loop reads it again before each pause.
    state_->interval_ms = interval;
    // nearbyint rounds ties to the even neighbour, as the log line promises.
    logger().debug("Updated fetch interval: {}ms for {} tickers", static_cast<long long>(std::nearbyint(interval)),
                   num_tickers);
}

std::optional<PriceUpdate> PriceFetcherQueue::get_cached_price(std::string_view symbol) {
    return state_->get_cached_price(core::text::upper(symbol));
}

std::optional<PriceUpdate> PriceFetcherQueue::State::get_cached_price(const std::string& key) {
    std::scoped_lock lock(cache_lock);
    const auto entry = price_cache.find(key);
    if (entry == price_cache.end()) return std::nullopt;
    const auto stamp = cache_timestamps.find(key);
    // A price without a timestamp counts as a miss and is left in place.
    if (stamp == cache_timestamps.end()) return std::nullopt;
    // Staleness is checked only on read, and expired entries are erased here; an entry exactly
    // cache_ttl old is still returned.
    if (local_now() - stamp->second > cache_ttl) {
        price_cache.erase(entry);
        cache_timestamps.erase(stamp);
        return std::nullopt;
    }
    // Only fresh returns count as hits.
    ++cache_hits;
    return entry->second;
}

std::set<std::string> PriceFetcherQueue::tickers() const {
    std::scoped_lock lock(state_->ticker_lock);
    return state_->tickers;
}

std::map<std::string, FetchPriority> PriceFetcherQueue::priority_map() const {
    std::scoped_lock lock(state_->ticker_lock);
    return state_->priority_map;
}

// ---- PriceFetcherQueue: fetching and the loop --------------------------------

aio::Awaitable<std::optional<PriceUpdate>> PriceFetcherQueue::fetch_price(std::string symbol, bool use_cache) {
    // Copies the shared_ptr into the coroutine frame, so the State stays alive across suspensions
    // even if the queue is destroyed meanwhile.
    std::shared_ptr<State> state = state_;
    std::optional<PriceUpdate> result = co_await state->fetch_price(std::move(symbol), use_cache);
    co_return result;
}

bool PriceFetcherQueue::State::first_report_of(const std::string& symbol, long status) {
    std::scoped_lock lock(status_lock);
    // insert().second is true only when this status was not yet in the symbol's set.
    return reported_statuses[symbol].insert(status).second;
}

void PriceFetcherQueue::State::forget_statuses(const std::string& symbol) {
    std::scoped_lock lock(status_lock);
    // Skips the lookup when no error status has been recorded.
    if (!reported_statuses.empty()) reported_statuses.erase(symbol);
}

aio::Awaitable<std::optional<PriceUpdate>> PriceFetcherQueue::State::fetch_price(std::string symbol, bool use_cache) {
    const std::string key = core::text::upper(symbol);
    if (use_cache) {
        std::optional<PriceUpdate> cached = get_cached_price(key);
        if (cached) co_return cached;
    }
    // Counted whenever the cache is bypassed or stale, including every loop fetch, since the loop
    // passes use_cache false.
    ++cache_misses;
    // While the bucket is empty, every caller suspends here, for up to 10 s on the pacing clock.
    const bool got_token = co_await bucket.wait_for_token(1, kTokenWaitSeconds);
    if (!got_token) {
        ++rate_limit_hits;
        logger().warn("Rate limit reached, could not fetch {}", key);
        co_return std::nullopt;
    }

    std::optional<PriceUpdate> update;
    try {
        ++total_requests;
        // A plain call: the coroutine does not suspend while the service answers.
        const core::Json answer = data_service->get_price(key);
        // Any answer, even an empty one, clears the statuses already logged, so the next outage is
        // reported again.
        forget_statuses(key);
        // An empty or null answer means no price; it is neither an error nor cached.
        if (!core::truthy(answer)) co_return std::nullopt;
        update = build_update(key, answer);
        if (!update) {
            logger().debug("No price for {} in the service's answer", key);
            co_return std::nullopt;
        }
        {
            std::scoped_lock lock(cache_lock);
            // Price and timestamp are written under one lock, so a reader never sees one without
            // the other.
            price_cache.insert_or_assign(key, *update);
            cache_timestamps.insert_or_assign(key, local_now());
        }
    } catch (const net::HttpStatusError& e) {
        // An error status of the service: counted like any failure, but a
        // poll that meets an outage every few seconds names each symbol and
        // status once.
        ++errors;
        // Logs only the first time this status is seen for this symbol.
        if (first_report_of(key, e.status()))
            logger().debug("Price service answered HTTP {} for {}", e.status(), key);
        co_return std::nullopt;
    } catch (...) {
        // Cancellation must propagate rather than count as a fetch error, so that stop() can end
        // the loop.
        aio::rethrow_if_cancellation(std::current_exception());
        ++errors;
        logger().error("Error fetching price for {}: {}", key, error_text(std::current_exception()));
        co_return std::nullopt;
    }

    // Callbacks are copied under the lock and called after it is released, so a callback may
    // register another one; a callback added during the calls first runs on the next update.
    std::vector<PriceCallback> to_call;
    {
        std::scoped_lock lock(callback_lock);
        to_call = callbacks;
    }
    for (const PriceCallback& callback : to_call) {
        try {
            // A callback that throws is logged and does not stop the ones after it.
            callback(*update);
        } catch (...) {
            aio::rethrow_if_cancellation(std::current_exception());
            logger().error("Callback error: {}", error_text(std::current_exception()));
        }
    }
    co_return update;
}

aio::Awaitable<void> PriceFetcherQueue::fetch_loop(std::shared_ptr<State> state) {
    logger().info("Starting price fetch loop");
    // Checked before each pass and before each symbol, so after stop the loop ends no later than
    // its current fetch or pause.
    while (state->running) {
        bool failed = false;
        try {
            std::vector<std::string> symbols;
            std::map<std::string, FetchPriority> priorities;
            {
                std::scoped_lock lock(state->ticker_lock);
                // A snapshot: a ticker removed during the pass may still be fetched once in it.
                symbols.assign(state->tickers.begin(), state->tickers.end());
                priorities = state->priority_map;
            }
            if (symbols.empty()) {
                const aio::Duration idle = kIdlePause;
                co_await state->clock->sleep(idle);
                continue;
            }
            auto rank = [&](const std::string& s) {
                const auto it = priorities.find(s);
                // A symbol without a priority ranks as LOW.
                return static_cast<int>(it == priorities.end() ? FetchPriority::LOW : it->second);
            };
            // The stable sort keeps the set's alphabetical order within each priority, so for
            // example HIGH "HBL" comes before HIGH "OGDC", and both come before any MEDIUM ticker.
            std::stable_sort(symbols.begin(), symbols.end(),
                             [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
            for (const std::string& symbol : symbols) {
                if (!state->running) break;
                // use_cache false forces a service call on every pass; consumers receive the
                // result through the cache and the callbacks.
                std::optional<PriceUpdate> ignored = co_await state->fetch_price(symbol, false);
                (void)ignored;
                // Read anew before every pause: a change of the ticker set
                // takes effect from the next pause on.
                const aio::Duration pause = aio::from_seconds(state->interval_ms.load() / 1000.0);
                // A pause follows every symbol, including the last one of the pass.
                co_await state->clock->sleep(pause);
            }
        } catch (...) {
            // Cancellation ends the loop; any other error pauses for kIdlePause and the loop
            // starts over.
            if (aio::is_cancellation(std::current_exception())) break;
            logger().error("Error in fetch loop: {}", error_text(std::current_exception()));
            failed = true;
        }
        if (failed) {
            // Outside the guard: a cancellation during this pause ends the
            // task as cancelled.
            const aio::Duration idle = kIdlePause;
            co_await state->clock->sleep(idle);
        }
    }
    logger().info("Price fetch loop stopped");
}

aio::Awaitable<void> PriceFetcherQueue::start() {
    // A second start while running only warns.
    if (state_->running) {
        logger().warn("Fetch queue already running");
        co_return;
    }
    // Set before spawning, so the loop's first check passes.
    state_->running = true;
    // The loop runs on the executor of the coroutine that awaited start.
    aio::Executor ex = co_await boost::asio::this_coro::executor;
    aio::Awaitable<void> body = fetch_loop(state_);
    // The handle is kept for stop and the destructor.
    fetch_task_ = aio::Task::spawn(ex, std::move(body), "quotepump fetch loop");
    logger().info("Price fetch queue started");
}

aio::Awaitable<void> PriceFetcherQueue::stop() {
    if (!state_->running) co_return;
    state_->running = false;
    if (fetch_task_.valid()) {
        fetch_task_.cancel();
        co_await fetch_task_.join();
        // A cancelled loop is the normal end; any other error the loop ended with is rethrown to
        // the caller of stop.
        if (std::exception_ptr e = fetch_task_.error(); e && !aio::is_cancellation(e)) std::rethrow_exception(e);
    }
    logger().info("Price fetch queue stopped");
}

void PriceFetcherQueue::register_callback(PriceCallback callback) {
    std::scoped_lock lock(state_->callback_lock);
    // Callbacks are never removed, and they are called in registration order.
    state_->callbacks.push_back(std::move(callback));
}

core::Json PriceFetcherQueue::get_stats() {
    core::Json out = core::Json::object();
    // Counters are read one at a time, so the snapshot is not consistent across them.
    out["total_requests"] = state_->total_requests.load();
    out["cache_hits"] = state_->cache_hits.load();
    out["cache_misses"] = state_->cache_misses.load();
    out["rate_limit_hits"] = state_->rate_limit_hits.load();
    out["errors"] = state_->errors.load();
    {
        std::scoped_lock lock(state_->ticker_lock);
        out["active_tickers"] = state_->tickers.size();
    }
    {
        std::scoped_lock lock(state_->cache_lock);
        out["cached_prices"] = state_->price_cache.size();
    }
    out["current_interval_ms"] = state_->interval_ms.load();
    // available_tokens applies a refill, so reading the stats advances the bucket.
    out["available_tokens"] = state_->bucket.available_tokens();
    return out;
}

}  // namespace velmora::data
