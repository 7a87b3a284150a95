// Polls the live market-data service for ten symbols for a minute through the
// rate-limited price queue: every new price, then the queue's statistics.
//
//   TALLYPORT_BASE_URL=http://127.0.0.1:8765 price_feed
#include <exception>
#include <iostream>

#include "live_demos.hpp"
#include "velmora/core/aio.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"

int main() {
    try {
        velmora::core::aio::run(velmora::examples::price_feed(), {.handle_signals = true});
    } catch (const velmora::core::Interrupted&) {
        return 130;
    } catch (const std::exception& e) {
        std::cerr << "price_feed: " << velmora::core::text::error_text(e) << "\n";
        return 1;
    }
    return 0;
}
