/*
 * Turns a strategy specification into a strategy object and keeps the two pieces of process-wide
 * state behind that: the registry of short keys and the table of loaded plug-in modules, each a
 * function-local static made on first use. load_strategy dispatches on the specification's
 * variant, and a text goes to load_text, which tries the registry, then an existing ".so" file,
 * then a dotted module path. Plug-ins pass through open_plugin (dlopen and the entry symbol),
 * run_plugin (enter the module, run the entry) and adopt_classes (tie every bound class to the
 * library). import_module looks in the loaded table, then the built-in modules, then the search
 * folders.
 */
#include "velmora/planfinder.hpp"

#include <dlfcn.h>

#include <exception>
#include <map>
#include <system_error>

#include "velmora/config.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"
#include "velmora/trader_core/strategies/bandfade.hpp"
#include "velmora/trader_core/strategies/momentum.hpp"

namespace velmora::planfinder {

namespace fs = std::filesystem;
namespace strategies = trader_core::strategies;

namespace detail {

// The loader's side of StrategyModule: the library handle, the importer and
// write access to the bindings.
struct ModuleAccess {
    // The module holds the library handle, and its importer goes through import_module, so imports
    // made by a plug-in see the same loaded table and built-in modules as the host.
    static void attach(StrategyModule& module, std::shared_ptr<void> library) {
        module.library_ = std::move(library);
        module.importer_ = [](const std::string& name) { return import_module(name); };
    }
    static std::vector<StrategyModule::Binding>& bindings(StrategyModule& module) { return module.bindings_; }
};

}  // namespace detail

namespace {

using detail::ModuleAccess;
using Entry = void (*)(StrategyModule&);

// Every file load is entered under this one name, so each file load replaces the entry left by the
// previous one.
constexpr const char* kFileModuleName = "strategy_module";
constexpr const char* kEntryName = "velmora_strategy_module";
// Used both to accept a text as a file path and to build the file name of a dotted import.
constexpr const char* kPluginSuffix = ".so";

// ---------------------------------------------------------------- the bases

// Neither base can be built on its own; their class values exist so that a
// module can bind them and the candidate scan can tell them apart.
StrategyClass abstract_class(std::string name, bool is_strategy, const void* id) {
    StrategyClass cls;
    cls.name = name;
    cls.derives_strategy = is_strategy;
    cls.derives_base_strategy = !is_strategy;
    cls.id = id;
    // The factory copies the name so the message can name the class; every attempt to build either
    // base throws here.
    cls.factory = [name](const core::Kwargs&, std::vector<std::string>) -> StrategyPtr {
        throw core::TypeError("Can't instantiate abstract class " + name);
    };
    return cls;
}

// ------------------------------------------------------------ loaded modules

std::map<std::string, std::shared_ptr<StrategyModule>>& loaded_table() {
    static std::map<std::string, std::shared_ptr<StrategyModule>> table;
    return table;
}

// Binds the pairs in the given order, moving each key and value.
std::shared_ptr<StrategyModule> module_with(std::string name, std::vector<StrategyModule::Binding> bindings) {
    auto module = std::make_shared<StrategyModule>(std::move(name));
    for (auto& [key, value] : bindings) module->bind(std::move(key), std::move(value));
    return module;
}

const std::map<std::string, std::shared_ptr<const StrategyModule>>& builtin_modules() {
    // Built once on first call. "velmora" and "velmora.trader_core" bind nothing, so importing
    // them succeeds but any attribute asked of them ends in AttributeError in
    // load_strategy_from_module.
    static const auto modules = [] {
        const StrategyClass& sma = strategies::sma_momentum_class();
        const StrategyClass& dual = strategies::dual_sma_momentum_class();
        const StrategyClass& rsi = strategies::rsi_momentum_class();
        const StrategyClass& macd = strategies::macd_crossover_class();
        const StrategyClass& bollinger = strategies::bollinger_bandfade_class();
        const StrategyClass& vwap = strategies::vwap_reversion_class();
        const StrategyClass& base = base_strategy_class();
        const StrategyClass& user_base = strategy_class();
        std::map<std::string, std::shared_ptr<const StrategyModule>> m;
        m["velmora"] = module_with("velmora", {});
        m["velmora.trader_core"] = module_with("velmora.trader_core", {});
        m["velmora.strategy"] = module_with("velmora.strategy", {{"Strategy", user_base}});
        m["velmora.trader_core.strategies.base"] =
            module_with("velmora.trader_core.strategies.base", {{"BaseStrategy", base}});
        m["velmora.trader_core.strategies.momentum"] =
            module_with("velmora.trader_core.strategies.momentum",
                        {{"SMAMomentumStrategy", sma},
                         {"DualSMAMomentumStrategy", dual},
                         {"RSIMomentumStrategy", rsi},
                         {"MACDCrossoverStrategy", macd}});
        m["velmora.trader_core.strategies.bandfade"] =
            module_with("velmora.trader_core.strategies.bandfade",
                        {{"BollingerBandfadeStrategy", bollinger}, {"VWAPReversionStrategy", vwap}});
        m["velmora.trader_core.strategies"] =
            module_with("velmora.trader_core.strategies",
                        {{"BaseStrategy", base},
                         {"SMAMomentumStrategy", sma},
                         {"DualSMAMomentumStrategy", dual},
                         {"RSIMomentumStrategy", rsi},
                         {"MACDCrossoverStrategy", macd},
                         {"BollingerBandfadeStrategy", bollinger},
                         {"VWAPReversionStrategy", vwap}});
        // Re-exports every built-in class; the internal base is bound here under the name
        // "InternalBaseStrategy".
        m["velmora.planfinder"] = module_with("velmora.planfinder",
                                              {{"SMAMomentumStrategy", sma},
                                               {"DualSMAMomentumStrategy", dual},
                                               {"RSIMomentumStrategy", rsi},
                                               {"MACDCrossoverStrategy", macd},
                                               {"BollingerBandfadeStrategy", bollinger},
                                               {"VWAPReversionStrategy", vwap},
                                               {"InternalBaseStrategy", base},
                                               {"Strategy", user_base}});
        return m;
    }();
    return modules;
}

// The insertion order fixes the order of list_strategies and of the key list in load_text's error.
// Used on first use of the registry and again by reset_state_for_tests.
StrategyRegistry builtin_registry() {
    StrategyRegistry registry;
    registry.insert_or_assign("sma_momentum", strategies::sma_momentum_class());
    registry.insert_or_assign("dual_sma_momentum", strategies::dual_sma_momentum_class());
    registry.insert_or_assign("rsi_momentum", strategies::rsi_momentum_class());
    registry.insert_or_assign("macd_crossover", strategies::macd_crossover_class());
    registry.insert_or_assign("bollinger_bandfade", strategies::bollinger_bandfade_class());
    registry.insert_or_assign("vwap_reversion", strategies::vwap_reversion_class());
    return registry;
}

// ------------------------------------------------------------------ plug-ins

template <class Outer>
[[noreturn]] void throw_with_cause(const Outer& outer, const std::string& cause) {
    // The OSError is thrown only so that throw_with_nested can capture it: the result matches a
    // catch of Outer and carries the loader's message, which std::rethrow_if_nested recovers.
    try {
        throw core::OSError(cause);
    } catch (...) {
        std::throw_with_nested(outer);
    }
}

struct OpenedPlugin {
    std::shared_ptr<void> library;
    Entry entry = nullptr;
};

// Opens a plug-in and finds its entry. On failure `fail` is thrown with the
// dynamic loader's message as nested cause.
template <class Outer>
OpenedPlugin open_plugin(const fs::path& path, const Outer& fail) {
    // Clears any stale loader message so the dlerror read after a failure reports this call.
    // RTLD_NOW makes unresolved symbols fail here rather than at the first call; RTLD_LOCAL keeps
    // the plug-in's symbols out of the global namespace.
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        throw_with_cause(fail, why ? why : "cannot open " + path.string());
    }
    // From here, a throw destroys this pointer and runs dlclose, so a library without the entry is
    // unloaded.
    std::shared_ptr<void> library(handle, [](void* h) { dlclose(h); });
    // Cleared again because dlsym can return null without an error; in that case the "is null"
    // message is used.
    dlerror();
    void* symbol = dlsym(handle, kEntryName);
    if (!symbol) {
        const char* why = dlerror();
        throw_with_cause(fail, why ? why : std::string(kEntryName) + " is null in " + path.string());
    }
    return {std::move(library), reinterpret_cast<Entry>(symbol)};
}

// A plug-in's factory as the host keeps it: the library stays loaded until
// the plug-in's function object has been destroyed, because destroying it
// runs code of the library.
struct PluginFactory {
    // Members are destroyed in reverse order of declaration, so `inner` goes before `library`;
    // swapping the two would unload the code that `inner`'s destructor runs.
    std::shared_ptr<void> library;  // released last
    StrategyClass::Factory inner;
};

// Ties every class the plug-in bound (those not already tied to a library) to
// the plug-in's library: objects and class values made from the module keep it
// loaded. Classes the plug-in took from the host are tied too, which only
// keeps the plug-in loaded a little longer.
void adopt_classes(StrategyModule& module, const std::shared_ptr<void>& library) {
    // Skips non-class bindings and classes already tied to a library. The new factory shares one
    // PluginFactory, so the library is released only when the last copy of the factory is gone.
    for (auto& binding : ModuleAccess::bindings(module)) {
        auto* cls = std::get_if<StrategyClass>(&binding.second);
        if (!cls || cls->library) continue;
        if (cls->factory) {
            auto holder = std::make_shared<PluginFactory>(PluginFactory{library, std::move(cls->factory)});
            cls->factory = [holder](const core::Kwargs& kwargs, std::vector<std::string> symbols) {
                return holder->inner(kwargs, std::move(symbols));
            };
        }
        cls->library = library;
    }
}

// Creates the module, enters it under its name (replacing what was there) and
// only then runs the plug-in's entry. When the entry fails the error goes on
// unchanged; the half-run module stays entered only when `keep_on_error`.
std::shared_ptr<StrategyModule> run_plugin(const std::string& name, const fs::path& path, OpenedPlugin plugin,
                                           bool keep_on_error) {
    // The module is entered before the entry runs, and import_module checks the table first, so an
    // import of this same name made from inside the entry gets this module.
    auto module = std::make_shared<StrategyModule>(name, path.string());
    ModuleAccess::attach(*module, plugin.library);
    loaded_table()[name] = module;
    try {
        plugin.entry(*module);
    } catch (...) {
        // Classes bound before the failure are adopted too, so objects already made from them keep
        // the library.
        adopt_classes(*module, plugin.library);
        if (!keep_on_error) {
            auto& table = loaded_table();
            auto it = table.find(name);
            // Erases only when the name still maps to this module, leaving alone any other module
            // entered under the same name in the meantime.
            if (it != table.end() && it->second == module) table.erase(it);
            // The error in flight may be of a type the plug-in defines, so
            // its code must outlive the error: the library stays loaded.
            static std::vector<std::shared_ptr<void>> failed_libraries;
            // The list only grows: it is never cleared, not even by reset_state_for_tests.
            failed_libraries.push_back(plugin.library);
        }
        throw;
    }
    adopt_classes(*module, plugin.library);
    return module;
}

// Falls back one step at a time: if making the path absolute fails, the original path is returned;
// if canonicalising fails, the absolute one. weakly_canonical also accepts a tail that does not
// exist.
fs::path resolved_path(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return path;
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    return ec ? absolute : resolved;
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    // An error such as permission denied reads as "not there" instead of throwing.
    return fs::exists(path, ec);
}

// A module name whose parts can name a file below a search folder.
bool valid_module_name(const std::string& name) {
    // Rejects "", ".a", "a." and "a..b", so every dotted part is non-empty and maps to one path
    // component.
    if (name.empty() || name.front() == '.' || name.back() == '.') return false;
    if (name.find("..") != std::string::npos) return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::vector<fs::path> search_folders() {
    std::vector<fs::path> folders;
    if (auto value = config::strategy_path()) {
        std::size_t start = 0;
        // `<=` visits a trailing empty piece, and `end > start` drops the empty ones. For
        // "/a::/b": "/a" is kept, the empty piece at 3 is skipped, "/b" is kept, and then start is
        // 7 > 6, which stops the loop.
        while (start <= value->size()) {
            std::size_t end = value->find(':', start);
            if (end == std::string::npos) end = value->size();
            if (end > start) folders.emplace_back(value->substr(start, end - start));
            start = end + 1;
        }
    }
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // The working directory is searched last and is left out when it cannot be read.
    if (!ec) folders.push_back(cwd);
    return folders;
}

// ----------------------------------------------------------------- building

core::Kwargs checked_kwargs(const core::Kwargs& kwargs, std::string_view callee) {
    // Null becomes an empty object; any other non-object is a TypeError naming the caller.
    if (kwargs.is_null()) return core::Json::object();
    if (!kwargs.is_object())
        throw core::TypeError(std::string(callee) + "() keyword arguments must be a dict, not " +
                              std::string(core::kind_name(kwargs)));
    return kwargs;
}

// The message names the binding and the dynamic kind of the value it holds.
const StrategyClass& as_class(const ModuleValue& value, const std::string& name) {
    if (const auto* cls = std::get_if<StrategyClass>(&value)) return *cls;
    throw core::TypeError(name + " must be a class, not " +
                          std::string(core::kind_name(std::get<core::Json>(value))));
}

// Strategy subclasses get the symbols (a new empty list when there are
// none); every other class the keywords alone.
StrategyPtr construct(const StrategyClass& cls, const Symbols& symbols, const core::Kwargs& kwargs) {
    // A class derived from Strategy is tested first, so a class marked as derived from both bases
    // gets the symbols.
    if (cls.derives_strategy) return cls.create(kwargs, symbols.value_or(std::vector<std::string>{}));
    return cls.create(kwargs, {});
}

// Accepts objects of either base; any other StrategyObject is rejected by the caller.
bool is_strategy_object(const StrategyObject& object) {
    return dynamic_cast<const Strategy*>(&object) != nullptr ||
           dynamic_cast<const strategies::BaseStrategy*>(&object) != nullptr;
}

[[noreturn]] void invalid_spec(std::string_view type) {
    throw core::ValueError("Invalid strategy specification: " + std::string(type));
}

StrategyPtr load_text(const std::string& text, const Symbols& symbols, const core::Kwargs& kwargs) {
    StrategyRegistry& registry = BUILTIN_STRATEGIES();
    // A registry hit gets the keywords only, and the caller's symbols are dropped. "SMA_Momentum"
    // is lowered to "sma_momentum" and found.
    if (auto cls = registry.get(core::text::lower(text))) return cls->create(kwargs, {});

    const fs::path path(text);
    // The path is tested as given, relative to the working directory. A "my.so" that does not
    // exist falls through to the dotted case and is read as module "my", attribute "so".
    if (!text.empty() && path_exists(path) && path.extension() == kPluginSuffix)
        return load_strategy_from_file(path, symbols, std::nullopt, kwargs);

    if (text.find('.') != std::string::npos) return load_strategy_from_module(text, symbols, kwargs);

    // Lists the registry keys in registry order, each quoted and separated by ", ".
    std::string keys;
    for (const auto& [key, cls] : registry) {
        if (!keys.empty()) keys += ", ";
        keys += core::text::quoted(key);
    }
    throw core::ValueError("Strategy '" + text + "' not found. Available built-in strategies: [" + keys + "]");
}

}  // namespace

// ------------------------------------------------------------- public types

StrategySpec::StrategySpec(core::Json value) {
    // A Json text is unwrapped so it takes the text path rather than the "other value" path.
    if (value.is_string())
        value_ = value.get<std::string>();
    else
        value_ = std::move(value);
}

// A linear scan with exact, case-sensitive comparison; callers lower the key themselves.
std::optional<StrategyClass> StrategyRegistry::get(std::string_view key) const {
    for (const auto& entry : entries_)
        if (entry.first == key) return entry.second;
    return std::nullopt;
}

bool StrategyRegistry::contains(std::string_view key) const {
    for (const auto& entry : entries_)
        if (entry.first == key) return true;
    return false;
}

// Replacing keeps the entry's position, so list_strategies order is stable.
void StrategyRegistry::insert_or_assign(std::string key, StrategyClass cls) {
    for (auto& entry : entries_) {
        if (entry.first == key) {
            entry.second = std::move(cls);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(cls));
}

std::vector<std::string> StrategyRegistry::keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
}

StrategyRegistry& BUILTIN_STRATEGIES() {
    static StrategyRegistry registry = builtin_registry();
    return registry;
}

const StrategyClass& strategy_class() {
    // Each function has its own static char, so the two bases get distinct ids.
    static const char id = 0;
    static const StrategyClass cls = abstract_class("Strategy", true, &id);
    return cls;
}

const StrategyClass& base_strategy_class() {
    static const char id = 0;
    static const StrategyClass cls = abstract_class("BaseStrategy", false, &id);
    return cls;
}

// ---------------------------------------------------------------- operations

StrategyPtr load_strategy(const StrategySpec& strategy_spec, const Symbols& symbols, const core::Kwargs& kwargs) {
    // Keywords are checked before the specification, so bad keywords raise TypeError even when the
    // specification is also invalid.
    const core::Kwargs kw = checked_kwargs(kwargs, "load_strategy");
    const StrategySpec::Value& value = strategy_spec.value();

    if (const auto* object = std::get_if<StrategyPtr>(&value)) {
        // A null object is reported under the dynamic kind "None".
        if (!*object) invalid_spec("None");
        if (is_strategy_object(**object)) return *object;
        invalid_spec((*object)->class_name());
    }
    if (const auto* cls = std::get_if<StrategyClass>(&value)) {
        // A class marked as derived from both bases is built with the symbols.
        if (cls->derives_strategy) return cls->create(kw, symbols.value_or(std::vector<std::string>{}));
        if (cls->derives_base_strategy) return cls->create(kw, {});
        throw core::ValueError("Strategy class must inherit from Strategy or BaseStrategy");
    }
    if (const auto* text = std::get_if<std::string>(&value)) return load_text(*text, symbols, kw);
    invalid_spec(core::kind_name(std::get<core::Json>(value)));
}

StrategyPtr load_strategy_from_file(const fs::path& file_path, const Symbols& symbols,
                                    const std::optional<std::string>& class_name, const core::Kwargs& kwargs) {
    const core::Kwargs kw = checked_kwargs(kwargs, "load_strategy_from_file");
    // Resolved before the existence check, so every message shows the absolute path.
    const fs::path path = resolved_path(file_path);
    const std::string shown = path.string();
    if (!path_exists(path)) throw core::FileNotFoundError("Strategy file not found: " + shown);

    OpenedPlugin plugin = open_plugin(path, core::ValueError("Could not load strategy from " + shown));
    // keep_on_error is true here: a failing entry leaves its half-run module entered as
    // "strategy_module".
    std::shared_ptr<StrategyModule> module = run_plugin(kFileModuleName, path, std::move(plugin), true);

    // An empty class_name counts as absent. A named binding is built without checking which base
    // it derives from.
    if (class_name && !class_name->empty()) {
        const ModuleValue* value = module->find(*class_name);
        if (!value) throw core::ValueError("Class '" + *class_name + "' not found in " + shown);
        return construct(as_class(*value, *class_name), symbols, kw);
    }

    // Skips the bases that a plug-in re-exports. A class bound under two names counts twice and so
    // raises "Multiple"; the error comes as soon as a second candidate is seen.
    const StrategyClass* chosen = nullptr;
    for (const auto& [name, value] : module->bindings()) {
        const auto* cls = std::get_if<StrategyClass>(&value);
        if (!cls || !(cls->derives_strategy || cls->derives_base_strategy)) continue;
        if (*cls == strategy_class() || *cls == base_strategy_class()) continue;
        if (chosen)
            throw core::ValueError("Multiple strategy classes found in " + shown + ". Specify class_name parameter.");
        chosen = cls;
    }
    if (!chosen)
        throw core::ValueError("No strategy class found in " + shown +
                               ". Define a class that inherits from Strategy or BaseStrategy.");
    return construct(*chosen, symbols, kw);
}

StrategyPtr load_strategy_from_module(const std::string& module_path, const Symbols& symbols,
                                      const core::Kwargs& kwargs) {
    const core::Kwargs kw = checked_kwargs(kwargs, "load_strategy_from_module");
    // Splits at the last dot: "a.b.Cls" gives module "a.b" and attribute "Cls". ".Cls" gives
    // module "", which fails valid_module_name and raises ImportError.
    const std::size_t dot = module_path.rfind('.');
    if (dot == std::string::npos) throw core::ValueError("Invalid module path: " + module_path);
    const std::string module_name = module_path.substr(0, dot);
    const std::string attribute = module_path.substr(dot + 1);

    std::shared_ptr<const StrategyModule> module = import_module(module_name);
    const ModuleValue* value = module->find(attribute);
    if (!value) throw core::AttributeError("module '" + module_name + "' has no attribute '" + attribute + "'");
    return construct(as_class(*value, attribute), symbols, kw);
}

void register_strategy(const std::string& name, const StrategySpec& strategy_class) {
    // Only a class is accepted; objects and texts are rejected.
    const auto* cls = std::get_if<StrategyClass>(&strategy_class.value());
    if (!cls) throw core::ValueError("strategy_class must be a class");
    if (!cls->derives_strategy && !cls->derives_base_strategy)
        throw core::ValueError("strategy_class must inherit from Strategy or BaseStrategy");
    // Lowered so that load_text's lowered lookup finds it. Re-registering a key keeps its old
    // place in the order.
    BUILTIN_STRATEGIES().insert_or_assign(core::text::lower(name), *cls);
}

std::vector<std::string> list_strategies() { return BUILTIN_STRATEGIES().keys(); }

std::shared_ptr<const StrategyModule> import_module(const std::string& name) {
    auto& table = loaded_table();
    // The loaded table is consulted before the built-ins. A dotted import reaches run_plugin only
    // for names that are not built in.
    if (auto it = table.find(name); it != table.end()) return it->second;
    const auto& builtins = builtin_modules();
    if (auto it = builtins.find(name); it != builtins.end()) return it->second;

    const std::string missing = "No module named '" + name + "'";
    if (!valid_module_name(name)) throw core::ImportError(missing);
    // Dots become separators: "a.b" becomes "a/b.so".
    std::string relative = name;
    for (char& c : relative)
        if (c == '.') c = '/';
    relative += kPluginSuffix;

    // The first existing candidate wins. If it fails to load, the error propagates and later
    // folders are not tried.
    for (const fs::path& folder : search_folders()) {
        const fs::path candidate = folder / relative;
        if (!path_exists(candidate)) continue;
        const fs::path path = resolved_path(candidate);
        OpenedPlugin plugin =
            open_plugin(path, core::ImportError("cannot load module '" + name + "' from " + path.string()));
        // keep_on_error is false: a failing entry leaves no table entry for this name.
        return run_plugin(name, path, std::move(plugin), false);
    }
    throw core::ImportError(missing);
}

// Only looks in the table: it neither imports nor consults the built-in modules.
std::shared_ptr<const StrategyModule> loaded_module(const std::string& name) {
    auto& table = loaded_table();
    auto it = table.find(name);
    return it == table.end() ? nullptr : it->second;
}

void reset_state_for_tests() {
    // Reassigns the registry in place, so references already returned by BUILTIN_STRATEGIES stay
    // valid and see the six entries.
    BUILTIN_STRATEGIES() = builtin_registry();
    loaded_table().clear();
}

}  // namespace velmora::planfinder
