/*
 * Mints order ids from random UUIDs, either bare or prefixed with the UTC second of minting.
 */
#include "velmora/utils/tagmint.hpp"

#include "velmora/core/datetime.hpp"
#include "velmora/core/uuid.hpp"

namespace velmora::utils {

std::string generate_order_id() { return core::uuid4(); }

std::string generate_order_id_with_timestamp() {
    const std::string stamp = core::now_utc().to_utc().strftime("%Y%m%d%H%M%S");
    // The id is the 14-digit stamp, a dash, and the first 8 characters of a fresh UUID.
    return stamp + "-" + core::uuid4().substr(0, 8);
}

}  // namespace velmora::utils
