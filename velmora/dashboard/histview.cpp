#include "velmora/dashboard/histview.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <utility>

#include "velmora/core/csv.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/fs.hpp"
#include "velmora/core/text.hpp"

namespace velmora::dashboard {
namespace {

namespace fs = std::filesystem;
using core::Json;

// What `read` gives of the file, or no value when it is missing or vanished
// while it was read. Other read failures (permissions, I/O) go on.
template <class Read>
std::optional<std::string> if_present(const fs::path& path, Read read) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    try {
        return read(path);
    } catch (const core::OSError&) {
        if (!fs::exists(path, ec)) return std::nullopt;
        throw;
    }
}

// The file's text; bytes that are not UTF-8 fail the read.
std::optional<std::string> read_if_present(const fs::path& path) {
    return if_present(path, [](const fs::path& p) { return core::csv::read_text(p); });
}

// The file's bytes as they are, for reading line by line.
std::optional<std::string> bytes_if_present(const fs::path& path) {
    return if_present(path, [](const fs::path& p) { return core::fs::read_file(p); });
}

// `what` for or_left_out: a name given as it stands.
auto named(const char* name) {
    return [name] { return std::string(name); };
}

// Runs `read`. What it throws fails the call, or, given `unreadable`, is
// named there as `what()` and `missing` stands for what could not be read.
template <class T, class What, class Read>
T or_left_out(std::vector<Unreadable>* unreadable, What what, T missing, Read read) {
    try {
        return read();
    } catch (const std::exception& e) {
        if (unreadable == nullptr) throw;
        unreadable->push_back({what(), core::text::error_text(e)});
        return missing;
    }
}

std::optional<Json> decode(std::string_view text) {
    try {
        return core::parse_json(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Calls `visit(line, number)` for every line of `text` that holds more than
// white space, stripped, with its number (the first line is 1).
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
    std::size_t number = 0;
    for (std::size_t begin = 0; begin <= text.size(); ++number) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = core::text::strip(text.substr(begin, end - begin));
        if (!line.empty()) visit(line, number + 1);
        begin = end + 1;
    }
}

std::string not_a_mapping(const Json& value, std::string_view what) {
    return std::string(what) + " must be a mapping, not " + std::string(core::kind_name(value));
}

const Json& require_object(const Json& value, std::string_view what) {
    if (!value.is_object()) throw core::TypeError(not_a_mapping(value, what));
    return value;
}

// The bad lines of one file, named as one: by the first of them, with how
// many there were, so that a file of many damaged lines costs one entry (and
// one log line of a caller that logs what it is given), not one a line.
class BadLines {
public:
    explicit BadLines(std::string file) : file_(std::move(file)) {}

    void add(std::size_t number, std::string why) {
        if (count_++ == 0) first_ = Unreadable{"line " + std::to_string(number) + " of " + file_, std::move(why)};
    }

    // Names them in `to`, when there were any.
    void report(std::vector<Unreadable>& to) {
        if (count_ == 0) return;
        first_.reason += "; " + std::to_string(count_) + (count_ == 1 ? " line" : " lines") +
                         " of the file left out, the others kept";
        to.push_back(std::move(first_));
    }

private:
    std::string file_;
    Unreadable first_;
    std::size_t count_ = 0;
};

// The lines of the JSON-lines file `path` that decode, in file order; blank
// and undecodable lines are passed over (a line being written by a running
// engine is one of them). Without `left_out`, each is kept as it stands, and
// bytes that are not UTF-8 fail the read. Given it, only mappings are kept:
// a line that is not UTF-8 or holds another value (`what` it should be, "an
// equity point") is left out too, and the first of them is named there with
// how many there were, so that one damaged line costs only itself. `file`
// names the file in those words.
std::vector<Json> json_lines(const fs::path& path, const std::string& file, std::string_view what,
                             std::vector<Unreadable>* left_out) {
    std::vector<Json> out;
    if (left_out == nullptr) {
        if (const auto text = read_if_present(path)) {
            for_each_line(*text, [&](std::string_view line, std::size_t) {
                if (auto value = decode(line)) out.push_back(std::move(*value));
            });
        }
        return out;
    }
    const auto bytes = bytes_if_present(path);
    if (!bytes) return out;
    BadLines bad(file);
    for_each_line(*bytes, [&](std::string_view line, std::size_t number) {
        std::string why;
        try {
            auto value = decode(core::csv::decode(std::string(line), "utf-8"));
            if (!value) return;
            if (value->is_object()) {
                out.push_back(std::move(*value));
                return;
            }
            why = not_a_mapping(*value, what);
        } catch (const std::exception& e) {
            why = core::text::error_text(e);
        }
        bad.add(number, std::move(why));
    });
    bad.report(*left_out);
    return out;
}

// How a session's file is named in what a list is given.
std::string session_file(const char* name, const std::string& id) {
    return std::string(name) + " of session " + core::text::quoted(id);
}

// A key's value, or `fallback` only when the key is absent (null stays null).
Json get_or(const Json& object, const std::string& key, Json fallback) {
    const auto it = object.find(key);
    return it == object.end() ? std::move(fallback) : *it;
}

// Why a stored session record (a registry line, a session's information) is
// no valid record, as the session writer holds its own: the first of its ids
// and symbols stored as text that is no name (core::text::name_fault).
std::optional<std::string> record_fault(const Json& record) {
    using namespace core::text;
    const auto fault = [](const NameKind& kind, const Json& value) {
        return value.is_string() ? name_fault(kind, value.get_ref<const std::string&>()) : std::nullopt;
    };
    for (const auto& [key, kind] : {std::pair{"session_id", kSessionId}, std::pair{"bot_id", kBotId}}) {
        if (const auto it = record.find(key); it != record.end()) {
            if (auto f = fault(kind, *it)) return f;
        }
    }
    if (const auto it = record.find("symbols"); it != record.end() && it->is_array()) {
        for (const Json& symbol : *it) {
            if (auto f = fault(kSymbol, symbol)) return f;
        }
    }
    return std::nullopt;
}

// A session id names a folder only when it is one plain component (no NUL
// byte either, which would cut the name short). Given `named`, it must also
// be a name of its kind (core::text::name_fault), as the session writer
// holds its own; the plain calls read the folder an earlier version, which
// had no bound on names, may have named so.
bool plain_component(const std::string& id, bool named) {
    if (id.empty() || id == "." || id == "..") return false;
    if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return false;
    if (id.size() >= 2 && id[1] == ':') return false;  // a drive prefix
    return !named || !core::text::name_fault(core::text::kSessionId, id);
}

struct CsvRecords {
    std::vector<std::string> header;
    std::vector<std::vector<std::optional<std::string>>> rows;  // aligned with header
    bool format_error = false;
};

// Header and records of a CSV text; a record shorter than the header gives
// no value for its missing columns, surplus fields are dropped. Reading stops
// at a format error, keeping what came before it.
CsvRecords read_records(const std::string& text) {
    CsvRecords out;
    core::csv::Reader reader(text, ',', true);
    try {
        if (!reader.next()) return out;
        for (const auto f : reader.fields()) out.header.emplace_back(f);
        while (reader.next()) {
            std::vector<std::optional<std::string>> row(out.header.size());
            const auto fields = reader.fields();
            for (std::size_t i = 0; i < out.header.size() && i < fields.size(); ++i) row[i] = std::string(fields[i]);
            out.rows.push_back(std::move(row));
        }
    } catch (const core::ValueError&) {
        out.format_error = true;
    }
    return out;
}

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// The bot id names the folder that is read: it must be one folder name, so
// that no id can lead the loader outside `log_dir`.
SessionHistview::SessionHistview(std::string bot_id, const std::filesystem::path& log_dir)
    : bot_id_(core::fs::safe_component(bot_id, core::text::kBotId)), log_dir_(log_dir / bot_id_) {}

Json SessionHistview::load_latest_session(std::vector<Unreadable>* unreadable) const {
    // The active session's id; null when the pointer is missing or does not
    // decode.
    const Json id = or_left_out(unreadable, named("active_session.json"), Json(nullptr), [&] {
        const auto text = read_if_present(log_dir_ / "active_session.json");
        const auto pointer = text ? decode(*text) : std::nullopt;
        if (!pointer) return Json(nullptr);
        Json id = get_or(require_object(*pointer, "the active-session pointer"), "session_id", nullptr);
        if (!id.is_null() && !id.is_string()) {
            throw core::TypeError("session_id must be text, not " + std::string(core::kind_name(id)));
        }
        return id;
    });
    if (id.is_string() && !id.get<std::string>().empty()) return _load_session_data(id, unreadable, unreadable);
    std::error_code ec;
    if (fs::is_directory(log_dir_, ec)) return _load_file_telemetry_data(unreadable);
    return _empty_state();
}

std::vector<Json> SessionHistview::load_all_sessions(long long limit, std::vector<Unreadable>* unreadable) const {
    // Given a list, the registry is taken as bytes and checked line by line,
    // so that a line that is not UTF-8 is left out alone.
    const fs::path file = log_dir_ / "sessions.jsonl";
    const auto text = or_left_out(unreadable, named("sessions.jsonl"), std::optional<std::string>(),
                                  [&] { return unreadable ? bytes_if_present(file) : read_if_present(file); });
    if (!text) return {};
    std::vector<std::pair<std::string, std::string>> pairs;  // (start time, id)
    // A registry grows by two lines a session for the bot's whole life: the
    // first-line-wins check must stay linear in it.
    std::unordered_set<std::string> seen;
    BadLines bad("sessions.jsonl");
    for_each_line(*text, [&](std::string_view bytes, std::size_t number) {
        try {
            const auto line = unreadable ? decode(core::csv::decode(std::string(bytes), "utf-8")) : decode(bytes);
            if (!line) return;
            require_object(*line, "a session registry line");
            const Json id = get_or(*line, "session_id", nullptr);
            if (id.is_null()) return;
            if (!id.is_string()) {
                throw core::TypeError("session_id must be text, not " + std::string(core::kind_name(id)));
            }
            // Given a list, as the session writer's own list leaves such a
            // record out; the plain call reads the line as it stands.
            if (unreadable != nullptr) {
                if (auto fault = record_fault(*line)) {
                    bad.add(number, std::move(*fault));
                    return;
                }
            }
            const std::string& sid = id.get_ref<const std::string&>();
            if (sid.empty() || !seen.insert(sid).second) return;
            const Json start = get_or(*line, "start_time", "");
            pairs.emplace_back(start.is_string() ? start.get<std::string>() : core::to_json_text(start), sid);
        } catch (const std::exception& e) {
            if (unreadable == nullptr) throw;
            bad.add(number, core::text::error_text(e));
        }
    });
    if (unreadable != nullptr) bad.report(*unreadable);
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a > b; });
    const auto n = static_cast<long long>(pairs.size());
    const long long keep = limit >= 0 ? std::min(limit, n) : std::max(0LL, n + limit);
    std::vector<Json> out;
    for (long long i = 0; i < keep; ++i) {
        const std::string& id = pairs[static_cast<std::size_t>(i)].second;
        // The lines a session leaves out are named only when it is shown:
        // a session left out whole is named for that alone.
        std::vector<Unreadable> lines;
        Json state = or_left_out(unreadable, [&] { return "past session " + core::text::quoted(id); }, Json(nullptr),
                                 [&] { return _load_session_data(id, nullptr, unreadable ? &lines : nullptr); });
        if (state.is_null() || state["equity_history"].empty()) continue;
        if (unreadable != nullptr)
            unreadable->insert(unreadable->end(), std::make_move_iterator(lines.begin()),
                               std::make_move_iterator(lines.end()));
        out.push_back(std::move(state));
    }
    return out;
}

