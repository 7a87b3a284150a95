#pragma once
// Quotepump: a polling price feed with its own rate limiting.
//
// A PriceFetcherQueue holds a set of tickers, each with a FetchPriority, and
// asks a price data service for one ticker at a time, highest priority first.
// Each answer is cached for a short time as a PriceUpdate and handed to the
// registered callbacks. Two mechanisms keep the request rate under the
// service's limit:
//   * a pause after every fetch, derived from the number of tickers so that a
//     full pass over the set takes about 66 s whatever its size (with the
//     default safety factor 1.1; never less than 100 ms per pause);
//   * a TokenBucket from which every service call must take a token (by
//     default 100 per minute, bursts of up to 100).
//
//   auto service = std::make_shared<velmora::data::TallyportService>();
//   velmora::data::PriceFetcherQueue queue(service);
//   queue.register_callback([](const PriceUpdate& u) { ... });
//   queue.set_tickers({"OGDC", "HBL"}, FetchPriority::HIGH);
//   co_await queue.start();   // the fetch loop runs on the caller's loop
//   ...
//   co_await queue.stop();
//
// Failures of the service never escape: fetch_price gives no value, counts
// the failure in get_stats() ("errors", error statuses of the service
// included) and logs it on "velmora.data.quotepump". An
// answer without a price, or with a price that is not above 0, is no price:
// nothing is cached and no callback runs, so a zero never reaches a
// valuation.
//
// Time: the bucket and every pause read a PacingClock (monotonic; a test
// passes a virtual one and no wait takes wall time). Update and cache times
// are the local wall-clock time of the machine's zone, without zone, read
// from the process clock (core::clock(), injectable with core::ScopedClock).
//
// Threads: the ticker and cache operations and the bucket may be called from
// any thread; fetch_price, start and stop run on one event loop.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/aio.hpp"
#include "velmora/core/datetime.hpp"
#include "velmora/core/json.hpp"

namespace velmora::data {

// ---- Time --------------------------------------------------------------------

/// The monotonic time and the pauses of a bucket and a queue.
class PacingClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~PacingClock() = default;
    virtual time_point now() const = 0;
    /// Pauses the calling coroutine for `d` (cancellable).
    virtual core::aio::Awaitable<void> sleep(core::aio::Duration d) = 0;
};

/// std::chrono::steady_clock and a timer on the event loop.
std::shared_ptr<PacingClock> steady_pacing_clock();

// ---- Records -----------------------------------------------------------------

/// Fetch order of a ticker: lower values first.
enum class FetchPriority : int { HIGH = 1, MEDIUM = 2, LOW = 3 };

/// "HIGH", "MEDIUM" or "LOW".
std::string_view priority_name(FetchPriority priority);

/// One fetched price of one symbol; built positionally or with designated
/// initialisers, never changed by the queue once made.
struct PriceUpdate {
    std::string symbol;  ///< upper case
    double price = 0.0;
    core::DateTime timestamp;  ///< local wall-clock time of the fetch, without zone
    double change = 0.0;
    double change_percent = 0.0;  ///< a percentage: 1.25 means 1.25 %
    std::int64_t volume = 0;
    double bid = 0.0;
    double ask = 0.0;

    /// {"symbol", "price", "timestamp" (ISO text), "change", "change_percent",
    /// "volume", "bid", "ask"}, in this order.
    core::Json to_dict() const;

    friend bool operator==(const PriceUpdate&, const PriceUpdate&) = default;
};

// ---- Token bucket ------------------------------------------------------------

/// A per-minute token bucket. It starts full and refills lazily, from the
/// monotonic clock, whenever consume, wait_for_token or available_tokens
/// runs: elapsed seconds / 60 x refill_rate tokens, never above capacity.
class TokenBucket {
public:
    /// `refill_rate` in tokens per minute; core::ValueError when it is not
    /// above 0. Logs "TokenBucket initialized: <capacity> capacity,
    /// <refill_rate> tokens/min". A null clock is steady_pacing_clock().
    explicit TokenBucket(int capacity = 100, double refill_rate = 100.0,
                         std::shared_ptr<PacingClock> clock = nullptr);
    TokenBucket(const TokenBucket&) = delete;
    TokenBucket& operator=(const TokenBucket&) = delete;

