/*
 * Tests the planfinder: resolving a strategy spec into a strategy object. A spec can be an object,
 * a class value, a registry key, a dotted module path or a plug-in file path. The tests also cover
 * the registry and the loader's handling of plug-in modules and their libraries. SetUp and
 * TearDown both call reset_state_for_tests, so registrations and loaded modules never leak between
 * tests. UserStrategy and SignalStrategy stand for the two accepted bases, and Plain for a class
 * derived from neither. expect_error checks an error's kind and exact message and hands back its
 * nested cause. Plug-ins are prebuilt shared objects under kPluginRoot.
 */
#include "velmora/planfinder.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/frame.hpp"
#include "velmora/strategy.hpp"
#include "velmora/strategy_adapter.hpp"
#include "velmora/strategy_module.hpp"
#include "velmora/trader_core/strategies/bandfade.hpp"
#include "velmora/trader_core/strategies/momentum.hpp"

namespace {

namespace fs = std::filesystem;
namespace pf = velmora::planfinder;
namespace core = velmora::core;
namespace strategies = velmora::trader_core::strategies;
using velmora::StrategyClass;
using Names = std::vector<std::string>;

// Set at compile time. Dotted paths that begin with "testplug" resolve under this root.
const fs::path kPluginRoot = VELMORA_TEST_PLUGIN_ROOT;

// For example, "pair" maps to <root>/testplug/pair.so.
fs::path test_plugin(const std::string& name) { return kPluginRoot / "testplug" / (name + ".so"); }

// ------------------------------------------------------------ test classes

// A user strategy that keeps what it was built with.
class UserStrategy : public velmora::Strategy {
public:
    // Keeps its keywords, so tests can check which keywords reached the constructor.
    UserStrategy(std::vector<std::string> symbols, const core::Kwargs& kwargs)
        : Strategy(std::move(symbols)), kwargs(kwargs) {}
    std::string class_name() const override { return "UserStrategy"; }
    core::Kwargs kwargs;
};

class SignalStrategy : public strategies::BaseStrategy {
public:
    // Takes keywords only: BaseStrategy classes are built without symbols.
    explicit SignalStrategy(const core::Kwargs& kwargs) : kwargs(kwargs) {}
    std::string class_name() const override { return "SignalStrategy"; }
    // Returns the bars unchanged. Only construction is under test.
    core::Frame generate_signals(const core::Frame& bars) const override { return bars; }
    core::Kwargs kwargs;
};

// Derives only from StrategyObject, so loading and registration refuse it.
class Plain : public strategies::StrategyObject {
public:
    std::string class_name() const override { return "Plain"; }
};

// Each class value is built once, on first use. Tests copy it before changing fields, so the
// shared value stays intact.
const StrategyClass& user_class() {
    static const StrategyClass cls = velmora::make_strategy_class<UserStrategy>("UserStrategy");
    return cls;
}
const StrategyClass& signal_class() {
    static const StrategyClass cls = velmora::make_strategy_class<SignalStrategy>("SignalStrategy");
    return cls;
}
const StrategyClass& plain_class() {
    static const StrategyClass cls = velmora::make_strategy_class<Plain>("Plain");
    return cls;
}

// The symbols of a Strategy object; fails the test for any other object.
Names symbols_of(const pf::StrategyPtr& object) {
    // On a failed cast, the class name is reported and a marker list is returned, so the caller's
    // comparison fails too.
    auto* user = dynamic_cast<velmora::Strategy*>(object.get());
    EXPECT_NE(user, nullptr) << object->class_name();
    return user ? user->symbols() : Names{"<not a Strategy>"};
}

// Runs `call`, expects error E with exactly `message`, and returns the
// nested cause's message ("" when there is none).
template <class E>
std::string expect_error(const std::function<void()>& call, const std::string& message) {
    // E is caught first. Any other std::exception is recorded as a wrong-kind failure, and no
    // throw at all is also a failure.
    try {
        call();
    } catch (const E& error) {
        EXPECT_EQ(error.what(), message);
        try {
            // Rethrows the nested cause only when the error carries one. Otherwise execution falls
            // through to the empty result.
            std::rethrow_if_nested(error);
        } catch (const std::exception& cause) {
            return cause.what();
        }
        return "";
    } catch (const std::exception& other) {
        ADD_FAILURE() << "expected another error kind for \"" << message << "\", got: " << other.what();
        return "";
    }
    ADD_FAILURE() << "no error, expected \"" << message << "\"";
    return "";
}

const std::string kBuiltinKeys =
    "['sma_momentum', 'dual_sma_momentum', 'rsi_momentum', 'macd_crossover', 'bollinger_bandfade', "
    "'vwap_reversion']";

class PlanfinderTest : public ::testing::Test {
protected:
    // Reset on both sides, so a test starts from the six built-ins with no plug-in modules loaded.
    void SetUp() override { pf::reset_state_for_tests(); }
    void TearDown() override { pf::reset_state_for_tests(); }
};

// ---------------------------------------------------------------- resolving

TEST_F(PlanfinderTest, ObjectsOfEitherBaseAreReturnedUnchanged) {
    auto user = std::make_shared<UserStrategy>(Names{"OGDC"}, core::Json::object());
    auto builtin = strategies::rsi_momentum_class().create();
    // Existing objects come back unchanged; the symbols and keywords given are ignored.
    EXPECT_EQ(pf::load_strategy(user, Names{"HBL"}, {{"period", 3}}).get(), user.get());
    EXPECT_EQ(pf::load_strategy(builtin, Names{"HBL"}, {{"period", 3}}).get(), builtin.get());
    EXPECT_EQ(symbols_of(user), Names{"OGDC"});
}

TEST_F(PlanfinderTest, ClassesAreBuiltByTheirBase) {
    // A copy of user_class marked as also deriving from BaseStrategy. At 744 it still gets its
    // symbols, so the Strategy base decides.
    StrategyClass both = user_class();  // a class derived from both bases
    both.derives_base_strategy = true;
    const core::Kwargs kw = {{"alpha", 1}};

    // Strategy subclasses get the symbols, a new empty list for none or empty.
    EXPECT_EQ(symbols_of(pf::load_strategy(user_class(), Names{"OGDC", "HBL"}, kw)), (Names{"OGDC", "HBL"}));
    // Both nullopt and an empty list give an empty symbol list.
    EXPECT_EQ(symbols_of(pf::load_strategy(user_class(), std::nullopt, kw)), Names{});
    EXPECT_EQ(symbols_of(pf::load_strategy(user_class(), Names{}, kw)), Names{});
    EXPECT_EQ(symbols_of(pf::load_strategy(both, Names{"OGDC"})), Names{"OGDC"});
    auto user = std::dynamic_pointer_cast<UserStrategy>(pf::load_strategy(user_class(), Names{"OGDC"}, kw));
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->kwargs, kw);

