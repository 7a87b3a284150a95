// Watches the backend's live market stream for a minute: every tick and
// connection change as it comes, then the last price of each symbol.
//
//   VELMORA_BACKEND_URL=http://127.0.0.1:8765 tick_monitor
#include <exception>
#include <iostream>

#include "live_demos.hpp"
#include "velmora/core/aio.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"

int main() {
    try {
        velmora::core::aio::run(velmora::examples::tick_monitor(), {.handle_signals = true});
    } catch (const velmora::core::Interrupted&) {
        return 130;
    } catch (const std::exception& e) {
        std::cerr << "tick_monitor: " << velmora::core::text::error_text(e) << "\n";
        return 1;
    }
    return 0;
}