    /// Takes `tokens` when at least that many are there (after a refill).
    bool consume(int tokens = 1);

    /// Tries to take `tokens` until `timeout_seconds` have passed: between
    /// attempts it pauses for the time the missing tokens need to refill, at
    /// most 1 s, so a wait can end up to about 1 s after its time-out. False
    /// at once for a time-out of 0 or less, and after the time-out for more
    /// tokens than the capacity.
    core::aio::Awaitable<bool> wait_for_token(int tokens = 1, double timeout_seconds = 30.0);

    /// The count after a refill.
    double available_tokens();

    int capacity() const { return capacity_; }
    double refill_rate() const { return refill_rate_; }
    /// The count as the last refill left it (no refill now).
    double tokens() const;
    /// Monotonic time of the last refill.
    PacingClock::time_point last_refill() const;
    const std::shared_ptr<PacingClock>& clock() const { return clock_; }

private:
    void refill_locked();

    int capacity_;
    double refill_rate_;
    std::shared_ptr<PacingClock> clock_;
    bool steady_ = false;  ///< clock_ is steady_pacing_clock()
    mutable std::mutex lock_;
    double tokens_;
    PacingClock::time_point last_refill_;
};

// ---- Price data service ------------------------------------------------------

/// What the queue asks for prices.
class PriceDataService {
public:
    virtual ~PriceDataService() = default;
    /// The service's record of `symbol` (upper case): a mapping with some of
    /// "price", "change", "change_percent", "volume", "bid" and "ask", or a
    /// null or empty value when it has no price. May throw; the queue counts
    /// that as a failed fetch. A net::HttpStatusError (the service answered
    /// with an error status) is logged at debug level, once per symbol and
    /// status until the symbol's next answer; any other error at error level.
    virtual core::Json get_price(const std::string& symbol) = 0;
};

/// Any object with `get_price(symbol)` returning a core::Json (for example
/// TallyportService) as a PriceDataService.
template <class Service>
std::shared_ptr<PriceDataService> as_price_service(std::shared_ptr<Service> service) {
    if constexpr (std::derived_from<Service, PriceDataService>) {
        return service;
    } else {
        class Adapter final : public PriceDataService {
        public:
            explicit Adapter(std::shared_ptr<Service> s) : service_(std::move(s)) {}
            core::Json get_price(const std::string& symbol) override { return service_->get_price(symbol); }

        private:
            std::shared_ptr<Service> service_;
        };
        return std::make_shared<Adapter>(std::move(service));
    }
}

// ---- The queue ---------------------------------------------------------------

struct PriceFetcherOptions {
    /// Requests per minute: the bucket's capacity and refill rate.
    int max_rpm = 100;
    /// Multiplier of the pause between fetches.
    double safety_buffer = 1.1;
    /// Symbols per request when batching; stored as 1 when batching is off.
    int batch_size = 1;
    int cache_ttl_seconds = 30;
    bool enable_batching = false;
    /// Monotonic time and pauses of the bucket and the fetch loop; null is
    /// steady_pacing_clock().
    std::shared_ptr<PacingClock> clock;
};

using PriceCallback = std::function<void(const PriceUpdate&)>;

class PriceFetcherQueue {
public:
    /// Logs the bucket's line, then "PriceFetcherQueue initialized:
    /// max_rpm=<max_rpm>, batch_size=<stored batch size>". core::ValueError
    /// when max_rpm is not above 0 (the bucket could never refill).
    explicit PriceFetcherQueue(std::shared_ptr<PriceDataService> data_service, PriceFetcherOptions options = {});
    /// The same over any object with a `get_price(symbol)` (see as_price_service).
    template <class Service>
        requires(!std::derived_from<Service, PriceDataService>)
    explicit PriceFetcherQueue(std::shared_ptr<Service> data_service, PriceFetcherOptions options = {})
        : PriceFetcherQueue(as_price_service(std::move(data_service)), std::move(options)) {}
    /// A queue still running has its loop cancelled; await stop() first to
    /// see it end.
    ~PriceFetcherQueue();
    PriceFetcherQueue(const PriceFetcherQueue&) = delete;
    PriceFetcherQueue& operator=(const PriceFetcherQueue&) = delete;

