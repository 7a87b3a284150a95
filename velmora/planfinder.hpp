#pragma once
// The strategy loader: turns what names a strategy (an object, a class, a
// registry key, a plug-in path or a dotted module path ending in a class
// name) into a ready strategy object, and keeps the one process-wide registry
// of strategies that can be named by a short key.
//
// Plug-ins are shared libraries ending in ".so" that export the entry
// `velmora_strategy_module` (see velmora/strategy_module.hpp). A dotted path
// "a.b.Class" names the module "a.b": first one already loaded, then one built
// into the library ("velmora.strategy", "velmora.trader_core.strategies" and
// its modules "base", "momentum", "bandfade", "velmora.planfinder"), then the
// plug-in file a/b.so in each folder of VELMORA_STRATEGY_PATH (colon-separated)
// and finally in the working directory.
//
// Neither the registry nor the table of loaded modules is locked: register
// strategies and load plug-ins before handing strategies to other threads.

#include <concepts>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/strategy.hpp"
#include "velmora/strategy_module.hpp"
#include "velmora/trader_core/strategies/base.hpp"

namespace velmora::planfinder {

using trader_core::strategies::StrategyClass;
using trader_core::strategies::StrategyObject;
using trader_core::strategies::StrategyPtr;

/// The caller's symbols, or no value.
using Symbols = std::optional<std::vector<std::string>>;

/// Any value handed to load_strategy or register_strategy: a strategy object,
/// a strategy class, a text, or any other dynamic value. A Json text counts as
/// a text; any other Json (a number, null, a list...) and a null object name
/// no strategy.
class StrategySpec {
public:
    using Value = std::variant<StrategyPtr, StrategyClass, std::string, core::Json>;

    StrategySpec(StrategyPtr object) : value_(std::move(object)) {}
    template <class T>
        requires std::derived_from<T, StrategyObject>
    StrategySpec(std::shared_ptr<T> object) : value_(StrategyPtr(std::move(object))) {}
    StrategySpec(StrategyClass cls) : value_(std::move(cls)) {}
    StrategySpec(std::string text) : value_(std::move(text)) {}
    StrategySpec(std::string_view text) : value_(std::string(text)) {}
    StrategySpec(const char* text) : value_(std::string(text)) {}
    StrategySpec(core::Json value);
    StrategySpec(std::nullptr_t) : value_(core::Json(nullptr)) {}
    template <class T>
        requires std::is_arithmetic_v<T>
    StrategySpec(T number) : value_(core::Json(number)) {}

    const Value& value() const { return value_; }

private:
    Value value_;
};

/// The strategy registry: key text -> strategy class, in insertion order. A
/// replaced entry keeps its place; entries are never removed.
class StrategyRegistry {
public:
    using Entry = std::pair<std::string, StrategyClass>;

