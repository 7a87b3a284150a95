// A user strategy as a plug-in: buys when the fast moving average of the
// close crosses above the slow one and sells when it crosses back below.
//
// Build it with velmora_add_strategy_plugin (see CMakeLists.txt beside this
// file) and load it by path or, with its folder's parent on
// VELMORA_STRATEGY_PATH, by dotted module path:
//
//     auto s = velmora::planfinder::load_strategy("plugins/examples/mean_cross.so", symbols);
//     auto s = velmora::planfinder::load_strategy("examples.mean_cross.MeanCrossStrategy", symbols,
//                                                 {{"fast", 3}, {"slow", 8}});

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "velmora/core/errors.hpp"
#include "velmora/core/frame.hpp"
#include "velmora/core/json.hpp"
#include "velmora/indicators.hpp"
#include "velmora/strategy.hpp"
#include "velmora/strategy_module.hpp"

namespace {

class MeanCrossStrategy : public velmora::Strategy {
public:
    // Keywords: "fast" (5) and "slow" (20) bars, "quantity" (100) shares per order.
    MeanCrossStrategy(std::vector<std::string> symbols, const velmora::core::Kwargs& kwargs)
        : Strategy(std::move(symbols)) {
        velmora::core::reject_unknown(kwargs, {"fast", "slow", "quantity"}, "MeanCrossStrategy");
        fast_ = velmora::core::kw_int(kwargs, "fast", 5);
        slow_ = velmora::core::kw_int(kwargs, "slow", 20);
        quantity_ = velmora::core::kw_double(kwargs, "quantity", 100.0);
        if (fast_ < 1 || fast_ >= slow_) throw velmora::core::ValueError("fast must be >= 1 and < slow");
        if (!(quantity_ > 0)) throw velmora::core::ValueError("quantity must be positive");
    }

    std::string class_name() const override { return "MeanCrossStrategy"; }

    // A cross between the last two bars: the close in "close", or "price" for
    // live intraday frames.
    std::string generate_signal(const std::string& symbol, const velmora::core::Frame& frame) override {
        (void)symbol;
        const char* column = frame.has("close") ? "close" : frame.has("price") ? "price" : nullptr;
        if (!column || static_cast<std::int64_t>(frame.rows()) < slow_ + 1) return "HOLD";
        const velmora::core::Series close(frame.to_f64(column), column);
        const velmora::core::Series fast_mean = velmora::indicators::SMA(close, fast_);
        const velmora::core::Series slow_mean = velmora::indicators::SMA(close, slow_);
        const auto& fast = fast_mean.f64();
        const auto& slow = slow_mean.f64();
        const std::size_t now = frame.rows() - 1;
        const std::size_t before = now - 1;
        if (std::isnan(slow[before]) || std::isnan(slow[now])) return "HOLD";
        if (fast[before] <= slow[before] && fast[now] > slow[now]) return "BUY";
        if (fast[before] >= slow[before] && fast[now] < slow[now]) return "SELL";
        return "HOLD";
    }

    // Bar-close mode: one long position per symbol at most.
    void on_data(const std::map<std::string, velmora::core::Frame>& bars) override {
        for (const auto& [symbol, frame] : bars) {
            if (!symbols().empty() && !is_mine(symbol)) continue;
            const std::string signal = generate_signal(symbol, frame);
            if (signal == "BUY" && held_.insert(symbol).second) buy(symbol, quantity_);
            if (signal == "SELL" && held_.erase(symbol) == 1) sell(symbol, quantity_);
        }
    }

private:
    bool is_mine(const std::string& symbol) const {
        for (const auto& s : symbols())
            if (s == symbol) return true;
        return false;
    }

    std::int64_t fast_ = 5;
    std::int64_t slow_ = 20;
    double quantity_ = 100.0;
    std::set<std::string> held_;
};

}  // namespace

VELMORA_STRATEGY_MODULE(module) {
    module.bind("MeanCrossStrategy", velmora::make_strategy_class<MeanCrossStrategy>("MeanCrossStrategy"));
    module.bind("DEFAULTS", velmora::core::Json{{"fast", 5}, {"slow", 20}, {"quantity", 100}});
}