    // BaseStrategy subclasses get the keywords alone.
    StrategyClass watched = signal_class();
    std::vector<Names> seen;
    // The factory is replaced to record the symbols it receives. A single empty list is recorded,
    // so the given ["OGDC"] never arrives.
    watched.factory = [&seen](const core::Kwargs& kwargs, Names symbols) -> pf::StrategyPtr {
        seen.push_back(symbols);
        return std::make_shared<SignalStrategy>(kwargs);
    };
    auto signal = std::dynamic_pointer_cast<SignalStrategy>(pf::load_strategy(watched, Names{"OGDC"}, kw));
    ASSERT_NE(signal, nullptr);
    EXPECT_EQ(signal->kwargs, kw);
    EXPECT_EQ(seen, std::vector<Names>{Names{}});

    // Plain has neither base, so loading it is refused.
    expect_error<core::ValueError>([] { pf::load_strategy(plain_class()); },
                                   "Strategy class must inherit from Strategy or BaseStrategy");
}

TEST_F(PlanfinderTest, RegistryKeysAreLowerCasedButNotStripped) {
    // The key is lower-cased for lookup, so "SMA_Momentum" builds sma_momentum with its default
    // ma_period of 20.
    auto sma = pf::load_strategy("SMA_Momentum");
    ASSERT_NE(dynamic_cast<strategies::SMAMomentumStrategy*>(sma.get()), nullptr);
    EXPECT_EQ(dynamic_cast<strategies::SMAMomentumStrategy&>(*sma).ma_period, 20);

    // Symbols never reach a class built by its key, whatever its base.
    auto rsi = pf::load_strategy("rsi_momentum", Names{"OGDC"}, {{"period", 10}});
    ASSERT_NE(dynamic_cast<strategies::RSIMomentumStrategy*>(rsi.get()), nullptr);
    EXPECT_EQ(dynamic_cast<strategies::RSIMomentumStrategy&>(*rsi).period, 10);
    pf::register_strategy("mine", user_class());
    // A user class registered under a key is also built with an empty symbol list.
    EXPECT_EQ(symbols_of(pf::load_strategy("mine", Names{"OGDC"})), Names{});

    // A Json text is a text.
    EXPECT_NE(dynamic_cast<strategies::MACDCrossoverStrategy*>(pf::load_strategy(core::Json("macd_crossover")).get()),
              nullptr);

    // The leading space is kept, so no key matches. The list names each registered key, "mine"
    // included.
    expect_error<core::ValueError>(
        [] { pf::load_strategy(" sma_momentum"); },
        "Strategy ' sma_momentum' not found. Available built-in strategies: ['sma_momentum', 'dual_sma_momentum', "
        "'rsi_momentum', 'macd_crossover', 'bollinger_bandfade', 'vwap_reversion', 'mine']");
}

