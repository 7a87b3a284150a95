/*
 * Stores each run of one bot as JSON files. TradingSession converts to and from a JSON object that
 * has exactly eight keys. Runbook writes that object in three places: a per-session info file, a
 * line appended to a shared registry, and a pointer file that names the session started last.
 * end_session only acts once start_session (or get_active_session) has set the current session; it
 * rewrites the same info file and appends a second registry line with the same id.
 * get_active_session prefers the in-memory session and otherwise follows the pointer.
 * get_all_sessions replays the registry so that a later line of an id replaces an earlier one.
 */
#include "velmora/trader_core/execution/runbook.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <ostream>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/fs.hpp"
#include "velmora/core/text.hpp"
#include "velmora/core/uuid.hpp"

namespace velmora::trader_core::execution {
namespace {

namespace stdfs = std::filesystem;
using core::Json;

// The complete key set of a stored record: from_dict rejects any key outside it and requires every
// key in it.
constexpr std::string_view kFields[] = {"session_id", "bot_id", "start_time", "end_time",
                                        "mode",       "initial_cash", "symbols", "config"};

// Indent 2 with ASCII escaping, used for the info file and the pointer; registry lines use compact
// one-line text instead.
std::string pretty(const Json& value) { return core::to_json_text(value, {.indent = 2, .ensure_ascii = true}); }

void print_line(const std::string& line) { std::cout << line << std::endl; }

// One registry line: the record's one-line JSON and its line feed in a single
// append, so a concurrent writer or a crash can never split a line.
void append_line(const stdfs::path& file, std::string line) {
    line += '\n';
    core::fs::append_file(file, line);
}

// A time that is not text is a TypeError before parsing is attempted; text that parse_iso refuses
// raises from parse_iso itself.
core::DateTime time_field(const Json& value, std::string_view key) {
    if (!value.is_string())
        throw core::TypeError(fmt::format("{} must be a str, not {}", key, core::kind_name(value)));
    return core::DateTime::parse_iso(value.get_ref<const std::string&>());
}

// Values that mean "no end time" in a stored record.
bool counts_as_unset(const Json& v) {
    // Covers null, false, any number equal to 0 (0 and 0.0 alike) and the empty string, so
    // {"end_time": 0} loads as an open session. The same test decides whether a pointer's
    // session_id counts as absent.
    return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0) ||
           (v.is_string() && v.get_ref<const std::string&>().empty());
}

// Reads a JSON file; none when it is absent or not JSON at all.
std::optional<Json> read_json_file(const stdfs::path& file) {
    std::string text;
    // Only a missing file becomes none; any other read error propagates to the caller.
    try {
        text = core::fs::read_file(file);
    } catch (const core::FileNotFoundError&) {
        return std::nullopt;
    }
    // Text that is not JSON becomes none rather than an error.
    try {
        return core::parse_json(text);
    } catch (const core::ValueError&) {
        return std::nullopt;
    }
}

// A session writer killed in the middle of a write leaves its temporary in
// its session folder, and no later write of that folder comes to clean it:
// each run writes a folder of its own. A start therefore clears the bot
// folder and every session folder in it (symbolic links are not followed);
// a temporary that a live writer holds stays.
void remove_stale_session_temporaries(const stdfs::path& bot_dir) {
    // The bot folder is cleaned first, then each session folder one level down; deeper folders are
    // not visited.
    core::fs::remove_stale_temporaries(bot_dir);
    std::error_code ec;
    // With the error_code overloads, a folder that cannot be listed, or a failed step, ends the
    // loop quietly instead of throwing.
    for (stdfs::directory_iterator it(bot_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // The symlink test comes first, so a link pointing at a folder elsewhere is never cleaned.
        if (!it->is_symlink(type_ec) && it->is_directory(type_ec)) core::fs::remove_stale_temporaries(it->path());
    }
}

// Why a stored record is no valid record of this store: the first of its
// ids and symbols that is no name (core::text::name_fault), or none.
std::optional<std::string> name_fault_of(const TradingSession& s) {
    using namespace core::text;
    // Checks the session id, then the bot id, then the symbols in stored order, and returns the
    // first fault found.
    if (auto fault = name_fault(kSessionId, s.session_id)) return fault;
    if (auto fault = name_fault(kBotId, s.bot_id)) return fault;
    for (const auto& symbol : s.symbols)
        if (auto fault = name_fault(kSymbol, symbol)) return fault;
    return std::nullopt;
}

}  // namespace

// An open session writes null for end_time, which counts_as_unset reads back as open, so a record
// survives the round trip.
Json TradingSession::to_dict() const {
    Json out = Json::object();
    out["session_id"] = session_id;
    out["bot_id"] = bot_id;
    out["start_time"] = start_time.iso();
    out["end_time"] = end_time ? Json(end_time->iso()) : Json(nullptr);
    out["mode"] = mode;
    out["initial_cash"] = initial_cash;
    out["symbols"] = symbols;
    out["config"] = config;
    return out;
}

TradingSession TradingSession::from_dict(const Json& data) {
    if (!data.is_object())
        throw core::TypeError(fmt::format("TradingSession.from_dict() needs a dict, not {}", core::kind_name(data)));
    // start_time is looked up before the key-set checks, so a record without it is a KeyError even
    // when it also has unknown keys; both readers treat KeyError as "no session".
    auto start = data.find("start_time");
    if (start == data.end()) throw core::KeyError("'start_time'");
    TradingSession s;
    // Both times are parsed before the unknown-key check, so a bad time fails first.
    s.start_time = time_field(*start, "start_time");
    if (auto end = data.find("end_time"); end != data.end() && !counts_as_unset(*end))
        s.end_time = time_field(*end, "end_time");
    // Each key is compared against kFields; the first unknown key is a TypeError.
    for (auto it = data.begin(); it != data.end(); ++it)
        if (std::find(std::begin(kFields), std::end(kFields), it.key()) == std::end(kFields))
            throw core::TypeError(
                fmt::format("TradingSession() got an unexpected keyword argument {}", core::text::quoted(it.key())));
    // All eight keys must be present, end_time included; an open session is stored with an
    // explicit null.
    for (std::string_view key : kFields)
        if (!data.contains(key))
            throw core::TypeError(fmt::format("TradingSession() missing 1 required argument: '{}'", key));
    s.session_id = core::as_string(data["session_id"], "session_id");
    s.bot_id = core::as_string(data["bot_id"], "bot_id");
    s.mode = core::as_string(data["mode"], "mode");
    s.initial_cash = core::as_double(data["initial_cash"], "initial_cash");
    const Json& symbols = data["symbols"];
    if (!symbols.is_array())
        throw core::TypeError(fmt::format("symbols must be a list, not {}", core::kind_name(symbols)));
    // Every symbol must be text; the name rule is applied later by name_fault_of, not here.
    for (const auto& sym : symbols) s.symbols.push_back(core::as_string(sym, "symbol"));
    const Json& config = data["config"];
    // Unlike start_session, null is refused here; a stored config must already be an object.
    if (!config.is_object())
        throw core::TypeError(fmt::format("config must be a dict, not {}", core::kind_name(config)));
    s.config = config;
    return s;
}

// Renders the record in a Python-like repr, with an open end time shown as None.
std::ostream& operator<<(std::ostream& os, const TradingSession& s) {
    return os << "TradingSession(session_id=" << core::text::quoted(s.session_id)
              << ", bot_id=" << core::text::quoted(s.bot_id) << ", start_time=" << s.start_time.iso()
              << ", end_time=" << (s.end_time ? s.end_time->iso() : std::string("None"))
              << ", mode=" << core::text::quoted(s.mode) << ", initial_cash=" << core::text::float_repr(s.initial_cash)
              << ", symbols=" << core::to_json_text(Json(s.symbols)) << ", config=" << core::to_json_text(s.config)
              << ")";
}

// The bot id is validated in the initializer, before any folder is created.
Runbook::Runbook(std::string bot_id, const stdfs::path& log_dir)
    : bot_id_(core::fs::safe_component(bot_id, core::text::kBotId)) {
    // log_dir_ holds the bot folder, not the root that was passed in.
    log_dir_ = log_dir / bot_id_;
    std::error_code ec;
    stdfs::create_directories(log_dir_, ec);
    if (ec) throw core::OSError(fmt::format("cannot create folder {}: {}", log_dir_.string(), ec.message()));
    sessions_file_ = log_dir_ / "sessions.jsonl";
    active_pointer_ = log_dir_ / "active_session.json";
}

// The id is validated on every call, so a pointer naming something like "../x" raises instead of
// leaving the bot folder.
stdfs::path Runbook::get_session_dir(const std::string& session_id) const {
    return log_dir_ / core::fs::safe_component(session_id, core::text::kSessionId);
}

TradingSession Runbook::start_session(std::string mode, double initial_cash, std::vector<std::string> symbols,
                                      Json config) {
    // Only null or an object is accepted; null is turned into {} further down.
    if (!config.is_null() && !config.is_object())
        throw core::TypeError(fmt::format("config must be a dict, not {}", core::kind_name(config)));
    // Listed again by every reader of the session files.
    for (const auto& symbol : symbols) core::text::check_name(core::text::kSymbol, symbol);
    const core::DateTime now = core::now_utc();
    TradingSession s;
    // A start at 09:30:05 UTC gives an id of the form YYYYMMDD_093005_ followed by the first eight
    // characters of a random UUID. Two starts in the same second differ only in that suffix.
    s.session_id = now.strftime("%Y%m%d_%H%M%S") + "_" + core::uuid4().substr(0, 8);
    s.bot_id = bot_id_;
    s.start_time = now;
    s.mode = std::move(mode);
    s.initial_cash = initial_cash;
    s.symbols = std::move(symbols);
    // A null or empty config is replaced by a fresh empty object.
    s.config = (config.is_object() && !config.empty()) ? std::move(config) : Json::object();
    // The record is built once, before any disk write, so the info file and the registry line
    // carry identical content.
    const Json record = s.to_dict();

    remove_stale_session_temporaries(log_dir_);
    const stdfs::path dir = get_session_dir(s.session_id);
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) throw core::OSError(fmt::format("cannot create folder {}: {}", dir.string(), ec.message()));
    print_line(fmt::format("[Runbook] Created session directory: {}", dir.string()));