    /// The class under `key` exactly as given (no case folding), or no value.
    std::optional<StrategyClass> get(std::string_view key) const;
    bool contains(std::string_view key) const;
    /// Stores `cls` under `key` as given: replaces in place or appends.
    void insert_or_assign(std::string key, StrategyClass cls);
    /// The keys in registry order.
    std::vector<std::string> keys() const;
    std::size_t size() const { return entries_.size(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

/// The process-wide registry, created on first use with the six built-in
/// strategies: "sma_momentum", "dual_sma_momentum", "rsi_momentum",
/// "macd_crossover", "bollinger_bandfade", "vwap_reversion".
StrategyRegistry& BUILTIN_STRATEGIES();

/// Resolves a StrategySpec, first match wins:
///  1. an instance of velmora::Strategy or BaseStrategy: returned as it is;
///  2. a class: derived from Strategy -> built with the symbols (an empty list
///     when none) and `kwargs`; else derived from BaseStrategy -> built with
///     `kwargs` alone; else ValueError
///     "Strategy class must inherit from Strategy or BaseStrategy";
///  3. a text: its ASCII lower case as a registry key (built with `kwargs`
///     alone, never with symbols); else an existing path ending in ".so"
///     (load_strategy_from_file); else, when it contains ".", a dotted module
///     path (load_strategy_from_module); else ValueError
///     "Strategy '<text>' not found. Available built-in strategies: ['k1', ...]";
///  4. anything else: ValueError "Invalid strategy specification: <type>",
///     the type being the dynamic kind ("int", "None", "list"...) or the class
///     name of an object derived from neither base.
/// `kwargs` must be a JSON object (null reads as empty): TypeError otherwise.
/// Errors of a constructor, a plug-in or an import propagate unchanged.
StrategyPtr load_strategy(const StrategySpec& strategy_spec, const Symbols& symbols = std::nullopt,
                          const core::Kwargs& kwargs = core::Json::object());

/// Loads the plug-in at `file_path` (made absolute, symbolic links resolved;
/// that path appears in every message) as the module "strategy_module",
/// replacing the previous entry of that name, and builds its strategy class:
/// the binding named `class_name` when it is given and not empty (not checked
/// against the bases), otherwise the one binding that is a class derived from
/// Strategy or BaseStrategy other than the bases themselves. Errors:
///   FileNotFoundError "Strategy file not found: <path>"
///   ValueError "Could not load strategy from <path>" (the library cannot be
///     opened or lacks the entry; the loader's message is the nested cause)
///   ValueError "Class '<name>' not found in <path>"
///   ValueError "Multiple strategy classes found in <path>. Specify class_name parameter."
///   ValueError "No strategy class found in <path>. Define a class that inherits
///     from Strategy or BaseStrategy."
///   TypeError "<name> must be a class, not <kind>" for a named non-class binding.
/// An error raised by the entry propagates unchanged, and the half-run module
/// stays entered as "strategy_module".
StrategyPtr load_strategy_from_file(const std::filesystem::path& file_path, const Symbols& symbols = std::nullopt,
                                    const std::optional<std::string>& class_name = std::nullopt,
                                    const core::Kwargs& kwargs = core::Json::object());

/// Builds the class named by the last part of `module_path` from the module
/// named by the parts before it (see import_module). ValueError
/// "Invalid module path: <text>" without a "."; ImportError and AttributeError
/// "module '<m>' has no attribute '<a>'" propagate. A class derived from
/// Strategy gets the symbols (an empty list when none), any other the keywords
/// alone.
StrategyPtr load_strategy_from_module(const std::string& module_path, const Symbols& symbols = std::nullopt,
                                      const core::Kwargs& kwargs = core::Json::object());

/// Stores `strategy_class` under the ASCII lower case of `name` (no white
/// space stripped): replaces an existing entry in place or appends. ValueError
/// "strategy_class must be a class" for anything but a class, and
/// "strategy_class must inherit from Strategy or BaseStrategy" for a class
/// derived from neither.
void register_strategy(const std::string& name, const StrategySpec& strategy_class);

/// The registry's keys in registry order.
std::vector<std::string> list_strategies();

/// Imports a module by dotted name: a loaded module, a built-in one, or the
/// plug-in <folder>/a/b.so for "a.b" from VELMORA_STRATEGY_PATH and then the
/// working directory. An imported plug-in stays loaded for the process under
/// its name. ImportError "No module named '<name>'" when none is found; an
/// ImportError with the loader's message as nested cause when the file exists
/// but cannot be loaded; an error of the plug-in's entry propagates.
std::shared_ptr<const StrategyModule> import_module(const std::string& name);

/// The module entered under `name` by a plug-in load or import, or null.
std::shared_ptr<const StrategyModule> loaded_module(const std::string& name);

/// The classes of the two bases as values, bound by the modules
/// "velmora.strategy" ("Strategy") and "velmora.trader_core.strategies.base"
/// ("BaseStrategy"). Both are abstract: building one is a TypeError.
const StrategyClass& strategy_class();
const StrategyClass& base_strategy_class();

/// For tests: the registry back to the six built-in entries, and every loaded
/// plug-in module forgotten (objects made from them keep their libraries).
void reset_state_for_tests();

}  // namespace velmora::planfinder
