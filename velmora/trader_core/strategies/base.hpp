#pragma once
// What every strategy shares: the common root of strategy objects, the
// StrategyClass value that stands for a class (built-in, registered or from a
// plug-in), and BaseStrategy, the base of the built-in signal strategies.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/frame.hpp"
#include "velmora/core/json.hpp"

namespace velmora::trader_core::strategies {

/// Root of every object a strategy class makes. Built-in strategies derive
/// from BaseStrategy, users' strategies from velmora::Strategy; a plug-in may
/// also expose classes derived from neither.
class StrategyObject {
public:
    virtual ~StrategyObject() = default;
    /// The class name ("SMAMomentumStrategy").
    virtual std::string class_name() const = 0;
    /// The name under which runs report the strategy; the class name unless
    /// a strategy says otherwise.
    virtual std::string name() const { return class_name(); }
};

using StrategyPtr = std::shared_ptr<StrategyObject>;

/// A strategy class as a value: its name, which bases it derives from, and a
/// factory. Factories take the construction keywords and, for classes derived
/// from velmora::Strategy, the symbols; an unknown keyword is a TypeError and
/// a field that fails validation a ValueError.
struct StrategyClass {
    using Factory = std::function<StrategyPtr(const core::Kwargs& kwargs, std::vector<std::string> symbols)>;

    /// Keeps the library that defines the class loaded while the value lives.
    /// Declared first so it is destroyed last, after the factory whose code
    /// lives in that library.
    std::shared_ptr<void> library;
    std::string name;
    bool derives_base_strategy = false;  ///< from BaseStrategy
    bool derives_strategy = false;       ///< from velmora::Strategy
    Factory factory;
    /// Identity of the class: two values stand for one class when their ids
    /// are equal (the address of a static object of the class's own library).
    const void* id = nullptr;

    /// Builds an object; the object keeps the class's library loaded.
    StrategyPtr create(const core::Kwargs& kwargs = core::Json::object(), std::vector<std::string> symbols = {}) const;

    friend bool operator==(const StrategyClass& a, const StrategyClass& b) { return a.id == b.id; }
};

/// Order mappings a strategy hands to the engine: "symbol", "side" ("BUY" or
/// "SELL") and "quantity".
using Orders = std::vector<core::Json>;

/// Capability of strategies that take whole bar histories on every bar close
/// (symbol -> bar frame) and answer with orders.
class BarHandler {
public:
    virtual ~BarHandler() = default;
    virtual void on_data(const std::map<std::string, core::Frame>& bars) = 0;
};

/// Base of the built-in signal strategies. A subclass turns a bar frame into
/// a signal frame with an int64 column "signal" (1 buy, -1 sell, 0 hold);
/// generate_signal turns that into the text the live engine asks for.
class BaseStrategy : public StrategyObject {
public:
    /// Bars needed before the signals mean anything; set by each strategy's
    /// validation at construction.
    std::int64_t min_history_bars = 1;

    /// Bar frame in, signal frame out; the argument is never changed.
    virtual core::Frame generate_signals(const core::Frame& historical_data) const = 0;

    /// "BUY", "SELL" or "HOLD" for the last row of generate_signals; "HOLD"
    /// while the frame has fewer than min_history_bars rows. A frame with
    /// "price" but no "close" is served to the strategy as a copy with "close"
    /// taken from "price" (live intraday frames carry "ts", "price", "volume").
    std::string generate_signal(const std::string& symbol, const core::Frame& frame) const;

    /// Orders produced in bar-close mode; built-in strategies produce none.
    virtual Orders get_orders() const { return {}; }
    virtual void clear_orders() {}
};

}  // namespace velmora::trader_core::strategies
