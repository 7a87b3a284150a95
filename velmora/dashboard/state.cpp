#include "velmora/dashboard/state.hpp"

#include <utility>

namespace velmora::dashboard {
namespace {

using core::Json;

bool is_number(const Json& v) { return v.is_number(); }

// The states of a running engine, as its status payloads name them.
bool engine_state(const Json& status) {
    if (!status.is_string()) return false;
    const std::string& s = status.get_ref<const std::string&>();
    return s == "starting" || s == "running" || s == "waiting for market open" || s == "stopped" || s == "error";
}

}  // namespace

std::string page_json(const Json& value) { return core::to_json_text(value, {.non_finite = core::NonFinite::Null}); }

DashboardState::DashboardState(std::string bot_id, std::vector<std::string> symbols, std::size_t max_history,
                               std::size_t max_trades)
    : max_history_(max_history), max_trades_(max_trades) {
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

void DashboardState::hydrate(const Json& snapshot) {
    if (!snapshot.is_object()) return;
    std::scoped_lock lock(mutex_);
    const Json bot = state_["bot"];
    for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
        if (state_.contains(it.key())) state_[it.key()] = it.value();
    }
    state_["bot"] = bot;
    if (!state_["recent_trades"].is_array()) state_["recent_trades"] = Json::array();
    history_.clear();
    if (const auto it = snapshot.find("equity_history"); it != snapshot.end() && it->is_array()) {
        for (const auto& point : *it) history_.push_back(point);
        while (history_.size() > max_history_) history_.pop_front();
    }
}

void DashboardState::apply(const Json& payload) {
    std::scoped_lock lock(mutex_);
    apply_locked(payload);
}

std::string DashboardState::render_update() const {
    std::scoped_lock lock(mutex_);
    // Written piece by piece: the state is rendered in place, never copied.
    std::string out = R"({"type": "update", "state": )";
    out += page_json(state_);
    out += R"(, "point": )";
    out += history_.empty() ? "null" : page_json(history_.back());
    out += '}';
    return out;
}

void DashboardState::apply_locked(const Json& payload) {
    if (!payload.is_object()) return;
    if (payload.value("type", "") == "intraday") {
        // Intraday points update the last prices only.
        const auto rows = payload.find("rows");
        const auto symbol = payload.find("symbol");
        if (rows != payload.end() && rows->is_array() && !rows->empty() && symbol != payload.end() &&
            symbol->is_string()) {
            const Json& last = rows->back();
            for (const char* key : {"price", "close"}) {
                if (last.is_object() && last.contains(key) && is_number(last[key])) {
                    state_["prices"][symbol->get<std::string>()] = last[key];
                    break;
                }
            }
        }
        return;
    }
    const Json status = payload.value("status", Json(nullptr));
    if (payload.value("type", "") == "status") {
        if (status.is_string()) state_["status"] = status;
        return;
    }
    if (engine_state(status)) state_["status"] = status;
    for (const char* key : {"equity", "cash", "positions_value", "metrics", "positions"}) {
        if (payload.contains(key) && !payload[key].is_null()) state_[key] = payload[key];
    }
    // A report's prices are those of all its symbols: they replace the shown
    // ones (intraday points update one symbol at a time above).
    if (payload.contains("prices") && payload["prices"].is_object()) state_["prices"] = payload["prices"];
    const Json timestamp = payload.value("timestamp", Json(nullptr));
    if (timestamp.is_string()) state_["updated_at"] = timestamp;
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
        Json merged = Json::array();
        for (auto it = payload["trades"].rbegin(); it != payload["trades"].rend(); ++it) merged.push_back(*it);
        for (const auto& t : recent) {
            if (merged.size() >= max_trades_) break;
            merged.push_back(t);
        }
        recent = std::move(merged);
    }
    if (payload.contains("batches") || payload.contains("total_fees")) {
        Json cycle = Json::object();
        cycle["timestamp"] = timestamp.is_string() ? timestamp : Json("");
        cycle["trades"] = payload.value("trades", Json::array());
        cycle["batches"] = payload.value("batches", Json::array());
        cycle["total_fees"] = payload.value("total_fees", 0.0);
        cycle["avg_slippage_bps"] = payload.value("avg_slippage_bps", 0.0);
        if (status.is_string()) cycle["status"] = status;
        state_["last_cycle"] = std::move(cycle);
    }
}

Json DashboardState::snapshot() const {
    std::scoped_lock lock(mutex_);
    Json out = Json::object();
    for (auto it = state_.begin(); it != state_.end(); ++it) {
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