    const stdfs::path info = dir / "session_info.json";
    // create_parents is false because the folder was just created above.
    core::fs::write_file_atomic(info, pretty(record), /*create_parents=*/false);
    print_line(fmt::format("[Runbook] Wrote session info: {}", info.string()));

    // If this append fails, the info file already exists but the registry has no line for the
    // session, and current_ keeps its old value.
    append_line(sessions_file_, core::to_json_text(record));
    print_line(fmt::format("[Runbook] Appended to sessions registry: {}", sessions_file_.string()));

    Json pointer = Json::object();
    pointer["session_id"] = s.session_id;
    pointer["updated_at"] = now.iso();
    core::fs::write_file_atomic(active_pointer_, pretty(pointer), /*create_parents=*/false);
    print_line(fmt::format("[Runbook] Updated active session pointer: {}", active_pointer_.string()));

    // current_ is set only after all three writes have succeeded.
    current_ = s;
    return s;
}

void Runbook::end_session() {
    if (!current_) return;
    // Calling end_session twice appends two end lines for the same id; get_all_sessions keeps the
    // last one.
    current_->end_time = core::now_utc();
    const Json record = current_->to_dict();
    core::fs::write_file_atomic(get_session_dir(current_->session_id) / "session_info.json", pretty(record),
                                /*create_parents=*/false);
    append_line(sessions_file_, core::to_json_text(record));
}