Json SessionHistview::_load_session_data(const Json& session_id, std::vector<Unreadable>* unreadable,
                                         std::vector<Unreadable>* left_out) const {
    if (!session_id.is_string()) {
        throw core::TypeError("session_id must be text, not " + std::string(core::kind_name(session_id)));
    }
    const std::string id = session_id.get<std::string>();
    const bool listing = unreadable != nullptr || left_out != nullptr;
    std::error_code ec;
    if (!plain_component(id, listing) || !fs::is_directory(log_dir_ / id, ec)) return _empty_state();
    const fs::path dir = log_dir_ / id;
    // Each file is read on its own, so that one that cannot be read is all
    // that a caller with a list loses; the shapes the snapshot needs are
    // checked with it.
    const auto file = [&](const char* name) {
        return [name, &id] { return session_file(name, id); };
    };
    Json info = or_left_out(unreadable, file("session_info.json"), Json::object(), [&] {
        const auto text = read_if_present(dir / "session_info.json");
        auto value = text ? decode(*text) : std::nullopt;
        if (!value) return Json::object();
        require_object(*value, "session_info");
        // The session writer refuses such a record as its active session: a
        // caller given a list leaves it out. The plain call keeps it whole,
        // as an earlier version, which had no bound on names, may have
        // written it.
        if (listing) {
            if (const auto fault = record_fault(*value)) throw core::ValueError(*fault);
        }
        return std::move(*value);
    });
    Json history = or_left_out(unreadable, file("equity_history.jsonl"), Json::array(), [&] {
        Json points = _load_equity_history(dir, left_out);
        if (!points.empty()) require_object(points.back(), "the last equity point");
        return points;
    });
    Json trades = or_left_out(unreadable, file("trades.csv"), Json::array(), [&] { return _load_trades(dir); });
    Json positions = or_left_out(unreadable, file("positions_snapshot.jsonl"), Json::object(), [&] {
        Json record = _load_latest_positions(dir, left_out);
        require_object(record, "positions_snapshot");
        return record;
    });
    Json snapshot = _build_latest_snapshot(history, positions, info);

    Json state = Json::object();
    state["session_id"] = id;
    state["session_info"] = std::move(info);
    state["equity_history"] = std::move(history);
    state["trades"] = std::move(trades);
    state["snapshot"] = std::move(snapshot);
    return state;
}