TEST_F(PlanfinderTest, RegistryKeysAreCaseMappedByUnicodeRules) {
    // Keys are stored lower-cased by Unicode rules: "STRATÉGIE" becomes "stratégie", as
    // list_strategies shows.
    pf::register_strategy("STRATÉGIE", user_class());
    pf::register_strategy("STRASSE_ΣΙΓΜΑ", signal_class());
    EXPECT_EQ(symbols_of(pf::load_strategy("stratégie", Names{"OGDC"})), Names{});
    // The lookup key is lower-cased too, so mixed case finds the same entry.
    EXPECT_NO_THROW(pf::load_strategy("Stratégie"));
    EXPECT_NO_THROW(pf::load_strategy("strasse_σιγμα"));
    const auto keys = pf::list_strategies();
    EXPECT_NE(std::find(keys.begin(), keys.end(), "stratégie"), keys.end());
}

TEST_F(PlanfinderTest, ConstructorErrorsPropagate) {
    // Errors from constructors pass through with their own kind and message.
    expect_error<core::TypeError>([] { pf::load_strategy("sma_momentum", std::nullopt, {{"bogus", 1}}); },
                                  "SMAMomentumStrategy() got an unexpected keyword argument 'bogus'");
    expect_error<core::ValueError>(
        [] { pf::load_strategy("macd_crossover", std::nullopt, {{"fast_period", 30}}); },
        "fast_period must be < slow_period");
}

TEST_F(PlanfinderTest, OtherValuesNameNoStrategy) {
    struct Case {
        pf::StrategySpec spec;
        std::string type;
    };
    // Each case is refused with its type given in the message's own spelling, such as "int" or
    // "None".
    const std::vector<Case> cases = {
        {42, "int"},
        {2.5, "float"},
        {nullptr, "None"},
        {core::Json::array({"sma_momentum"}), "list"},
        {pf::StrategyPtr(), "None"},
        {std::make_shared<Plain>(), "Plain"},
    };
    for (const auto& c : cases)
        expect_error<core::ValueError>([&] { pf::load_strategy(c.spec); },
                                       "Invalid strategy specification: " + c.type);
}

