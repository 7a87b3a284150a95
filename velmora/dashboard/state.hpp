#pragma once
// DashboardState: what the dashboard page shows, kept up to date from the
// payloads the engine pushes (cycle reports, revaluations, intraday points)
// and first filled from the bot's files of earlier runs.
//
// The state is one mapping in the dashboard snapshot form
// {"bot", "status", "equity", "cash", "positions_value", "positions",
//  "prices", "metrics", "recent_trades", "last_cycle", "equity_history",
//  "updated_at"}. apply() merges a payload into it: the figures it carries
// replace the shown ones, a timestamped equity adds one point to the equity
// history (at most `max_history` points are kept), trades are added to the
// recent trades (newest first, at most `max_trades`). Every member is safe to
// call from any thread.
//
// "status" is the engine's state: "starting" until the engine says more,
// then what its status payloads ({"type": "status", "status": ...}) say:
// "running", "waiting for market open", "stopped" or "error" ("restored" or
// "no_data" after a hydrate). A cycle report's own status ("ok",
// "no_prices") is the cycle's: it goes to "last_cycle", not to the badge.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::dashboard {

/// JSON text of everything the dashboard serves (answers and page frames):
/// one line, and NaN or an infinity as null, since JSON has no token for them
/// and the page shows a missing figure as "-". core::ValueError for a value
/// nested deeper than the JSON writer's limit.
std::string page_json(const core::Json& value);

/// What a hydrate or an apply left out because it had the wrong shape for
/// the page: equity points and trades that are not mappings, and positions
/// that are neither a list nor a mapping (counted once) or list items that
/// are not mappings.
struct LeftOut {
    std::size_t points = 0;
    std::size_t trades = 0;
    std::size_t positions = 0;

    bool any() const { return points + trades + positions > 0; }
    /// "2 equity points, 1 positions entry" (what there was of each).
    std::string text() const;
};

class DashboardState {
public:
    DashboardState(std::string bot_id, std::vector<std::string> symbols, std::size_t max_history = 2000,
                   std::size_t max_trades = 50);

    /// Takes over a restored snapshot (the session loader's), keeping this
    /// bot's id and symbols. Values of the wrong shape are left out (positions
    /// of the wrong shape show as none) and counted in the result.
    LeftOut hydrate(const core::Json& snapshot);
    /// Merges one pushed payload; a payload that is not a mapping is ignored.
    /// Values of the wrong shape are left out (positions of the wrong shape
    /// leave the shown ones as they were) and counted in the result.
    LeftOut apply(const core::Json& payload);
    /// The page update for the current state as `page_json` text:
    /// {"type": "update", "state": the state without its equity history,
    /// "point": the newest equity point or null}. Rendered under the lock
    /// without copying anything; fails as `page_json` does.
    std::string render_update() const;
    /// A copy of the whole state.
    core::Json snapshot() const;

private:
    LeftOut apply_locked(const core::Json& payload);

    mutable std::mutex mutex_;
    /// The state without its equity history, which is kept apart so that an
    /// update neither copies nor shifts it.
    core::Json state_;
    std::deque<core::Json> history_;
    std::size_t max_history_;
    std::size_t max_trades_;
};

}  // namespace velmora::dashboard
