#pragma once
// Trading configuration: the settings record of a trading client and the rule
// that places a bot's store file on disk.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// The mode of a trading client. A text-valued enumeration: a member equals
/// its text ("BACKTEST", "PAPER"). Unrelated to velmora::data::TradingMode.
class TradingMode {
public:
    enum class Id { Backtest, Paper };

    static const TradingMode BACKTEST;
    static const TradingMode PAPER;

    static const std::array<TradingMode, 2>& members();
    /// The member whose value is `value`; ValueError otherwise.
    static TradingMode from_value(std::string_view value);

    constexpr Id id() const { return id_; }
    constexpr std::string_view value() const { return id_ == Id::Backtest ? "BACKTEST" : "PAPER"; }

    friend constexpr bool operator==(TradingMode a, TradingMode b) = default;
    friend constexpr bool operator==(TradingMode a, std::string_view text) { return a.value() == text; }

private:
    constexpr explicit TradingMode(Id id) : id_(id) {}
    Id id_;
};

inline constexpr TradingMode TradingMode::BACKTEST{TradingMode::Id::Backtest};
inline constexpr TradingMode TradingMode::PAPER{TradingMode::Id::Paper};

/// Trading client configuration. Nothing is validated or derived on
/// construction; every field stays writable.
struct Settingsbook {
    bool queue_orders = false;
    bool check_market_hours = true;
    std::optional<std::string> bot_id;
    std::optional<std::string> user_id = "default";
    TradingMode mode = TradingMode::PAPER;
    bool allow_short = false;

    friend bool operator==(const Settingsbook&, const Settingsbook&) = default;

    /// The path of a bot's store file, <base>/data/store/<id>.db, creating the
    /// store folder (and its parents) on the way; no file is created.
    ///
    /// The id is `bot_id` when given and not empty, else this record's bot_id
    /// when set and not empty, else "default". An id that is not a single safe
    /// file name (a "/", "\\" or "..") or that makes the file name too long
    /// (core::fs::check_file_name) is a ValueError. A failure to create the
    /// folder is an OSError.
    ///
    /// The base folder is VELMORA_STORE_BASE when that variable is set and not
    /// empty; otherwise it is two levels above the folder that holds this
    /// library's file (<build>/lib -> the folder above the build tree;
    /// <prefix>/lib -> the parent of <prefix>).
    std::string get_store_path(const std::optional<std::string>& bot_id = std::nullopt) const;
};

/// The base folder that get_store_path places data/store under.
std::string store_base_folder();

}  // namespace velmora