TEST_F(PlanfinderTest, KeywordArgumentsMustBeAMapping) {
    // Keywords given as an array are refused, but null counts as no keywords.
    expect_error<core::TypeError>([] { pf::load_strategy("sma_momentum", std::nullopt, core::Json::array()); },
                                  "load_strategy() keyword arguments must be a dict, not list");
    EXPECT_NE(pf::load_strategy("sma_momentum", std::nullopt, nullptr), nullptr);  // null is an empty bag
}

// ----------------------------------------------------------------- registry

TEST_F(PlanfinderTest, RegistrationKeepsOrderAndReplacesInPlace) {
    // Built-ins are listed in registration order.
    EXPECT_EQ(pf::list_strategies(), (Names{"sma_momentum", "dual_sma_momentum", "rsi_momentum", "macd_crossover",
                                            "bollinger_bandfade", "vwap_reversion"}));
    // "SMA_MOMENTUM" replaces sma_momentum in place, keeping the first slot. " Padded " is
    // lower-cased but keeps its spaces. "my_strategy" replaces My_Strategy's entry in seventh
    // place.
    pf::register_strategy("My_Strategy", user_class());
    pf::register_strategy("SMA_MOMENTUM", signal_class());
    pf::register_strategy(" Padded ", signal_class());
    pf::register_strategy("my_strategy", signal_class());

    EXPECT_EQ(pf::list_strategies(), (Names{"sma_momentum", "dual_sma_momentum", "rsi_momentum", "macd_crossover",
                                            "bollinger_bandfade", "vwap_reversion", "my_strategy", " padded "}));
    // Every reader sees the same registry at once.
    EXPECT_EQ(pf::BUILTIN_STRATEGIES().get("sma_momentum"), signal_class());
    EXPECT_EQ(pf::BUILTIN_STRATEGIES().get("my_strategy"), signal_class());
    // A direct get is not case-mapped, so "My_Strategy" finds nothing.
    EXPECT_FALSE(pf::BUILTIN_STRATEGIES().get("My_Strategy").has_value());
    // Loading by the replaced key now builds the new class.
    EXPECT_NE(dynamic_cast<SignalStrategy*>(pf::load_strategy("sma_momentum").get()), nullptr);
}

TEST_F(PlanfinderTest, RegistrationRefusesNonClasses) {
    struct Case {
        pf::StrategySpec value;
        std::string message;
    };
    // An object, a text and a number are not classes. Plain is a class, but it has neither base.
    const std::vector<Case> cases = {
        {std::make_shared<UserStrategy>(Names{}, core::Json::object()), "strategy_class must be a class"},
        {"sma_momentum", "strategy_class must be a class"},
        {7, "strategy_class must be a class"},
        {plain_class(), "strategy_class must inherit from Strategy or BaseStrategy"},
    };
    for (const auto& c : cases)
        expect_error<core::ValueError>([&] { pf::register_strategy("broken", c.value); }, c.message);
    // Still the six built-ins: no refused registration left an entry behind.
    EXPECT_EQ(pf::list_strategies().size(), 6u);
}

// ---------------------------------------------------- dotted module paths

TEST_F(PlanfinderTest, BuiltInModulesServeDottedPaths) {
    // A dotted path to a built-in class gets the symbols and keywords given.
    auto macd = pf::load_strategy("velmora.trader_core.strategies.MACDCrossoverStrategy", Names{"OGDC"},
                                  {{"signal_period", 5}});
    ASSERT_NE(dynamic_cast<strategies::MACDCrossoverStrategy*>(macd.get()), nullptr);
    EXPECT_EQ(dynamic_cast<strategies::MACDCrossoverStrategy&>(*macd).signal_period, 5);
    EXPECT_NE(dynamic_cast<strategies::VWAPReversionStrategy*>(
                  pf::load_strategy_from_module("velmora.trader_core.strategies.bandfade.VWAPReversionStrategy").get()),
              nullptr);
    // import_module also serves modules of the built-in code by dotted name.
    EXPECT_EQ(pf::import_module("velmora.strategy")->find_class("Strategy")->name, "Strategy");
    EXPECT_EQ(*pf::import_module("velmora.trader_core.strategies.base")->find_class("BaseStrategy"),
              pf::base_strategy_class());
}

