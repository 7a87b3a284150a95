/*
 * Keeps one paper-trading account per user and bot in a file named "<user>-<bot>.json" under a
 * data folder. SimwalletState converts to and from a JSON object with nine known keys.
 * SimwalletManager::read_account sorts what it finds on disk into missing, unreadable, malformed,
 * another bot's or loaded, and drops stored names that break the name rule. save_account reads the
 * file before writing and uses that outcome to decide whether to keep the stored initial capital,
 * move a damaged file aside, or leave the file alone. Read and write failures are logged as
 * warnings, not thrown.
 */
#include "velmora/trader_core/execution/simwallet.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "velmora/core/datetime.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/fs.hpp"
#include "velmora/core/text.hpp"
#include "velmora/utils/logger.hpp"

namespace velmora::trader_core::execution {
namespace {

namespace stdfs = std::filesystem;
using core::Json;

// Nine known keys. Any other key is rejected; the first six are required, and the last three may
// be absent or null.
constexpr std::string_view kFields[] = {"user_id",    "bot_id",     "cash",         "positions",
                                        "equity",     "last_update", "account_id",  "initial_capital",
                                        "portfolio_revision"};

// A missing key is a TypeError worded like a missing constructor argument.
const Json& required(const Json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end())
        throw core::TypeError(fmt::format("SimwalletState() missing 1 required argument: '{}'", key));
    return *it;
}

// Positions are symbol -> {key -> number}; anything else cannot be a holding.
const Json& checked_positions(const Json& positions) {
    // A position maps a symbol to an object of numbers. {"ABC": {"qty": 10, "avg": 95.5}} passes,
    // while {"ABC": {"qty": "10"}} is a TypeError.
    if (!positions.is_object())
        throw core::TypeError(fmt::format("positions must be a dict, not {}", core::kind_name(positions)));
    for (auto it = positions.begin(); it != positions.end(); ++it) {
        if (!it.value().is_object())
            throw core::TypeError(fmt::format("position {} must be a dict, not {}", core::text::quoted(it.key()),
                                              core::kind_name(it.value())));
        for (const auto& v : it.value())
            if (!v.is_number())
                throw core::TypeError(fmt::format("position {} must hold numbers, not {}",
                                                  core::text::quoted(it.key()), core::kind_name(v)));
    }
    return positions;
}

std::string state_text(const SimwalletState& state) {
    return core::to_json_text(state.to_dict(), {.indent = 2, .ensure_ascii = true});
}

}  // namespace

Json SimwalletState::to_dict() const {
    Json out = Json::object();
    out["user_id"] = user_id;
    out["bot_id"] = bot_id;
    out["cash"] = cash;
    out["positions"] = positions;
    out["equity"] = equity;
    out["last_update"] = last_update;
    // Unset account_id and initial_capital are written as null, but an unset portfolio_revision is
    // left out entirely; from_dict accepts either form.
    out["account_id"] = account_id ? Json(*account_id) : Json(nullptr);
    out["initial_capital"] = initial_capital ? Json(*initial_capital) : Json(nullptr);
    if (portfolio_revision) out["portfolio_revision"] = *portfolio_revision;
    return out;
}

SimwalletState SimwalletState::from_dict(const Json& data) {
    if (!data.is_object())
        throw core::TypeError(fmt::format("SimwalletState.from_dict() needs a dict, not {}", core::kind_name(data)));
    // Unknown keys are rejected before required keys are looked up.
    for (auto it = data.begin(); it != data.end(); ++it)
        if (std::find(std::begin(kFields), std::end(kFields), it.key()) == std::end(kFields))
            throw core::TypeError(
                fmt::format("SimwalletState() got an unexpected keyword argument {}", core::text::quoted(it.key())));
    SimwalletState s;
    s.user_id = core::as_string(required(data, "user_id"), "user_id");
    s.bot_id = core::as_string(required(data, "bot_id"), "bot_id");
    s.cash = core::as_double(required(data, "cash"), "cash");
    s.positions = checked_positions(required(data, "positions"));
    s.equity = core::as_double(required(data, "equity"), "equity");
    s.last_update = core::as_string(required(data, "last_update"), "last_update");
    if (auto it = data.find("account_id"); it != data.end() && !it->is_null())
        s.account_id = core::as_string(*it, "account_id");
    if (auto it = data.find("initial_capital"); it != data.end() && !it->is_null())
        s.initial_capital = core::as_double(*it, "initial_capital");
    if (auto it = data.find("portfolio_revision"); it != data.end() && !it->is_null())
        s.portfolio_revision = core::as_int(*it, "portfolio_revision");
    return s;
}