std::optional<TradingSession> Runbook::get_active_session() {
    // A cached session wins even if another process has moved the pointer since.
    if (current_) return current_;
    std::error_code ec;
    // An error while checking existence is treated as "no pointer".
    if (!stdfs::exists(active_pointer_, ec)) return std::nullopt;
    const std::optional<Json> pointer = read_json_file(active_pointer_);
    if (!pointer) return std::nullopt;
    if (!pointer->is_object())
        throw core::TypeError(fmt::format("session pointer must be a dict, not {}", core::kind_name(*pointer)));
    auto id = pointer->find("session_id");
    // An id of null, false, 0 or "" means no active session; any other non-text value is a
    // TypeError.
    if (id == pointer->end() || counts_as_unset(*id)) return std::nullopt;
    if (!id->is_string())
        throw core::TypeError(fmt::format("session_id must be a str, not {}", core::kind_name(*id)));
    const stdfs::path info = get_session_dir(id->get_ref<const std::string&>()) / "session_info.json";
    if (!stdfs::exists(info, ec)) return std::nullopt;
    const std::optional<Json> data = read_json_file(info);
    if (!data) return std::nullopt;
    try {
        TradingSession s = TradingSession::from_dict(*data);
        // A name fault becomes a ValueError, and ValueError and TypeError both escape this try;
        // only KeyError is turned into none.
        if (const auto fault = name_fault_of(s)) throw core::ValueError(*fault);
        current_ = std::move(s);
    } catch (const core::KeyError&) {
        return std::nullopt;
    }
    return current_;
}

std::vector<TradingSession> Runbook::get_all_sessions() const {
    std::vector<TradingSession> sessions;
    std::error_code ec;
    // No registry yet means an empty list.
    if (!stdfs::exists(sessions_file_, ec)) return sessions;
    std::string text;
    try {
        text = core::fs::read_file(sessions_file_);
    } catch (const core::FileNotFoundError&) {
        return sessions;
    }
    std::unordered_set<std::string> seen;
    std::size_t pos = 0;
    // Splits the text on line feeds, so a last line without a trailing newline is still read.
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = core::text::strip(std::string_view(text).substr(pos, end - pos));
        pos = end + 1;
        if (line.empty()) continue;
        Json data;
        try {
            data = core::parse_json(line);
        } catch (const core::ValueError&) {
            continue;
        }
        // Lines that are not objects, or that lack start_time, are skipped before from_dict can
        // throw. A ValueError from bad time text is not caught and propagates.
        if (!data.is_object() || !data.contains("start_time")) continue;
        TradingSession s;
        try {
            s = TradingSession::from_dict(data);
        } catch (const core::TypeError&) {
            continue;
        } catch (const core::KeyError&) {
            continue;
        }
        if (name_fault_of(s)) continue;
        // For a repeated id, the earlier entry is erased and the new one appended. For example,
        // the start line of session A is kept at first; when A's end line arrives, the open entry
        // is removed and the ended one added.
        if (!seen.insert(s.session_id).second)
            std::erase_if(sessions, [&](const TradingSession& o) { return o.session_id == s.session_id; });
        sessions.push_back(std::move(s));
    }
    // Newest start first. The stable sort keeps registry order for equal starts.
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const TradingSession& a, const TradingSession& b) { return a.start_time > b.start_time; });
    return sessions;
}

std::optional<TradingSession> Runbook::get_latest_session() const {
    // Reads and parses the whole registry on every call.
    std::vector<TradingSession> all = get_all_sessions();
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
}

}  // namespace velmora::trader_core::execution
