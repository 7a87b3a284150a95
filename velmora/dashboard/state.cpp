/*
 * Keeps the page's state as one JSON mapping plus a separate deque of equity points, both guarded
 * by one mutex. hydrate copies a restored snapshot over the fields the constructor set up, but
 * keeps the bot entry. apply routes a payload by its "type": intraday points touch only the
 * prices, status payloads touch only the badge, and anything else is merged as a report, field by
 * field. render_update and snapshot read under the same lock. Helper functions keep only the
 * mapping items of lists and count the rest in a LeftOut.
 */
#include "velmora/dashboard/state.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace velmora::dashboard {
namespace {

using core::Json;

bool is_number(const Json& v) { return v.is_number(); }

// The states of a running engine, as its status payloads name them.
bool engine_state(const Json& status) {
    if (!status.is_string()) return false;
    const std::string& s = status.get_ref<const std::string&>();
    // Only these names move the badge when a report carries them; a cycle's own status such as
    // "ok" does not.
    return s == "starting" || s == "running" || s == "waiting for market open" || s == "stopped" || s == "error";
}

// The items of a list that are mappings, in order; the others are counted
// in `dropped`. Anything but a list gives an empty list.
Json mappings_of(const Json& list, std::size_t& dropped) {
    if (!list.is_array()) return Json::array();
    // When every item is already a mapping, the list is returned whole and is not rebuilt item by
    // item.
    if (std::all_of(list.begin(), list.end(), [](const Json& item) { return item.is_object(); })) return list;
    Json kept = Json::array();
    for (const Json& item : list) {
        if (item.is_object()) {
            kept.push_back(item);
        } else {
            ++dropped;
        }
    }
    return kept;
}

// Positions as the page shows them: a list of mappings, or a mapping from
// symbol to holding. No value for anything else.
std::optional<Json> page_positions(const Json& positions, LeftOut& left) {
    // A mapping is passed through without checking its values; only a list is filtered.
    if (positions.is_object()) return positions;
    if (positions.is_array()) return mappings_of(positions, left.positions);
    // A value of any other shape, such as a number or a string, is counted once for the whole
    // value.
    ++left.positions;
    return std::nullopt;
}

}  // namespace

std::string LeftOut::text() const {
    std::string out;
    // Each nonzero count adds "n noun" after a ", " separator, so all-zero counts give an empty
    // string. For example, points 2 and positions 1 give "2 equity points, 1 positions entry".
    const auto part = [&out](std::size_t n, const char* one, const char* many) {
        if (n == 0) return;
        if (!out.empty()) out += ", ";
        out += std::to_string(n) + " " + (n == 1 ? one : many);
    };
    part(points, "equity point", "equity points");
    part(trades, "trade", "trades");
    part(positions, "positions entry", "positions entries");
    return out;
}

std::string page_json(const Json& value) { return core::to_json_text(value, {.non_finite = core::NonFinite::Null}); }

DashboardState::DashboardState(std::string bot_id, std::vector<std::string> symbols, std::size_t max_history,
                               std::size_t max_trades)
    : max_history_(max_history), max_trades_(max_trades) {
    // The key set is fixed here: hydrate takes over only keys that already exist, so "updated_at"
    // is always present.
    state_ = Json::object();
    state_["bot"] = Json{{"id", std::move(bot_id)}, {"symbols", std::move(symbols)}};
    state_["status"] = "starting";
    state_["equity"] = 0.0;
    state_["cash"] = 0.0;
    state_["positions_value"] = 0.0;
    state_["positions"] = Json::array();
    state_["prices"] = Json::object();
    state_["metrics"] = Json::object();
    state_["recent_trades"] = Json::array();
    state_["last_cycle"] = Json::object();
    state_["updated_at"] = "";
}

LeftOut DashboardState::hydrate(const Json& snapshot) {
    LeftOut left;
    if (!snapshot.is_object()) return left;
    std::scoped_lock lock(mutex_);
    // The bot entry is saved and put back after the copy, so a snapshot from another id or symbol
    // list cannot replace it.
    const Json bot = state_["bot"];
    for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
        // Values are copied without checks, "status" included; "equity_history" is not a state
        // key, so it is handled below.
        if (state_.contains(it.key())) state_[it.key()] = it.value();
    }
    state_["bot"] = bot;
    auto positions = page_positions(state_["positions"], left);
    state_["positions"] = positions ? std::move(*positions) : Json::array();
    state_["recent_trades"] = mappings_of(state_["recent_trades"], left.trades);
    // The history is cleared even when the snapshot has no "equity_history". Trimming from the
    // front keeps the newest max_history points.
    history_.clear();
    if (const auto it = snapshot.find("equity_history"); it != snapshot.end()) {
        for (Json& point : mappings_of(*it, left.points)) history_.push_back(std::move(point));
        while (history_.size() > max_history_) history_.pop_front();
    }
    return left;
}

LeftOut DashboardState::apply(const Json& payload) {
    std::scoped_lock lock(mutex_);
    return apply_locked(payload);
}