// Both ids are checked as single path components before they are joined into the file name.
SimwalletManager::SimwalletManager(SimwalletOptions options)
    : user_id_(core::fs::safe_component(options.user_id, core::text::kUserId)),
      bot_id_(core::fs::safe_component(options.bot_id, core::text::kBotId)),
      data_dir_(std::move(options.data_dir)),
      default_cash_(options.default_cash) {
    const std::string name = user_id_ + "-" + bot_id_ + ".json";
    // The joined name is checked again as a whole file name.
    core::fs::check_file_name(name, "user id or bot id");
    std::error_code ec;
    // Only the folder is created here; the account file appears on the first save.
    stdfs::create_directories(data_dir_, ec);
    if (ec) throw core::OSError(fmt::format("cannot create folder {}: {}", data_dir_.string(), ec.message()));
    account_file_ = data_dir_ / name;
}

SimwalletRead SimwalletManager::read_account() const {
    using Read = SimwalletRead;
    Read r;
    std::error_code ec;
    // A file that is absent, with no error from the check, returns r as constructed, with no
    // state. If the check itself failed, control falls through to be reported as Unreadable.
    if (!stdfs::exists(account_file_, ec) && !ec) return r;
    // Keeps why the file was not loaded, as `outcome`, and says it once.
    const auto refuse = [&](Read::Outcome outcome, const std::exception& e) {
        r.outcome = outcome;
        r.reason = core::text::error_text(e);
        utils::log_line(
            fmt::format("[WARN] Failed to load account state from {}: {}", account_file_.string(), r.reason));
    };
    std::string text;
    try {
        if (ec) throw core::OSError(fmt::format("cannot read {}: {}", account_file_.string(), ec.message()));
        text = core::fs::read_file(account_file_);
    } catch (const core::FileNotFoundError&) {
        // The file was removed between the existence test and the read, which counts the same as
        // absent.
        return r;  // removed between the test and the read
    } catch (const std::exception& e) {
        refuse(Read::Unreadable, e);
        return r;
    }
    Json data;
    try {
        // A parse failure and an invalid record both land in the same catch, as Malformed.
        data = core::parse_json(text);
        r.state = SimwalletState::from_dict(data);
    } catch (const std::exception& e) {
        refuse(Read::Malformed, e);
        // Even a rejected record reports a numeric initial_capital. For example, a file with an
        // unknown key and "initial_capital": 500000 gives Malformed with salvaged_capital 500000.
        // save_account does not use this value.
        if (data.is_object()) {
            auto it = data.find("initial_capital");
            if (it != data.end() && it->is_number()) r.salvaged_capital = it->get<double>();
        }
        return r;
    }
    // A record belonging to another bot is dropped; the outcome is OtherBot, with no state and no
    // reason.
    if (r.state->bot_id != bot_id_) {
        utils::log_line(fmt::format(
            "[WARN] Loaded account state has bot_id={}, expected {}. State mismatch - returning None.",
            core::text::excerpt(r.state->bot_id), bot_id_));
        r.state.reset();
        r.outcome = Read::OtherBot;
        return r;
    }
    // The names of a hand-edited file, or of one saved before such names
    // were refused, pass the rule of every other name: a position whose
    // symbol is no name is no holding, and a user id or account id that is
    // no name is not taken (the manager's own user id stands for it). Each is
    // left out with a warning that shows it escaped; the rest of the account
    // loads.
    using core::text::name_fault;
    // Logs one warning for each name that is dropped.
    const auto left_out = [&](std::string_view what, const std::string& fault) {
        utils::log_line(
            fmt::format("[WARN] Paper account file {}: {} left out: {}", account_file_.string(), what, fault));
    };
    if (const auto fault = name_fault(core::text::kUserId, r.state->user_id)) {
        left_out("user id", *fault);
        // The manager's own user id replaces the stored one.
        r.state->user_id = user_id_;
    }
    if (const auto fault = r.state->account_id ? name_fault(core::text::kAccountId, *r.state->account_id)
                                               : std::nullopt) {
        left_out("account id", *fault);
        r.state->account_id.reset();
    }
    Json& positions = r.state->positions;
    // erase returns the next iterator, so removing a holding does not skip the entry after it.
    for (auto it = positions.begin(); it != positions.end();) {
        if (const auto fault = name_fault(core::text::kSymbol, it.key())) {
            left_out("position", *fault);
            it = positions.erase(it);
        } else {
            ++it;
        }
    }
    // Loaded is reached only after every check and cleanup above.
    r.outcome = Read::Loaded;
    return r;
}

// Discards the outcome; callers cannot tell a missing file from a damaged one.
std::optional<SimwalletState> SimwalletManager::load_account() const { return read_account().state; }

std::optional<stdfs::path> SimwalletManager::move_aside() const { return core::fs::move_aside(account_file_); }

