// Only the bases, a value and a class derived from neither base: no candidate.
#include "probe.hpp"

namespace {
struct Helper { static constexpr const char* name = "Helper"; };
}  // namespace

VELMORA_STRATEGY_MODULE(module) {
    module.bind_from("velmora.strategy", "Strategy");
    module.bind_from("velmora.trader_core.strategies.base", "BaseStrategy");
    module.bind("LIMITS", velmora::core::Json{{"max", 3}});
    module.bind("Helper", testplug::probe_class<testplug::PlainProbe<Helper>, Helper>());
}
