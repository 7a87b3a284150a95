#pragma once
// The optional outside market-data library ("kestrix"): the interface that
// Exchdesk calls, and how an implementation is made available.
//
// Velmora ships no implementation and never searches the disk for one. A
// library is present only when the program
//   * registers an implementation with register_market_library(), or
//   * names a plug-in file in the setting VELMORA_KESTRIX_PLUGIN: the
//     absolute path of a shared library that exports the entry point
//     defined by VELMORA_MARKET_LIBRARY_PLUGIN. Nothing else is tried: no
//     relative path, no folder next to the program, no library search path.
//
// Results are either a data frame (core::Frame) or a dynamic value
// (core::Json: a list of records, a mapping, text...); a Json null is "no
// value". Any exception a function throws is a failure of the library, which
// Exchdesk logs and reports as utils::DataProviderError.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmora/config.hpp"
#include "velmora/core/frame.hpp"
#include "velmora/core/json.hpp"

namespace velmora::data {

/// What a library function returns: a dynamic value (null = no value) or a
/// data frame.
using LibraryResult = std::variant<core::Json, core::Frame>;

class MarketLibrary {
public:
    virtual ~MarketLibrary();

    /// Indices: a frame whose row labels (or first column after the reset of
    /// the labels) hold the index symbol, with an optional name under
    /// "NAME", "Name" or "name"; or a list of records.
    virtual LibraryResult get_indices() = 0;
    /// One row per listed symbol, its symbol under "symbol".
    virtual LibraryResult get_market_watch() = 0;
    /// A frame whose first row is the company snapshot, or a mapping.
    virtual LibraryResult get_snapshot(const std::string& symbol) = 0;
    virtual LibraryResult get_company_fundamentals(const std::string& symbol) = 0;
    /// Text or no value.
    virtual LibraryResult get_business_description(const std::string& symbol) = 0;
    /// A list of symbol texts or a list of records.
    virtual LibraryResult get_symbols() = 0;
    /// The symbol's intraday trades, carrying (as columns or as the name of
    /// the row labels) a time under "ts" or "timestamp", a price under
    /// "price" or "PRICE" and a volume under "volume" or "VOLUME".
    virtual LibraryResult get_intraday(const std::string& symbol) = 0;
    /// Daily bars with the columns "TIME", "OPEN", "HIGH", "LOW", "CLOSE",
    /// "VOLUME"; dates are "YYYY-MM-DD" text or no value.
    virtual LibraryResult get_historical(const std::string& symbol, const std::optional<std::string>& start_date,
                                         const std::optional<std::string>& end_date) = 0;
    /// Part of the library's surface; Exchdesk does not call it.
    virtual LibraryResult get_sector_constituents() = 0;
};

/// Optional capability of a MarketLibrary (found with dynamic_cast): the
/// parallel historical endpoint, preferred over get_historical. Throwing
/// core::ImportError or core::AttributeError from it means "not available
/// here" and sends the call to get_historical.
class HistoricalEndpoint {
public:
    virtual ~HistoricalEndpoint();
    virtual LibraryResult get_historical_data(const std::string& symbol, const std::optional<std::string>& start_date,
                                              const std::optional<std::string>& end_date, int max_workers,
                                              bool show_progress) = 0;
};

/// The setting that names the plug-in file.
inline constexpr std::string_view kMarketLibraryPluginSetting = config::kMarketLibraryPluginSetting;
/// The C entry point a plug-in exports; it returns a new library object (the
/// host deletes it before it unloads the plug-in).
inline constexpr const char* kMarketLibraryEntry = "velmora_market_library";
using MarketLibraryEntry = MarketLibrary* (*)();

/// Makes `library` the process's market-data library (null removes a
/// registration). Services built afterwards use it.
void register_market_library(std::shared_ptr<MarketLibrary> library);

/// The registered library; without one, the plug-in of
/// VELMORA_KESTRIX_PLUGIN, loaded on the first call only (a plug-in that
/// could not be loaded is not tried again); or null. When no library can be
/// had, the first call logs the warning "Could not import kestrix library.
/// Ensure it is installed." on the logger velmora.data.exchdesk.
std::shared_ptr<MarketLibrary> market_library();

/// Forgets the registration and the outcome of the plug-in loading, so the
/// next market_library() decides afresh. For tests.
void reset_market_library();

}  // namespace velmora::data

/// Defines the entry point of a market-data library plug-in that makes a
/// `Type` (default-constructible, derived from velmora::data::MarketLibrary).
#define VELMORA_MARKET_LIBRARY_PLUGIN(Type)                                                   \
    extern "C" __attribute__((visibility("default"))) ::velmora::data::MarketLibrary*         \
    velmora_market_library() {                                                                \
        return new Type();                                                                    \
    }
