// Two strategy classes, one of each base.
#include "probe.hpp"

namespace {
struct Alpha { static constexpr const char* name = "AlphaStrategy"; };
struct Beta { static constexpr const char* name = "BetaStrategy"; };
}  // namespace

// Beta comes from SignalProbe and so derives from BaseStrategy, while Alpha derives from
// velmora::Strategy; this module binds no imported base.
VELMORA_STRATEGY_MODULE(module) {
    module.bind("AlphaStrategy", testplug::probe_class<testplug::UserProbe<Alpha>, Alpha>());
    module.bind("BetaStrategy", testplug::probe_class<testplug::SignalProbe<Beta>, Beta>());
}
