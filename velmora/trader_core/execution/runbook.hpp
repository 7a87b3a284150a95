#pragma once
// Trading sessions on disk: every run of a bot is one session with an id, its
// start and end time, a free-text mode, the starting cash, the symbols and a
// snapshot of the caller's settings.
//
//   Runbook book("bot-1", "logs");
//   book.start_session("paper-live", 1'000'000.0, {"OGDC", "HBL"}, Json{{"cycle_minutes", 15}});
//   ...
//   book.end_session();
//
// Layout under <log_dir>/<bot_id>/ (the dashboard's session reader reads the
// same files):
//   sessions.jsonl               one JSON line per start and per end; the last
//                                line of an id is its current state
//   active_session.json          {"session_id", "updated_at"} of the most
//                                recently started session
//   <session_id>/session_info.json   the session record, indent 2
// All three are ASCII only. The info file and the pointer are replaced through
// a temporary file and a rename, and each registry line is appended with one
// write, so a crash never leaves a torn file or a half line behind.
//
// Session ids are "%Y%m%d_%H%M%S" of the UTC start, "_" and 8 random hex
// digits. Ids (bot and session) become folder names, so each must be a single
// path component, and like the symbols each must be a name
// (core::text::name_fault): ValueError otherwise, before anything is created.
// A stored record whose ids or symbols are no names is no valid record.
// Not thread-safe; no locking between processes (the last writer wins).

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/datetime.hpp"
#include "velmora/core/json.hpp"

namespace velmora::trader_core::execution {

/// One run of a bot.
struct TradingSession {
    std::string session_id;
    std::string bot_id;
    core::DateTime start_time;
    std::optional<core::DateTime> end_time;
    std::string mode;
    double initial_cash = 0.0;
    std::vector<std::string> symbols;
    core::Json config = core::Json::object();

    /// The eight fields as a JSON object, in field order; times as ISO text,
    /// an open session's end time as null.
    core::Json to_dict() const;
    /// The record from a JSON object with exactly the eight keys. An
    /// "end_time" of null, false, 0 or "" means the session is open.
    /// KeyError "'start_time'" without a start time; TypeError for data that
    /// is not an object, a missing or unknown key, or a value of the wrong
    /// kind (a time that is not text among them); ValueError for time text
    /// that is not ISO 8601.
    static TradingSession from_dict(const core::Json& data);

    friend bool operator==(const TradingSession&, const TradingSession&) = default;
};

/// TradingSession(session_id='...', bot_id='...', start_time=..., ...).
std::ostream& operator<<(std::ostream& os, const TradingSession& session);

class Runbook {
public:
    /// Creates <log_dir>/<bot_id> with its parents. ValueError for a bot id
    /// that is not a single path component; OSError when the folder cannot be
    /// created.
    Runbook(std::string bot_id, const std::filesystem::path& log_dir);

    const std::string& bot_id() const { return bot_id_; }
    /// The bot folder, <log_dir>/<bot_id>.
    const std::filesystem::path& log_dir() const { return log_dir_; }
    const std::filesystem::path& sessions_file() const { return sessions_file_; }
    const std::filesystem::path& active_pointer() const { return active_pointer_; }
    const std::optional<TradingSession>& current_session() const { return current_; }

    /// Starts a session now (UTC): creates its folder, writes its info file,
    /// appends it to the registry and points the pointer at it, printing one
    /// "[Runbook] ..." line to standard output after each step. `config` must
    /// be an object or null (TypeError otherwise); null or empty is stored as
    /// {}. A symbol that is no name is a ValueError before anything is
    /// written. On a failure the error propagates, what earlier steps wrote
    /// stays and the current session is unchanged.
    TradingSession start_session(std::string mode, double initial_cash, std::vector<std::string> symbols,
                                 core::Json config = nullptr);

    /// Ends the current session: sets its end time to now (UTC), rewrites its
    /// info file and appends its end line to the registry. Does nothing
    /// without a current session; the ended session stays current.
    void end_session();

    /// The current session, or else the session the pointer names, read from
    /// its info file (it then becomes current). None when there is no pointer,
    /// no usable id, no info file, or either file is malformed JSON or the
    /// info file has no start time. Other faults propagate: a pointer that is
    /// not an object or whose id is not text (TypeError) or not a single path
    /// component or no name (ValueError), an info file that is not a valid
    /// record (one whose ids or symbols are no names: ValueError).
    std::optional<TradingSession> get_active_session();

    /// Every session of the registry, the last line of each id winning,
    /// newest start first (stable for equal starts). Blank lines, malformed
    /// JSON and lines that are not valid records (ids or symbols that are no
    /// names among them) are skipped; time text that is not ISO 8601
    /// propagates as ValueError.
    std::vector<TradingSession> get_all_sessions() const;

    /// <log_dir>/<bot_id>/<session_id>; nothing is created. ValueError for an
    /// id that is not a single path component or no name.
    std::filesystem::path get_session_dir(const std::string& session_id) const;

    /// The first of get_all_sessions(), or none.
    std::optional<TradingSession> get_latest_session() const;

private:
    std::string bot_id_;
    std::filesystem::path log_dir_;
    std::filesystem::path sessions_file_;
    std::filesystem::path active_pointer_;
    std::optional<TradingSession> current_;
};

}  // namespace velmora::trader_core::execution