TEST_F(PlanfinderTest, DottedPathFailures) {
    velmora::testing::TempDir dir;
    // An existing file whose suffix is ".SO" rather than ".so".
    std::ofstream(dir.path() / "upper.SO") << "not a plug-in";
    const std::string upper = (dir.path() / "upper.SO").string();

    // A path with no dot names no module and no attribute, and is refused with ValueError.
    expect_error<core::ValueError>([] { pf::load_strategy_from_module("NoDot"); }, "Invalid module path: NoDot");
    struct Case {
        std::string spec;
        bool import_error;  // else an attribute error
        std::string message;
    };
    // The module part is everything before the last dot, as "./missing/strategy" in the second
    // message shows.
    const std::vector<Case> cases = {
        {"nosuch.pkg.Strategy", true, "No module named 'nosuch.pkg'"},
        // A missing plug-in path, and an existing one whose suffix differs in
        // case, are read as dotted paths.
        {"./missing/strategy.so", true, "No module named './missing/strategy'"},
        {upper, true, "No module named '" + dir.path().string() + "/upper'"},
        {"velmora.NotThere", false, "module 'velmora' has no attribute 'NotThere'"},
        {"velmora.trader_core.strategies.momentum.Nope", false,
         "module 'velmora.trader_core.strategies.momentum' has no attribute 'Nope'"},
    };
    for (const auto& c : cases) {
        if (c.import_error)
            expect_error<core::ImportError>([&] { pf::load_strategy(c.spec); }, c.message);
        else
            expect_error<core::AttributeError>([&] { pf::load_strategy(c.spec); }, c.message);
    }
}

// -------------------------------------------------------- plug-ins by path

TEST_F(PlanfinderTest, PluginByPathBuildsItsOnlyCandidate) {
    // Three routes give the same object: no class name, an empty class name, and the path as a
    // text spec.
    const fs::path path = test_plugin("single");
    const core::Kwargs kw = {{"window", 4}};
    for (const pf::StrategyPtr& made : {pf::load_strategy_from_file(path, Names{"OGDC"}, std::nullopt, kw),
                                        pf::load_strategy_from_file(path, Names{"OGDC"}, "", kw),
                                        pf::load_strategy(path.string(), Names{"OGDC"}, kw)}) {
        // name() shows the class followed by its keywords as JSON.
        EXPECT_EQ(made->name(), "AlphaStrategy {\"window\": 4}");
        EXPECT_EQ(symbols_of(made), Names{"OGDC"});
    }
    // With no symbols, the Strategy receives an empty list.
    EXPECT_EQ(symbols_of(pf::load_strategy_from_file(path)), Names{});

    // Relative to the working directory.
    velmora::testing::ScopedCwd cwd(path.parent_path());
    // A relative path resolves against the working directory set just above.
    EXPECT_EQ(pf::load_strategy("single.so")->class_name(), "AlphaStrategy");
}

TEST_F(PlanfinderTest, NamedClassIsTakenAsItIs) {
    const fs::path single = test_plugin("single");
    const fs::path pair = test_plugin("pair");

    // A named class is built even though the file holds several candidates.
    auto beta = pf::load_strategy_from_file(pair, Names{"OGDC"}, "BetaStrategy", {{"k", 1}});
    EXPECT_EQ(beta->name(), "BetaStrategy {\"k\": 1}");
    EXPECT_NE(dynamic_cast<strategies::BaseStrategy*>(beta.get()), nullptr);
    // Neither base: built with the keywords alone.
    EXPECT_EQ(pf::load_strategy_from_file(single, Names{"OGDC"}, "Helper", {{"k", 2}})->name(), "Helper {\"k\": 2}");

    // A name the file lacks is refused with ValueError and the file's path.
    expect_error<core::ValueError>([&] { pf::load_strategy_from_file(single, std::nullopt, "Missing"); },
                                   "Class 'Missing' not found in " + single.string());
    // A name that is found but is not a class is refused with TypeError.
    expect_error<core::TypeError>([&] { pf::load_strategy_from_file(single, std::nullopt, "VERSION"); },
                                  "VERSION must be a class, not str");
}

