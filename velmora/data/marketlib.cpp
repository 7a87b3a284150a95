/*
 * Hands out the process's market-data library: one registered by the program or, failing that, a
 * plug-in loaded from the configured absolute path. A single mutex-guarded Registry holds both.
 * market_library checks the registration first, then tries the plug-in once, remembers the result
 * or its absence, and logs warnings when it gets none. A loaded library owns its plug-in handle
 * through its deleter, so the shared object stays loaded while any holder keeps the pointer.
 */
#include "velmora/data/marketlib.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "velmora/config.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/text.hpp"

namespace velmora::data {

MarketLibrary::~MarketLibrary() = default;
HistoricalEndpoint::~HistoricalEndpoint() = default;

namespace {

// plugin_tried makes loading a one-time attempt: a failed load leaves plugin null, and it is not
// retried until reset_market_library clears the flag.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<MarketLibrary> registered;
    bool plugin_tried = false;
    std::shared_ptr<MarketLibrary> plugin;
};

Registry& registry() {
    static Registry r;
    return r;
}

// dlerror returns null when no error is pending, hence the fallback text.
std::string dl_error(std::string_view fallback) {
    const char* why = dlerror();
    return why ? std::string(why) : std::string(fallback);
}

// Opens the plug-in named by the setting. Only an absolute path is taken, so
// the working directory or the loader's search path can never decide which
// code runs.
std::shared_ptr<MarketLibrary> load_plugin(const std::string& path) {
    if (!std::filesystem::path(path).is_absolute())
        throw core::ImportError(std::string(kMarketLibraryPluginSetting) +
                                " must be the absolute path of the plug-in file, got " + core::text::quoted(path));
    // Clearing any stale error first makes dl_error report this call's error.
    dlerror();
    // RTLD_NOW resolves every symbol at load time, so a missing one fails here instead of at first
    // use; RTLD_LOCAL keeps the plug-in's symbols away from other loaded code.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw core::ImportError(dl_error("cannot open " + path));
    dlerror();
    void* symbol = dlsym(handle, kMarketLibraryEntry);
    if (!symbol) {
        const std::string why = dl_error(std::string(kMarketLibraryEntry) + " is null in " + path);
        dlclose(handle);
        throw core::ImportError(why);
    }
    MarketLibrary* library = nullptr;
    // Each failure path below closes the handle before throwing, so no failed plug-in stays
    // loaded.
    try {
        library = reinterpret_cast<MarketLibraryEntry>(symbol)();
    } catch (const std::exception& e) {
        dlclose(handle);
        throw core::ImportError(std::string("the plug-in's entry point failed: ") + e.what());
    }
    if (!library) {
        dlclose(handle);
        throw core::ImportError("the plug-in's entry point returned no library");
    }
    // The object's code lives in the plug-in: delete it before unloading.
    return std::shared_ptr<MarketLibrary>(library, [handle](MarketLibrary* p) {
        delete p;
        dlclose(handle);
    });
}

}  // namespace

void register_market_library(std::shared_ptr<MarketLibrary> library) {
    auto& r = registry();
    std::scoped_lock lock(r.mutex);
    r.registered = std::move(library);
}

std::shared_ptr<MarketLibrary> market_library() {
    auto& r = registry();
    std::scoped_lock lock(r.mutex);
    // A registration always wins over the plug-in, even one that is already loaded.
    if (r.registered) return r.registered;
    if (!r.plugin_tried) {
        r.plugin_tried = true;
        const auto path = config::market_library_plugin();
        std::string why;
        if (!path || path->empty()) {
            why = std::string(kMarketLibraryPluginSetting) + " is not set";
        } else {
            try {
                r.plugin = load_plugin(*path);
            } catch (const std::exception& e) {
                why = core::text::error_text(e);
            }
        }
        // The warnings come only from the single attempt, because later calls skip this block.
        if (!r.plugin) {
            auto logger = core::log::get("velmora.data.exchdesk");
            logger->warn("Could not import kestrix library. Ensure it is installed.");
            logger->warn("kestrix library plug-in not loaded: {}", why);
        }
    }
    return r.plugin;
}

void reset_market_library() {
    // The pointers are moved into locals so their destructors run when this function ends, after
    // the scoped lock below has been released.
    std::shared_ptr<MarketLibrary> old_registered, old_plugin;
    {
        auto& r = registry();
        std::scoped_lock lock(r.mutex);
        old_registered = std::move(r.registered);
        old_plugin = std::move(r.plugin);
        r.registered.reset();
        r.plugin.reset();
        r.plugin_tried = false;
    }
    // Released outside the lock: unloading a plug-in runs its code.
}

}  // namespace velmora::data
