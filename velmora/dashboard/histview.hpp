#pragma once
// SessionHistview: rebuilds one bot's dashboard state from the files its
// earlier runs left under <log_dir>/<bot_id>, so the dashboard can show the
// trading history again after a restart. It only reads: nothing is written,
// cached, logged or printed, and every call reads the files anew.
//
//   SessionHistview view("bot-1", "logs");
//   core::Json state = view.load_latest_session();     // a SessionState
//   std::vector<core::Json> past = view.load_all_sessions(5);
//
// Files (written by Runbook and the telemetry sinks, any of them may be
// missing): active_session.json, sessions.jsonl, trades.csv and metrics.jsonl
// in the bot folder; session_info.json, equity_history.jsonl, trades.csv and
// positions_snapshot.jsonl in each session folder.
//
// A SessionState is a mapping {"session_id", "session_info",
// "equity_history", "trades", "snapshot"}; "snapshot" is the dashboard's
// snapshot {"bot", "status", "equity", "cash", "positions_value",
// "positions", "prices", "metrics", "recent_trades", "last_cycle",
// "equity_history", "updated_at"} ("status" is "restored", or "no_data" when
// there was nothing to rebuild). Values are passed on as stored: CSV fields
// stay text, JSON values stay as decoded.
//
// Faults that are passed over: an undecodable JSON line (skipped), an
// undecodable pointer or session information (the fallback or an empty
// mapping), a CSV format error (no session trades; the bot-level trades
// read before it are kept), a file that vanishes while read. Faults that
// reach the caller: a file that cannot be read for another reason, bytes that
// are not UTF-8, a decoded value that is not a mapping where keys are read
// (core::TypeError), a session id that is not text (core::TypeError).
//
// The bot id names a folder: one that is not a single folder name (empty,
// "." or "..", or holding "/" or "\\") is refused when the loader is built,
// with core::ValueError "invalid bot id: '<id>'".

#include <filesystem>
#include <string>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::dashboard {

/// A past session that load_all_sessions left out because its files could
/// not be read, with the reason (an error text fit for a log line).
struct UnreadableSession {
    std::string session_id;
    std::string reason;
};

class SessionHistview {
public:
    /// Touches no file. core::ValueError for a bot id that is not one
    /// folder name (see above).
    SessionHistview(std::string bot_id, const std::filesystem::path& log_dir);

    const std::string& bot_id() const { return bot_id_; }
    /// The bot folder, <log_dir>/<bot_id>.
    const std::filesystem::path& log_dir() const { return log_dir_; }

    /// The active session's state, else the bot-level files' state, else the
    /// empty state.
    core::Json load_latest_session() const;
    /// The states of the `limit` newest sessions of the registry that hold
    /// equity points, newest first. The limit is applied before sessions
    /// without points are left out; a negative limit drops that many of the
    /// oldest instead. A session whose files cannot be read fails the call;
    /// given `unreadable`, it is left out instead and named there, so that
    /// one damaged session hides none of the others.
    std::vector<core::Json> load_all_sessions(long long limit = 10,
                                              std::vector<UnreadableSession>* unreadable = nullptr) const;

    core::Json _load_session_data(const core::Json& session_id) const;
    core::Json _load_equity_history(const std::filesystem::path& session_dir) const;
    core::Json _load_trades(const std::filesystem::path& session_dir) const;
    core::Json _load_latest_positions(const std::filesystem::path& session_dir) const;
    core::Json _build_latest_snapshot(const core::Json& equity_history, const core::Json& positions_snapshot,
                                      const core::Json& session_info) const;
    core::Json _load_file_telemetry_data() const;
    core::Json _empty_state() const;

private:
    std::string bot_id_;
    std::filesystem::path log_dir_;
};

}  // namespace velmora::dashboard
