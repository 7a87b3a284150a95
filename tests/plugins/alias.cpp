// One strategy class bound under two names.
#include "probe.hpp"

namespace {
struct Alpha { static constexpr const char* name = "AlphaStrategy"; };
}  // namespace

VELMORA_STRATEGY_MODULE(module) {
    const velmora::StrategyClass alpha = testplug::probe_class<testplug::UserProbe<Alpha>, Alpha>();
    module.bind("AlphaStrategy", alpha);
    module.bind("Alias", alpha);
}
