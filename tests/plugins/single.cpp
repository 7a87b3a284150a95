// One strategy class beside the imported bases, a value and a helper class
// that derives from neither base: exactly one candidate.
#include "probe.hpp"

namespace {
struct Alpha { static constexpr const char* name = "AlphaStrategy"; };
struct Helper { static constexpr const char* name = "Helper"; };
}  // namespace

VELMORA_STRATEGY_MODULE(module) {
    module.bind_from("velmora.strategy", "Strategy");
    module.bind_from("velmora.trader_core.strategies.base", "BaseStrategy");
    module.bind("VERSION", "1.0");
    module.bind("AlphaStrategy", testplug::probe_class<testplug::UserProbe<Alpha>, Alpha>());
    module.bind("Helper", testplug::probe_class<testplug::PlainProbe<Helper>, Helper>());
}