TEST_F(PlanfinderTest, CandidateScanNeedsExactlyOneClass) {
    // Each of these three plug-ins is refused without a class name for holding several candidates.
    for (const std::string name : {"pair", "alias", "with_builtin"}) {
        const fs::path path = test_plugin(name);
        expect_error<core::ValueError>([&] { pf::load_strategy_from_file(path); },
                                       "Multiple strategy classes found in " + path.string() +
                                           ". Specify class_name parameter.");
    }
    const fs::path none = test_plugin("none");
    // A plug-in with no class on either base is refused by the scan.
    expect_error<core::ValueError>([&] { pf::load_strategy_from_file(none); },
                                   "No strategy class found in " + none.string() +
                                       ". Define a class that inherits from Strategy or BaseStrategy.");
    // The imported built-in is still usable by name.
    auto sma = pf::load_strategy_from_file(test_plugin("with_builtin"), Names{"OGDC"}, "SMAMomentumStrategy",
                                           {{"ma_period", 7}});
    // Named explicitly, the built-in class from with_builtin is built with the given keywords.
    ASSERT_NE(dynamic_cast<strategies::SMAMomentumStrategy*>(sma.get()), nullptr);
    EXPECT_EQ(dynamic_cast<strategies::SMAMomentumStrategy&>(*sma).ma_period, 7);
}

TEST_F(PlanfinderTest, PathsAreResolvedBeforeUse) {
    velmora::testing::TempDir dir;
    const fs::path link = dir.path() / "link.so";
    // A link to pair.so under another name.
    fs::create_symlink(test_plugin("pair"), link);
    // The message names the file the link resolves to.
    expect_error<core::ValueError>([&] { pf::load_strategy(link.string()); },
                                   "Multiple strategy classes found in " + test_plugin("pair").string() +
                                       ". Specify class_name parameter.");

    velmora::testing::ScopedCwd cwd(dir.path());
    // A missing relative file is reported with its absolute path under the working directory.
    expect_error<core::FileNotFoundError>([] { pf::load_strategy_from_file("absent.so"); },
                                          "Strategy file not found: " + (fs::current_path() / "absent.so").string());
}

TEST_F(PlanfinderTest, UnloadableFilesNameTheLoaderError) {
    velmora::testing::TempDir dir;
    const fs::path text = dir.path() / "text.so";
    // A file with the .so suffix that is not a shared library.
    std::ofstream(text) << "not a shared library";
    const fs::path no_entry = test_plugin("no_entry");

    // The error's nested cause names the file.
    const std::string cause = expect_error<core::ValueError>([&] { pf::load_strategy(text.string()); },
                                                             "Could not load strategy from " + text.string());
    EXPECT_NE(cause.find("text.so"), std::string::npos) << cause;
    const std::string missing = expect_error<core::ValueError>([&] { pf::load_strategy_from_file(no_entry); },
                                                               "Could not load strategy from " + no_entry.string());
    // For a real library lacking the entry, the cause names the velmora_strategy_module symbol.
    EXPECT_NE(missing.find("velmora_strategy_module"), std::string::npos) << missing;
    // A failed load registers no "strategy_module".
    EXPECT_EQ(pf::loaded_module("strategy_module"), nullptr);  // nothing ran
}

// ------------------------------------------- the "strategy_module" entry