    // Tickers. Symbols are upper-cased; each change recomputes the pause.
    void add_ticker(std::string_view symbol, FetchPriority priority = FetchPriority::MEDIUM);
    void remove_ticker(std::string_view symbol);
    /// Replaces the whole set; cached prices stay readable until they expire.
    void set_tickers(const std::vector<std::string>& symbols, FetchPriority priority = FetchPriority::MEDIUM);

    /// The cached update while it is at most cache_ttl old (an older one is
    /// dropped), else no value. A hit counts in "cache_hits".
    std::optional<PriceUpdate> get_cached_price(std::string_view symbol);

    /// One price: from the cache when `use_cache` and fresh (no token taken),
    /// else from the service after taking a token (10 s at most). No value
    /// when there was no token in time, no price, or a failure.
    core::aio::Awaitable<std::optional<PriceUpdate>> fetch_price(std::string symbol, bool use_cache = true);

    /// Starts the fetch loop as a task on the calling coroutine's loop.
    core::aio::Awaitable<void> start();
    /// Ends the fetch loop and waits for it.
    core::aio::Awaitable<void> stop();

    /// Called, in registration order, with every new update.
    void register_callback(PriceCallback callback);

    /// "total_requests", "cache_hits", "cache_misses", "rate_limit_hits",
    /// "errors", "active_tickers", "cached_prices", "current_interval_ms",
    /// "available_tokens", in this order.
    core::Json get_stats();

    int max_rpm() const { return max_rpm_; }
    double safety_buffer() const { return safety_buffer_; }
    int batch_size() const { return batch_size_; }
    std::chrono::seconds cache_ttl() const { return cache_ttl_; }
    bool enable_batching() const { return enable_batching_; }
    TokenBucket& token_bucket() { return state_->bucket; }
    bool is_running() const { return state_->running.load(); }
    double current_interval_ms() const { return state_->interval_ms.load(); }
    std::set<std::string> tickers() const;
    std::map<std::string, FetchPriority> priority_map() const;

private:
    // Everything the fetch loop touches lives here, shared with the loop's
    // task, so a queue dropped while its loop runs leaves nothing dangling.
    struct State {
        State(std::shared_ptr<PriceDataService> service, int max_rpm, std::shared_ptr<PacingClock> clock)
            : data_service(std::move(service)), bucket(max_rpm, max_rpm, clock), clock(bucket.clock()) {}

        std::shared_ptr<PriceDataService> data_service;
        TokenBucket bucket;
        std::shared_ptr<PacingClock> clock;
        std::chrono::seconds cache_ttl{30};

        mutable std::mutex ticker_lock;
        std::set<std::string> tickers;
        std::map<std::string, FetchPriority> priority_map;

        std::mutex cache_lock;
        std::map<std::string, PriceUpdate> price_cache;
        std::map<std::string, core::DateTime> cache_timestamps;

        std::atomic<bool> running{false};
        std::atomic<double> interval_ms{600.0};
        std::mutex callback_lock;  // only around the list, never across a call
        std::vector<PriceCallback> callbacks;

        std::atomic<std::int64_t> total_requests{0};
        std::atomic<std::int64_t> cache_hits{0};
        std::atomic<std::int64_t> cache_misses{0};
        std::atomic<std::int64_t> rate_limit_hits{0};
        std::atomic<std::int64_t> errors{0};

        // Error statuses of the service already logged, per symbol, until
        // the symbol's next answer.
        std::mutex status_lock;
        std::map<std::string, std::set<long>> reported_statuses;

        std::optional<PriceUpdate> get_cached_price(const std::string& key);
        /// True the first time `status` is reported for `symbol`.
        bool first_report_of(const std::string& symbol, long status);
        void forget_statuses(const std::string& symbol);
        core::aio::Awaitable<std::optional<PriceUpdate>> fetch_price(std::string symbol, bool use_cache);
    };

    static core::aio::Awaitable<void> fetch_loop(std::shared_ptr<State> state);
    void update_fetch_interval();

    int max_rpm_;
    double safety_buffer_;
    int batch_size_;
    std::chrono::seconds cache_ttl_;
    bool enable_batching_;
    std::shared_ptr<State> state_;
    core::aio::Task fetch_task_;
};

}  // namespace velmora::data