// Returns true whenever move_aside does not throw, and logs only when it returned a path.
bool SimwalletManager::set_aside_damaged(std::string_view reason) const {
    const std::string file = account_file_.string();
    try {
        if (const auto aside = move_aside())
            utils::log_line(fmt::format("[WARN] Paper account file {} is damaged ({}); moved it aside to {}", file,
                                        reason, aside->string()));
        return true;
    } catch (const std::exception& e) {
        utils::log_line(fmt::format("[WARN] Paper account file {} is damaged ({}) and could not be moved aside: {}",
                                    file, reason, core::text::error_text(e)));
        return false;
    }
}

void SimwalletManager::save_account(double cash, const Json& positions, double equity,
                                    std::optional<std::string> account_id, std::optional<double> initial_capital,
                                    std::optional<std::int64_t> portfolio_revision) const {
    // Invalid positions throw TypeError to the caller before the disk is touched.
    checked_positions(positions);
    const auto warn_save = [&](std::string_view what) {
        utils::log_line(fmt::format("[WARN] Failed to save account state to {}: {}", account_file_.string(), what));
    };
    std::optional<double> capital;
    // Passing 0.0 counts as giving no capital, yet it still blocks the stored value from being
    // carried over at the Loaded case below, so the saved file then holds null.
    if (initial_capital && *initial_capital != 0.0) capital = initial_capital;
    // The file is read whatever the caller gives: a damaged one must be moved
    // aside before this save replaces it.
    SimwalletRead r = read_account();
    switch (r.outcome) {
        case SimwalletRead::Loaded:
            // Only when the caller passed no capital at all does the stored capital carry over.
            if (!initial_capital) capital = r.state->initial_capital;
            break;
        case SimwalletRead::Malformed:
            // The damaged file is kept, and nothing of it goes into the new
            // one: its initial capital belongs to the account that was lost,
            // not to the one being saved.
            if (!set_aside_damaged(r.reason)) {
                // If the damaged file could not be moved aside, the save is abandoned so the file
                // is not overwritten.
                warn_save("the stored account is damaged and could not be moved aside, so it was left as it is");
                return;
            }
            break;
        case SimwalletRead::Unreadable:
            // Overwriting now would drop the stored initial capital for good;
            // the next save tries again.
            if (!initial_capital) {
                // Without a caller-supplied capital, the save stops and the unreadable file stays
                // in place.
                warn_save("the stored account could not be read, so it was left as it is");
                return;
            }
            break;
        case SimwalletRead::Missing:
        // A missing file, or one holding another bot's record, is simply replaced, using only the
        // caller's capital.
        case SimwalletRead::OtherBot: break;
    }
    // Each save stamps last_update from core::now_exchange() and writes the manager's own user and
    // bot ids.
    SimwalletState state{user_id_, bot_id_, cash, positions, equity, core::now_exchange().iso(),
                         std::move(account_id), capital, portfolio_revision};
    try {
        // A failed write is only logged, so the caller cannot tell that the save did not happen.
        core::fs::write_file_atomic(account_file_, state_text(state), /*create_parents=*/false);
    } catch (const std::exception& e) {
        warn_save(core::text::error_text(e));
    }
}

// Returns the state it built itself, not a read-back of the file. If the save failed, the returned
// state is not on disk, and its last_update comes from a separate clock reading.
SimwalletState SimwalletManager::reset_account(std::optional<double> initial_cash) const {
    const double cash = initial_cash.value_or(default_cash_);
    SimwalletState state{user_id_, bot_id_, cash, Json::object(), cash, core::now_exchange().iso(),
                         std::nullopt, cash};
    // Because capital is always given, an Unreadable file is overwritten here and a Malformed one
    // is first moved aside.
    save_account(cash, Json::object(), cash, std::nullopt, cash);
    utils::log_line(
        fmt::format("[INFO] Reset paper account for {}/{}: cash={}", user_id_, bot_id_, core::text::money(cash)));
    return state;
}

Json SimwalletManager::get_account_summary() const {
    Json out = Json::object();
    out["user_id"] = user_id_;
    const std::optional<SimwalletState> state = load_account();
    // Any outcome without a state, including a damaged or another bot's file, reports default cash
    // and exists = false.
    if (!state) {
        out["cash"] = default_cash_;
        out["positions"] = Json::object();
        out["equity"] = default_cash_;
        out["exists"] = false;
        return out;
    }
    // The stored user id is already the cleaned one, replaced by read_account when it broke the
    // name rule.
    out["user_id"] = state->user_id;
    out["cash"] = state->cash;
    out["positions"] = state->positions;
    out["equity"] = state->equity;
    out["last_update"] = state->last_update;
    out["exists"] = true;
    return out;
}

}  // namespace velmora::trader_core::execution
