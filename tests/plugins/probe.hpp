#pragma once
// Strategy classes for the loader's test plug-ins. Each object tells how it
// was built: name() is the class name followed by the keywords it got as
// JSON, and Strategy subclasses keep their symbols.

#include <string>
#include <vector>

#include "velmora/core/frame.hpp"
#include "velmora/core/json.hpp"
#include "velmora/strategy.hpp"
#include "velmora/strategy_module.hpp"
#include "velmora/trader_core/strategies/base.hpp"

namespace testplug {

using velmora::core::Kwargs;

/// A user strategy (derived from velmora::Strategy).
template <class Tag>
class UserProbe : public velmora::Strategy {
public:
    UserProbe(std::vector<std::string> symbols, const Kwargs& kwargs)
        : Strategy(std::move(symbols)), kwargs_(kwargs) {}
    std::string class_name() const override { return Tag::name; }
    std::string name() const override { return class_name() + " " + velmora::core::to_json_text(kwargs_); }

private:
    Kwargs kwargs_;
};

/// A signal strategy (derived from BaseStrategy) that always holds.
template <class Tag>
class SignalProbe : public velmora::trader_core::strategies::BaseStrategy {
public:
    explicit SignalProbe(const Kwargs& kwargs) : kwargs_(kwargs) {}
    std::string class_name() const override { return Tag::name; }
    std::string name() const override { return class_name() + " " + velmora::core::to_json_text(kwargs_); }
    velmora::core::Frame generate_signals(const velmora::core::Frame& bars) const override {
        velmora::core::Frame out = bars;
        out.set("signal", velmora::core::Int64Column(bars.rows(), 0));
        return out;
    }

private:
    Kwargs kwargs_;
};

/// A class derived from neither base.
template <class Tag>
class PlainProbe : public velmora::trader_core::strategies::StrategyObject {
public:
    explicit PlainProbe(const Kwargs& kwargs) : kwargs_(kwargs) {}
    std::string class_name() const override { return Tag::name; }
    std::string name() const override { return class_name() + " " + velmora::core::to_json_text(kwargs_); }

private:
    Kwargs kwargs_;
};

template <class T, class Tag>
velmora::StrategyClass probe_class() {
    return velmora::make_strategy_class<T>(Tag::name);
}

}  // namespace testplug
