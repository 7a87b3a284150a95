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
// read before it are kept), a file that vanishes while read, a session id
// that is no single folder name (it names no session: as if the session's
// folder were missing). Faults that reach the caller: a file that
// cannot be read for another reason, bytes that are not UTF-8, a decoded
// value that is not a mapping where keys are read (core::TypeError), a
// session id that is not text (core::TypeError). A caller that shows what it
// can (the dashboard) passes a list instead: each such fault then leaves out
// only what it touches, and is named in the list; lines of one file are named
// as one, by the first of them with how many there were. Such a caller is
// also held to the session writer's rule for names (core::text::name_fault):
// a registry line or a session information whose ids or symbols break it is
// left out and named, as the writer leaves it out of its own list, and a
// session id that breaks it names no session. The plain
// calls keep such records as they stand, since an earlier version, which had
// no bound on names, may have written them.
//
// The bot id names a folder: one that is not a single folder name (empty,
// "." or "..", or holding "/" or "\\") is refused when the loader is built,
// with core::ValueError "invalid bot id: '<id>'".

#include <filesystem>
#include <string>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::dashboard {

/// What a loader call given a list left out because it could not be read
/// or held no valid record: a past session, a line of the session registry
/// or the registry as a whole, one file of the latest session, or the lines
/// of a session's or the bot's JSON-lines file that hold no mapping or are
/// not UTF-8 (named by the first of them, with how many there were).
struct Unreadable {
    /// What was left out, in the same words on every call, so that a caller
    /// can name each once: "past session 's3'", "line 6 of sessions.jsonl",
    /// "sessions.jsonl", "trades.csv of session 's3'", "active_session.json",
    /// "line 4 of equity_history.jsonl of session 's3'".
    std::string what;
    /// Why, as an error text fit for a log line.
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
    /// empty state. A file that cannot be read fails the call; given
    /// `unreadable`, it is read as missing instead and named there (an
    /// active-session pointer that cannot be read leads to the bot-level
    /// files, as one that does not decode does), and so is a line of its
    /// JSON-lines files that holds no mapping or is not UTF-8, so that the
    /// rest of the state is kept.
    core::Json load_latest_session(std::vector<Unreadable>* unreadable = nullptr) const;
    /// The states of the `limit` newest sessions of the registry that hold
    /// equity points, newest first. The limit is applied before sessions
    /// without points are left out; a negative limit drops that many of the
    /// oldest instead. A registry line or a session whose files cannot be
    /// read fails the call; given `unreadable`, it is left out instead and
    /// named there, so that one damaged line or session hides none of the
    /// others (a registry that cannot be read at all gives no sessions and
    /// is named; its lines that are left out are named as one); a line of a
    /// session's JSON-lines files that holds no mapping or is not UTF-8
    /// costs only itself and is named.
    std::vector<core::Json> load_all_sessions(long long limit = 10,
                                              std::vector<Unreadable>* unreadable = nullptr) const;

    /// Given `unreadable`, a file of the session that cannot be read is read
    /// as missing and named there. Given `left_out`, a line of its
    /// JSON-lines files that holds no mapping or is not UTF-8 is passed over,
    /// as one that does not decode is, and named there; without it such
    /// lines are kept as they stand, and a last equity point or positions
    /// record that is no mapping fails the call.
    core::Json _load_session_data(const core::Json& session_id, std::vector<Unreadable>* unreadable = nullptr,
                                  std::vector<Unreadable>* left_out = nullptr) const;
    core::Json _load_equity_history(const std::filesystem::path& session_dir,
                                    std::vector<Unreadable>* left_out = nullptr) const;
    core::Json _load_trades(const std::filesystem::path& session_dir) const;
    core::Json _load_latest_positions(const std::filesystem::path& session_dir,
                                      std::vector<Unreadable>* left_out = nullptr) const;
    core::Json _build_latest_snapshot(const core::Json& equity_history, const core::Json& positions_snapshot,
                                      const core::Json& session_info) const;
    core::Json _load_file_telemetry_data(std::vector<Unreadable>* unreadable = nullptr) const;
    core::Json _empty_state() const;

private:
    std::string bot_id_;
    std::filesystem::path log_dir_;
};

}  // namespace velmora::dashboard
