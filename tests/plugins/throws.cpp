// Binds a class and then fails half-way through its entry, with an error type
// of its own: the error's code lives in this library.
#include <stdexcept>

#include "probe.hpp"

namespace {
struct Alpha { static constexpr const char* name = "AlphaStrategy"; };

class EntryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
}  // namespace

VELMORA_STRATEGY_MODULE(module) {
    module.bind("AlphaStrategy", testplug::probe_class<testplug::UserProbe<Alpha>, Alpha>());
    throw EntryError("entry failed on purpose");
}
