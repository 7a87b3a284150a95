#pragma once
// Helpers shared by the built-in strategy modules (not part of the public
// API): the "close" column rule, float64 views of columns, and the class
// values the strategy registry holds.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/errors.hpp"
#include "velmora/core/frame.hpp"
#include "velmora/trader_core/strategies/base.hpp"

namespace velmora::trader_core::strategies::detail {

/// The frame itself when it has "close"; else a copy with "close" appended
/// from "price" (same values, same type); else ValueError(missing_message).
inline core::Frame close_from_price(const core::Frame& df, const char* missing_message) {
    if (df.has("close")) return df;
    if (!df.has("price")) throw core::ValueError(missing_message);
    core::Frame out = df;
    out.set("close", out.series("price"));
    return out;
}

/// A column as float64 values: the column itself when it is float64, else a
/// converted copy kept in `scratch`.
inline std::span<const double> f64_values(const core::Frame& df, std::string_view name,
                                          core::Float64Column& scratch) {
    if (df.dtype(name) == core::DType::Float64) return df.f64(name);
    scratch = df.to_f64(name);
    return scratch;
}

/// The class value of a built-in strategy T: derived from BaseStrategy, built
/// from keywords alone through T::from_kwargs.
template <class T>
StrategyClass make_builtin_class(const char* name, const void* id) {
    StrategyClass cls;
    cls.name = name;
    cls.derives_base_strategy = true;
    cls.factory = [](const core::Kwargs& kwargs, std::vector<std::string>) -> StrategyPtr {
        return std::make_shared<T>(T::from_kwargs(kwargs));
    };
    cls.id = id;
    return cls;
}

}  // namespace velmora::trader_core::strategies::detail