bool library_loaded(const fs::path& path) {
    // RTLD_NOLOAD returns a handle only if the library is already loaded. dlclose then drops the
    // reference just taken.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

TEST_F(PlanfinderTest, EachFileLoadReplacesTheModuleAndObjectsKeepTheirLibrary) {
    const fs::path single = test_plugin("single");
    const fs::path pair = test_plugin("pair");
    // The test relies on single.so not yet being loaded in this process.
    ASSERT_FALSE(library_loaded(single));

    pf::StrategyPtr alpha = pf::load_strategy_from_file(single, Names{"OGDC"}, std::nullopt, {{"n", 1}});
    // "strategy_module" names the module of the last file loaded by path.
    std::shared_ptr<const velmora::StrategyModule> first = pf::loaded_module("strategy_module");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->file(), single.string());
    // A copy of the class value, which keeps its library alive after the module is forgotten.
    std::optional<StrategyClass> alpha_class = *first->find_class("AlphaStrategy");
    // Drops this reference to the module, so only alpha and alpha_class still refer to the
    // library.
    first.reset();

    // Loading another file replaces what "strategy_module" names.
    pf::load_strategy_from_file(pair, std::nullopt, "BetaStrategy");
    EXPECT_EQ(pf::loaded_module("strategy_module")->file(), pair.string());
    pf::reset_state_for_tests();  // forget every module

    // The object and the class value made from the first file still work.
    EXPECT_TRUE(library_loaded(single));
    EXPECT_EQ(alpha->name(), "AlphaStrategy {\"n\": 1}");
    EXPECT_EQ(symbols_of(alpha_class->create({}, {"HBL"})), Names{"HBL"});
    alpha.reset();
    // Releasing the object alone does not unload the library while the class value lives.
    EXPECT_TRUE(library_loaded(single));
    alpha_class.reset();  // destroying the last class value unloads the library
    EXPECT_FALSE(library_loaded(single));
}

TEST_F(PlanfinderTest, AFailingEntryLeavesItsHalfRunModuleEntered) {
    const fs::path throws = test_plugin("throws");
    try {
        pf::load_strategy_from_file(throws);
        ADD_FAILURE() << "the entry's error was swallowed";
    } catch (const std::runtime_error& error) {
        // The plug-in's own runtime_error reaches the caller as it is, without a core::Error
        // wrapper.
        EXPECT_STREQ(error.what(), "entry failed on purpose");
        EXPECT_EQ(dynamic_cast<const core::Error*>(&error), nullptr);  // not rewrapped
    }
    auto module = pf::loaded_module("strategy_module");
    ASSERT_NE(module, nullptr);
    // The failing module stays registered under "strategy_module".
    EXPECT_EQ(module->file(), throws.string());
    // What it bound before failing is reachable by its module name.
    EXPECT_EQ(pf::load_strategy("strategy_module.AlphaStrategy")->class_name(), "AlphaStrategy");
}

// ---------------------------------------------------- plug-ins by module

