#pragma once
// Strategy plug-ins: a shared library (file name ending in ".so") that binds
// names to values in a StrategyModule, the way a module binds names in its
// namespace. The library exports one C entry point:
//
//     VELMORA_STRATEGY_MODULE(module) {
//         module.bind("MeanCrossStrategy", velmora::make_strategy_class<MeanCrossStrategy>("MeanCrossStrategy"));
//     }
//
// which expands to `extern "C" void velmora_strategy_module(velmora::StrategyModule& module)`.
// The loader (velmora/planfinder.hpp) opens the library, creates the module,
// enters it in its table of loaded modules, and only then calls the entry.
// A plug-in is C++ code built against the same Velmora headers as the host
// (velmora_add_strategy_plugin in CMake): the entry passes C++ objects.
//
// Everything here is header-only on purpose: a plug-in needs nothing but
// velmora::strategy to link.

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/core/errors.hpp"
#include "velmora/core/json.hpp"
#include "velmora/strategy.hpp"
#include "velmora/trader_core/strategies/base.hpp"

namespace velmora {

namespace planfinder::detail {
struct ModuleAccess;
}

using trader_core::strategies::StrategyClass;

/// A value bound to a name in a module: a strategy class, or any other value
/// (a version text, a default parameter table...).
using ModuleValue = std::variant<StrategyClass, core::Json>;

/// The namespace of one loaded module: names bound to values in binding
/// order. Built-in modules ("velmora.strategy", the strategies package...)
/// and plug-ins share this shape, so a dotted path reads them alike.
class StrategyModule {
public:
    using Binding = std::pair<std::string, ModuleValue>;
    /// Imports a module by its dotted name; supplied by the loader.
    using Importer = std::function<std::shared_ptr<const StrategyModule>(const std::string&)>;

    explicit StrategyModule(std::string name, std::string file = {})
        : name_(std::move(name)), file_(std::move(file)) {}

    StrategyModule(const StrategyModule&) = delete;
    StrategyModule& operator=(const StrategyModule&) = delete;

    /// The name the module is registered under ("strategy_module" for a file
    /// loaded by path, the dotted name for an import).
    const std::string& name() const { return name_; }
    /// The resolved path of the plug-in; empty for modules built into the library.
    const std::string& file() const { return file_; }

    /// Binds `value` to `name`. Rebinding a name replaces its value where it
    /// stands, so the binding order is that of first binding.
    void bind(std::string name, ModuleValue value) {
        for (auto& binding : bindings_) {
            if (binding.first == name) {
                binding.second = std::move(value);
                return;
            }
        }
        bindings_.emplace_back(std::move(name), std::move(value));
    }

    /// The value bound to `name`, or nullptr.
    const ModuleValue* find(std::string_view name) const {
        for (const auto& binding : bindings_)
            if (binding.first == name) return &binding.second;
        return nullptr;
    }

    /// The class bound to `name`, or nullptr when the name is unbound or
    /// bound to something that is not a class.
    const StrategyClass* find_class(std::string_view name) const {
        const ModuleValue* value = find(name);
        return value ? std::get_if<StrategyClass>(value) : nullptr;
    }

    /// Every binding in binding order.
    const std::vector<Binding>& bindings() const { return bindings_; }

    /// Imports another module by dotted name through the loader: built-in
    /// modules, already loaded modules and plug-ins on VELMORA_STRATEGY_PATH.
    /// ImportError "No module named '<name>'" when there is none.
    std::shared_ptr<const StrategyModule> import(const std::string& module_name) const {
        if (!importer_) throw core::ImportError("No module named '" + module_name + "'");
        return importer_(module_name);
    }

    /// Binds what another module binds under `attribute`, under the same name,
    /// like importing one name from a module. ImportError
    /// "cannot import name '<attribute>' from '<module>'" when it binds none.
    void bind_from(const std::string& module_name, const std::string& attribute) {
        std::shared_ptr<const StrategyModule> other = import(module_name);
        const ModuleValue* value = other->find(attribute);
        if (!value) throw core::ImportError("cannot import name '" + attribute + "' from '" + module_name + "'");
        bind(attribute, *value);
    }

private:
    friend struct planfinder::detail::ModuleAccess;

    // The library handle is declared first so that it is released last: the
    // bindings may hold code of the library.
    std::shared_ptr<void> library_;
    Importer importer_;
    std::string name_;
    std::string file_;
    std::vector<Binding> bindings_;
};

namespace detail {
// Stand-ins that convert to exactly one argument type. Json converts
// implicitly to and from vectors and texts, so asking "is T constructible from
// a Kwargs" would also say yes for a constructor taking the symbols (and the
// reverse); these ask for each parameter type alone.
struct SymbolsArg {
    operator std::vector<std::string>() const;
};
struct KwargsArg {
    operator const core::Kwargs&() const;
};
}  // namespace detail

/// A strategy class value for the C++ class T (derived from StrategyObject,
/// usually from velmora::Strategy or BaseStrategy). T is built with the first
/// constructor it has of:
///   T(std::vector<std::string> symbols, const core::Kwargs& kwargs)
///   T(const core::Kwargs& kwargs)
///   T(std::vector<std::string> symbols)   (any keyword is a TypeError)
///   T()                                   (any keyword is a TypeError)
/// Symbols reach T only when it derives from velmora::Strategy; a constructor
/// that takes keywords rejects the ones it does not know (core::reject_unknown).
template <class T>
    requires std::derived_from<T, trader_core::strategies::StrategyObject>
StrategyClass make_strategy_class(std::string name) {
    using Kwargs = core::Kwargs;
    using Symbols = std::vector<std::string>;
    StrategyClass cls;
    cls.name = name;
    cls.derives_strategy = std::is_base_of_v<Strategy, T>;
    cls.derives_base_strategy = std::is_base_of_v<trader_core::strategies::BaseStrategy, T>;
    cls.id = &typeid(T);
    cls.factory = [name](const Kwargs& kwargs, Symbols symbols) -> trader_core::strategies::StrategyPtr {
        if constexpr (std::is_constructible_v<T, detail::SymbolsArg, detail::KwargsArg>) {
            return std::make_shared<T>(std::move(symbols), kwargs);
        } else if constexpr (std::is_constructible_v<T, detail::KwargsArg>) {
            return std::make_shared<T>(kwargs);
        } else if constexpr (std::is_constructible_v<T, detail::SymbolsArg>) {
            core::reject_unknown(kwargs, {}, name);
            return std::make_shared<T>(std::move(symbols));
        } else {
            static_assert(std::is_default_constructible_v<T>, "no constructor make_strategy_class can call");
            core::reject_unknown(kwargs, {}, name);
            return std::make_shared<T>();
        }
    };
    return cls;
}

}  // namespace velmora

/// Defines the plug-in's entry point; the block that follows binds the
/// module's names through the StrategyModule& named `module_var`.
#define VELMORA_STRATEGY_MODULE(module_var)                                \
    extern "C" __attribute__((visibility("default"))) void velmora_strategy_module( \
        ::velmora::StrategyModule& module_var)