std::string DashboardState::render_update() const {
    std::scoped_lock lock(mutex_);
    // Written piece by piece: the state is rendered in place, never copied.
    std::string out = R"({"type": "update", "state": )";
    // The state holds no equity history, so each update sends only the newest point, not the whole
    // series.
    out += page_json(state_);
    out += R"(, "point": )";
    out += history_.empty() ? "null" : page_json(history_.back());
    out += '}';
    return out;
}

LeftOut DashboardState::apply_locked(const Json& payload) {
    LeftOut left;
    if (!payload.is_object()) return left;
    if (payload.value("type", "") == "intraday") {
        // Intraday points update the last prices only.
        const auto rows = payload.find("rows");
        const auto symbol = payload.find("symbol");
        // If any of these checks fails, the payload is dropped silently and nothing is counted in
        // the result.
        if (rows != payload.end() && rows->is_array() && !rows->empty() && symbol != payload.end() &&
            symbol->is_string()) {
            const Json& last = rows->back();
            // "price" wins over "close"; the first one that is numeric is used. For example,
            // {"price": "n/a", "close": 101.5} sets 101.5.
            for (const char* key : {"price", "close"}) {
                if (last.is_object() && last.contains(key) && is_number(last[key])) {
                    state_["prices"][symbol->get<std::string>()] = last[key];
                    break;
                }
            }
        }
        return left;
    }
    // Read once, because the status serves three uses: a status payload, the badge during a
    // report, and "last_cycle".
    const Json status = payload.value("status", Json(nullptr));
    if (payload.value("type", "") == "status") {
        // A status payload sets any string, not only the engine states, and returns before any
        // other field is read.
        if (status.is_string()) state_["status"] = status;
        return left;
    }
    if (engine_state(status)) state_["status"] = status;
    for (const char* key : {"equity", "cash", "positions_value", "metrics"}) {
        // A null leaves the shown figure as it is; any other value is taken unchecked.
        if (payload.contains(key) && !payload[key].is_null()) state_[key] = payload[key];
    }
    if (const auto it = payload.find("positions"); it != payload.end() && !it->is_null()) {
        if (auto positions = page_positions(*it, left)) state_["positions"] = std::move(*positions);
    }
    // A report's prices are those of all its symbols: they replace the shown
    // ones (intraday points update one symbol at a time above).
    if (payload.contains("prices") && payload["prices"].is_object()) state_["prices"] = payload["prices"];
    const Json timestamp = payload.value("timestamp", Json(nullptr));
    if (timestamp.is_string()) state_["updated_at"] = timestamp;
    // A point needs both a string timestamp and a numeric equity; its cash and positions_value may
    // be null.
    if (timestamp.is_string() && payload.contains("equity") && is_number(payload["equity"])) {
        Json point = Json::object();
        point["timestamp"] = timestamp;
        point["equity"] = payload["equity"];
        point["cash"] = payload.value("cash", Json(nullptr));
        point["positions_value"] = payload.value("positions_value", Json(nullptr));
        history_.push_back(std::move(point));
        while (history_.size() > max_history_) history_.pop_front();
    }
    if (payload.contains("trades") && payload["trades"].is_array() && !payload["trades"].empty()) {
        Json& recent = state_["recent_trades"];
        const Json fresh = mappings_of(payload["trades"], left.trades);
        Json merged = Json::array();
        // The fresh trades go first, in reverse, so the payload's last trade ends up at the top.
        // Older shown trades then fill up to max_trades. The cap limits only the trades carried
        // over: with 50 shown and 3 fresh, the result is 3 + 47. A batch that is not empty but
        // holds no mappings still trims the shown trades to max_trades.
        for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) merged.push_back(*it);
        for (const auto& t : recent) {
            if (merged.size() >= max_trades_) break;
            merged.push_back(t);
        }
        recent = std::move(merged);
    }
    // "last_cycle" is replaced as a whole. Its "trades" are the payload's raw list, not filtered,
    // and missing fees and slippage become 0.
    if (payload.contains("batches") || payload.contains("total_fees")) {
        Json cycle = Json::object();
        cycle["timestamp"] = timestamp.is_string() ? timestamp : Json("");
        cycle["trades"] = payload.value("trades", Json::array());
        cycle["batches"] = payload.value("batches", Json::array());
        cycle["total_fees"] = payload.value("total_fees", 0.0);
        cycle["avg_slippage_bps"] = payload.value("avg_slippage_bps", 0.0);
        // The cycle's own status is kept here even when it is not an engine state.
        if (status.is_string()) cycle["status"] = status;
        state_["last_cycle"] = std::move(cycle);
    }
    return left;
}

Json DashboardState::snapshot() const {
    std::scoped_lock lock(mutex_);
    Json out = Json::object();
    for (auto it = state_.begin(); it != state_.end(); ++it) {
        // The history is added when the loop reaches "updated_at", which always exists, so every
        // snapshot holds "equity_history".
        if (it.key() == "updated_at") {
            Json history = Json::array();
            for (const auto& point : history_) history.push_back(point);
            out["equity_history"] = std::move(history);
        }
        out[it.key()] = it.value();
    }
    return out;
}

}  // namespace velmora::dashboard