Json SessionHistview::_load_equity_history(const fs::path& session_dir, std::vector<Unreadable>* left_out) const {
    Json out = Json::array();
    const std::string file = session_file("equity_history.jsonl", session_dir.filename().string());
    for (Json& point : json_lines(session_dir / "equity_history.jsonl", file, "an equity point", left_out))
        out.push_back(std::move(point));
    return out;
}

Json SessionHistview::_load_trades(const fs::path& session_dir) const {
    Json out = Json::array();
    const auto text = read_if_present(session_dir / "trades.csv");
    if (!text) return out;
    const CsvRecords records = read_records(*text);
    if (records.format_error) return out;  // a damaged session file gives no trades at all
    for (const auto& row : records.rows) {
        Json record = Json::object();
        for (std::size_t i = 0; i < records.header.size(); ++i) record[records.header[i]] = text_or_null(row[i]);
        out.push_back(std::move(record));
    }
    return out;
}

Json SessionHistview::_load_latest_positions(const fs::path& session_dir, std::vector<Unreadable>* left_out) const {
    const std::string file = session_file("positions_snapshot.jsonl", session_dir.filename().string());
    auto lines = json_lines(session_dir / "positions_snapshot.jsonl", file, "positions_snapshot", left_out);
    return lines.empty() ? Json::object() : std::move(lines.back());
}