TEST_F(PlanfinderTest, DottedPathsFindPluginsOnTheSearchPath) {
    velmora::testing::TempDir empty;
    {
        // The search path holds an empty folder and an empty entry before the root. The lookup
        // passes both and finds testplug under the root.
        core::env::ScopedEnv path("VELMORA_STRATEGY_PATH", empty.path().string() + "::" + kPluginRoot.string());
        auto beta = pf::load_strategy("testplug.pair.BetaStrategy", Names{"OGDC"}, {{"k", 3}});
        EXPECT_EQ(beta->name(), "BetaStrategy {\"k\": 3}");
        EXPECT_EQ(symbols_of(pf::load_strategy_from_module("testplug.pair.AlphaStrategy", Names{"OGDC"})),
                  Names{"OGDC"});
        // A dotted import registers the module under its dotted name and leaves "strategy_module"
        // unset.
        EXPECT_EQ(pf::loaded_module("testplug.pair")->file(), test_plugin("pair").string());
        EXPECT_EQ(pf::loaded_module("strategy_module"), nullptr);

        expect_error<core::AttributeError>([] { pf::load_strategy("testplug.pair.Gamma"); },
                                           "module 'testplug.pair' has no attribute 'Gamma'");
        expect_error<core::ImportError>([] { pf::load_strategy("testplug.absent.Gamma"); },
                                        "No module named 'testplug.absent'");
        const std::string cause = expect_error<core::ImportError>(
            [] { pf::load_strategy("testplug.no_entry.Gamma"); },
            "cannot load module 'testplug.no_entry' from " + test_plugin("no_entry").string());
        EXPECT_NE(cause.find("velmora_strategy_module"), std::string::npos) << cause;
        // An import that fails while running is not kept, but its library
        // is: the error in flight is of a type the plug-in defines.
        EXPECT_THROW(pf::load_strategy("testplug.throws.AlphaStrategy"), std::runtime_error);
        // The failed import is not registered under its dotted name.
        EXPECT_EQ(pf::loaded_module("testplug.throws"), nullptr);
    }
    // Without the variable, the working directory is searched.
    pf::reset_state_for_tests();
    core::env::ScopedEnv unset("VELMORA_STRATEGY_PATH", std::nullopt);
    // With the variable unset, only the working directory is searched, and it does not hold
    // testplug yet.
    expect_error<core::ImportError>([] { pf::load_strategy("testplug.single.AlphaStrategy"); },
                                    "No module named 'testplug.single'");
    velmora::testing::ScopedCwd cwd(kPluginRoot);
    EXPECT_EQ(pf::load_strategy("testplug.single.AlphaStrategy")->class_name(), "AlphaStrategy");
}

// ------------------------------------------------------- the example plug-in

#ifdef VELMORA_EXAMPLE_PLUGIN_BUILT
core::Frame closes(std::vector<double> values) {
    // A frame with one "close" column of the given values.
    return core::Frame({{"close", core::Float64Column(std::move(values))}});
}

TEST_F(PlanfinderTest, ExamplePluginTradesThroughTheAdapter) {
    const fs::path example = kPluginRoot / "examples" / "mean_cross.so";
    core::env::ScopedEnv path("VELMORA_STRATEGY_PATH", kPluginRoot.string());
    const core::Kwargs kw = {{"fast", 2}, {"slow", 3}, {"quantity", 50}};

    // The same class reached by file path and by dotted path, the latter through the search path
    // set above.
    for (const std::string& spec : {example.string(), std::string("examples.mean_cross.MeanCrossStrategy")}) {
        SCOPED_TRACE(spec);
        auto strategy = std::dynamic_pointer_cast<velmora::Strategy>(pf::load_strategy(spec, Names{"OGDC"}, kw));
        ASSERT_NE(strategy, nullptr);
        EXPECT_EQ(strategy->symbols(), Names{"OGDC"});

        velmora::StrategyAdapter adapter(strategy);
        EXPECT_EQ(adapter.name(), "MeanCrossStrategy");
        EXPECT_EQ(adapter.generate_signal("OGDC", closes({10, 10, 10, 9, 12})), "BUY");
        EXPECT_EQ(adapter.generate_signal("OGDC", closes({10, 10, 10, 11, 8})), "SELL");
        // Data for OGDC and HBL gives a single order, for OGDC, the strategy's only symbol; its
        // quantity is 50.
        adapter.on_data({{"OGDC", closes({10, 10, 10, 9, 12})}, {"HBL", closes({10, 10, 10, 9, 12})}});
        ASSERT_EQ(adapter.get_orders().size(), 1u);
        EXPECT_EQ(adapter.get_orders()[0], (core::Json{{"symbol", "OGDC"}, {"side", "BUY"}, {"quantity", 50.0}}));
        adapter.clear_orders();
        // Clearing through the adapter empties the strategy's own order list.
        EXPECT_TRUE(strategy->get_orders().empty());
    }
    // A misspelled keyword is refused with TypeError naming the class.
    expect_error<core::TypeError>(
        [] { pf::load_strategy("examples.mean_cross.MeanCrossStrategy", std::nullopt, {{"fats", 2}}); },
        "MeanCrossStrategy() got an unexpected keyword argument 'fats'");
}
#endif

}  // namespace
