#pragma once
// The trading mode of a run: it decides where the run's market data comes from
// and keeps live streaming, backtesting and warm-start runs strictly apart.

#include <array>
#include <cstdint>
#include <ostream>
#include <string_view>

#include <fmt/format.h>

namespace velmora::data {

/// Trading mode determines which data source is used for market data.
///
/// - LIVE: real-time streaming over the WebSocket of the live market-data
///   service: no delay, fail fast.
/// - BACKTEST: historical data from the market-data library, whose 15-minute
///   delay is acceptable for backtesting.
/// - WARM_START: starts with a market-data library replay from market open up
///   to now, then switches to the WebSocket.
///
/// A member equals itself and nothing else; it never equals its text.
class TradingMode {
public:
    enum class Id : std::uint8_t { Live, Backtest, WarmStart };

    static const TradingMode LIVE;
    static const TradingMode BACKTEST;
    static const TradingMode WARM_START;

    /// Members in declaration order.
    static const std::array<TradingMode, 3>& members();

    /// The member whose text is `value`; ValueError "'<value>' is not a valid
    /// TradingMode" otherwise.
    static TradingMode from_value(std::string_view value);

    constexpr Id id() const { return id_; }

    /// The text form: "live", "backtest" or "warm_start".
    constexpr std::string_view value() const {
        switch (id_) {
            case Id::Live: return "live";
            case Id::Backtest: return "backtest";
            case Id::WarmStart: return "warm_start";
        }
        return "";
    }

    /// True for LIVE and WARM_START.
    constexpr bool requires_websocket() const { return id_ != Id::Backtest; }
    /// True for BACKTEST and WARM_START.
    constexpr bool allows_historical() const { return id_ != Id::Live; }
    /// True for every member but LIVE.
    constexpr bool allows_rest_fallback() const { return id_ != Id::Live; }

    friend constexpr bool operator==(TradingMode a, TradingMode b) = default;

private:
    constexpr explicit TradingMode(Id id) : id_(id) {}
    Id id_;
};

inline constexpr TradingMode TradingMode::LIVE{TradingMode::Id::Live};
inline constexpr TradingMode TradingMode::BACKTEST{TradingMode::Id::Backtest};
inline constexpr TradingMode TradingMode::WARM_START{TradingMode::Id::WarmStart};

inline std::string_view to_string(TradingMode mode) { return mode.value(); }
std::ostream& operator<<(std::ostream& out, TradingMode mode);

}  // namespace velmora::data

template <>
struct fmt::formatter<velmora::data::TradingMode> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(velmora::data::TradingMode mode, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(mode.value(), ctx);
    }
};