Json SessionHistview::_build_latest_snapshot(const Json& equity_history, const Json& positions_snapshot,
                                             const Json& session_info) const {
    if (!equity_history.is_array()) {
        throw core::TypeError("equity_history must be a list, not " + std::string(core::kind_name(equity_history)));
    }
    require_object(positions_snapshot, "positions_snapshot");
    require_object(session_info, "session_info");
    const Json last = equity_history.empty() ? Json::object() : equity_history.back();
    require_object(last, "the last equity point");

    Json bot = Json::object();
    bot["id"] = bot_id_;
    bot["symbols"] = get_or(session_info, "symbols", Json::array());
    Json last_cycle = Json::object();
    last_cycle["timestamp"] = get_or(last, "timestamp", "");
    last_cycle["trades"] = Json::array();
    last_cycle["batches"] = Json::array();
    last_cycle["total_fees"] = 0.0;
    last_cycle["avg_slippage_bps"] = 0.0;

    Json snapshot = Json::object();
    snapshot["bot"] = std::move(bot);
    snapshot["status"] = "restored";
    snapshot["equity"] = get_or(last, "equity", 0.0);
    snapshot["cash"] = get_or(last, "cash", 0.0);
    snapshot["positions_value"] = get_or(last, "positions_value", 0.0);
    snapshot["positions"] = get_or(positions_snapshot, "positions", Json::array());
    snapshot["prices"] = get_or(positions_snapshot, "prices", Json::object());
    snapshot["metrics"] = Json::object();
    snapshot["recent_trades"] = Json::array();
    snapshot["last_cycle"] = std::move(last_cycle);
    snapshot["equity_history"] = equity_history;
    snapshot["updated_at"] = get_or(last, "timestamp", "");
    return snapshot;
}

