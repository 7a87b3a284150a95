// The smallest user strategy: always buys.
#include "velmora/strategy.hpp"
#include "velmora/strategy_module.hpp"

namespace {
class AlwaysBuy : public velmora::Strategy {
public:
    using Strategy::Strategy;
    std::string class_name() const override { return "AlwaysBuy"; }
    // Ignores the symbol and the frame, returning "BUY" on every call.
    std::string generate_signal(const std::string&, const velmora::core::Frame&) override { return "BUY"; }
};
}  // namespace

// Registers AlwaysBuy in this module under the name "AlwaysBuy".
VELMORA_STRATEGY_MODULE(module) { module.bind("AlwaysBuy", velmora::make_strategy_class<AlwaysBuy>("AlwaysBuy")); }
