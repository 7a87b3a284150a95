#pragma once
// The paper account of one bot of one user, kept in one small JSON file so
// that a stopped engine starts again with the same cash and positions.
//
//   SimwalletManager wallet({.user_id = "u1", .bot_id = "b1", .default_cash = 500'000.0});
//   wallet.save_account(480'000.0, Json{{"OGDC", {{"qty", 100}, {"avg_cost", 200.0}}}}, 500'000.0);
//   std::optional<SimwalletState> state = wallet.load_account();
//
// The file is <data_dir>/<user_id>-<bot_id>.json, written with an indent of
// two spaces, ASCII only, keys in the record's field order. Every save
// replaces it whole through a temporary file in the same folder that is
// flushed and renamed over it: a crash in the middle of a save leaves the
// previous file, never a torn one.
//
// The live engine keeps the same cash and positions in its portfolio store
// too. Its saves add "portfolio_revision", the store's revision the saved
// state was taken at, after the other keys, so that a restart can tell which
// of the two files is behind (a crash between the store's commit and the
// account save) and restore one whole state. Files without the key load as
// before.
//
// Apart from the constructor, nothing here throws on a file problem: a file
// that cannot be read or written is reported as a "[WARN] ..." line through
// log_line and the operation answers as if there were no file (load) or
// returns normally (save). Not thread-safe: use one manager per thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/json.hpp"

namespace velmora::trader_core::execution {

/// A snapshot of one paper account.
struct SimwalletState {
    std::string user_id;
    std::string bot_id;
    double cash = 0.0;
    /// Symbol to {"qty": ..., "avg_cost": ...}, in the order the caller gave.
    core::Json positions = core::Json::object();
    double equity = 0.0;
    /// ISO 8601 text of the save time, with its UTC offset.
    std::string last_update;
    std::optional<std::string> account_id;
    std::optional<double> initial_capital;
    /// The portfolio store's revision this state was saved at; none when the
    /// saver named none.
    std::optional<std::int64_t> portfolio_revision;

    /// The eight fields in declaration order, then "portfolio_revision" when
    /// it is set; positions copied in depth.
    core::Json to_dict() const;
    /// Builds a record from a mapping with exactly the field names as keys
    /// ("account_id", "initial_capital" and "portfolio_revision" may be
    /// missing). TypeError for data that is not a mapping, an unknown or
    /// missing key, or a value of the wrong kind.
    static SimwalletState from_dict(const core::Json& data);

    friend bool operator==(const SimwalletState&, const SimwalletState&) = default;
};

struct SimwalletOptions {
    std::string user_id = "default";
    std::string bot_id = "default";
    std::filesystem::path data_dir = "user_data/accounts";
    double default_cash = 1'000'000.0;
};

/// What reading the account file gave, for a caller that must tell a
/// missing file from a damaged one.
struct SimwalletRead {
    enum Outcome {
        Missing,     ///< no file
        Loaded,      ///< `state` holds the account
        OtherBot,    ///< the file holds another bot's account
        Malformed,   ///< the file is not a valid account (torn, not JSON, wrong keys)
        Unreadable,  ///< the file could not be read (permissions, I/O)
    };
    Outcome outcome = Missing;
    std::optional<SimwalletState> state;
    /// The initial capital of a malformed file that still parses, for a
    /// caller that restores the account it belongs to from elsewhere (saves
    /// never take it from the file).
    std::optional<double> salvaged_capital;
    /// Why the file was not loaded (Malformed, Unreadable), escaped as
    /// core::text::error_text shows an error: ready for a console line.
    std::string reason;
};

/// Keeper of one paper account file.
class SimwalletManager {
public:
    /// Creates `data_dir` with its parents. The ids name the file, so each
    /// must be a single file-name component and a name
    /// (core::fs::safe_component), and together they must fit one file name
    /// (core::fs::check_file_name): ValueError ("invalid user id: ...", "bot
    /// id '...' holds control or format characters", "file name '...' is 262
    /// bytes, ...", ...) before anything is created. OSError when the folder
    /// cannot be created.
    explicit SimwalletManager(SimwalletOptions options = {});

    const std::string& user_id() const { return user_id_; }
    const std::string& bot_id() const { return bot_id_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::filesystem::path& account_file() const { return account_file_; }
    double default_cash() const { return default_cash_; }

    /// The stored account, or none when there is no file (silently), when it
    /// cannot be read or parsed, or when it belongs to another bot id (each
    /// with a warning line). A position whose symbol is no name
    /// (core::text::name_fault) is left out of the account with a warning
    /// line "[WARN] Paper account file <file>: position left out: symbol
    /// '<escaped>' holds control or format characters" (or "... is longer
    /// than 32 characters"); a user id or account id that is no name is
    /// left out in the same way ("user id left out: ...", "account id left
    /// out: ..."), the manager's user id standing for the file's.
    std::optional<SimwalletState> load_account() const;
    /// load_account with what it found: the same warning lines, the outcome
    /// and, for a file that is not loaded, why.
    SimwalletRead read_account() const;

    /// Moves a damaged account file aside, to "<account_file>.damaged-<UTC
    /// time>" (a counter added when that name is taken), and returns the new
    /// name; none when there is no file. Never replaces a file, also when
    /// managers of one file move it at the same moment (core::fs::move_aside).
    /// OSError when it cannot be moved.
    std::optional<std::filesystem::path> move_aside() const;
    /// move_aside for a file found damaged for `reason`, said in one line:
    /// "[WARN] Paper account file <file> is damaged (<reason>); moved it
    /// aside to <new name>", or "[WARN] Paper account file <file> is damaged
    /// (<reason>) and could not be moved aside: <why>" (then false).
    bool set_aside_damaged(std::string_view reason) const;

    /// Writes the account with `last_update` = now in exchange time.
    /// `positions` must be a mapping (TypeError otherwise). Without an
    /// `initial_capital` (or with 0) the one stored in the file is carried
    /// over; a file of another bot, or no file, carries none. When the file
    /// exists but cannot be read at all, the save is skipped with a warning
    /// so that the stored initial capital is never lost to a passing read
    /// failure. A damaged file (not a valid account) is moved aside first,
    /// whatever initial capital is given (set_aside_damaged; the save is
    /// skipped with a warning when it cannot be), and carries nothing into
    /// the new file, its initial capital included. So every save reads the
    /// file before it writes. A write failure is a warning line; the old file
    /// stays.
    /// `portfolio_revision` is written as the file's "portfolio_revision".
    void save_account(double cash, const core::Json& positions, double equity,
                      std::optional<std::string> account_id = std::nullopt,
                      std::optional<double> initial_capital = std::nullopt,
                      std::optional<std::int64_t> portfolio_revision = std::nullopt) const;

    /// Starts the account over with `initial_cash` (default `default_cash`,
    /// zero kept): no positions, equity and initial capital equal to the
    /// cash. A damaged file is moved aside first, as by save_account. Logs
    /// "[INFO] Reset paper account for <user>/<bot>: cash=1,000,000" and
    /// returns the new record (the file is not read back).
    SimwalletState reset_account(std::optional<double> initial_cash = std::nullopt) const;

    /// {"user_id", "cash", "positions", "equity", "last_update", "exists": true}
    /// from the stored account, or {"user_id", "cash": default_cash,
    /// "positions": {}, "equity": default_cash, "exists": false} without one.
    core::Json get_account_summary() const;

private:
    std::string user_id_;
    std::string bot_id_;
    std::filesystem::path data_dir_;
    std::filesystem::path account_file_;
    double default_cash_;
};

}  // namespace velmora::trader_core::execution