Json SessionHistview::_load_file_telemetry_data(std::vector<Unreadable>* unreadable) const {
    Json trades = or_left_out(unreadable, named("trades.csv"), Json::array(), [&] {
        Json rows = Json::array();
        const auto text = read_if_present(log_dir_ / "trades.csv");
        if (!text) return rows;
        // A format error ends the reading; the rows before it are kept.
        const CsvRecords records = read_records(*text);
        const auto column = [&](const std::vector<std::optional<std::string>>& row, const std::string& name,
                                Json fallback) -> Json {
            const auto it = std::find(records.header.begin(), records.header.end(), name);
            if (it == records.header.end()) return fallback;
            return text_or_null(row[static_cast<std::size_t>(it - records.header.begin())]);
        };
        for (const auto& row : records.rows) {
            Json record = Json::object();
            record["timestamp"] = column(row, "timestamp", "");
            record["symbol"] = column(row, "symbol", "");
            record["side"] = column(row, "side", "");
            record["quantity"] = column(row, "quantity", 0);
            record["price"] = column(row, "price", 0);
            record["pnl_realized"] = column(row, "realized_pnl", 0);
            record["commission"] = 0;
            record["note"] = "";
            rows.push_back(std::move(record));
        }
        return rows;
    });
    Json history = or_left_out(unreadable, named("metrics.jsonl"), Json::array(), [&] {
        Json points = Json::array();
        for (const Json& line : json_lines(log_dir_ / "metrics.jsonl", "metrics.jsonl", "a metrics line", unreadable)) {
            require_object(line, "a metrics line");
            Json point = Json::object();
            point["timestamp"] = get_or(line, "timestamp", "");
            point["equity"] = get_or(line, "equity", 0.0);
            point["cash"] = get_or(line, "cash", 0.0);
            point["positions_value"] = get_or(line, "positions_value", 0.0);
            points.push_back(std::move(point));
        }
        return points;
    });
    Json snapshot = _build_latest_snapshot(history, Json::object(), Json::object());
    Json state = Json::object();
    state["session_id"] = "file_telemetry";
    state["session_info"] = Json::object();
    state["equity_history"] = std::move(history);
    state["trades"] = std::move(trades);
    state["snapshot"] = std::move(snapshot);
    return state;
}

Json SessionHistview::_empty_state() const {
    Json snapshot = _build_latest_snapshot(Json::array(), Json::object(), Json::object());
    snapshot["status"] = "no_data";
    Json state = Json::object();
    state["session_id"] = nullptr;
    state["session_info"] = Json::object();
    state["equity_history"] = Json::array();
    state["trades"] = Json::array();
    state["snapshot"] = std::move(snapshot);
    return state;
}

}  // namespace velmora::dashboard
