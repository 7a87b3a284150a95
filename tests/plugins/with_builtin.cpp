// A strategy class of its own plus a built-in strategy it imports.
#include "probe.hpp"

namespace {
struct Alpha { static constexpr const char* name = "AlphaStrategy"; };
}  // namespace

VELMORA_STRATEGY_MODULE(module) {
    module.bind_from("velmora.strategy", "Strategy");
    module.bind_from("velmora.trader_core.strategies", "SMAMomentumStrategy");
    module.bind("AlphaStrategy", testplug::probe_class<testplug::UserProbe<Alpha>, Alpha>());
}
