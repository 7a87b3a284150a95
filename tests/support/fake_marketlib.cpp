// A market-data library plug-in for the plug-in loading tests: every
// function answers with a small fixed value that names the plug-in.

#include "velmora/data/marketlib.hpp"

namespace {

using velmora::core::Json;
using velmora::data::LibraryResult;

// Each method gives a fixed answer. A test can tell this plug-in was loaded from "PLUG" in the
// market watch and symbol list, and from the description text.
class PluginLibrary final : public velmora::data::MarketLibrary {
public:
    LibraryResult get_indices() override { return Json::array(); }
    LibraryResult get_market_watch() override { return Json::array({{{"symbol", "PLUG"}, {"current", 1.5}}}); }
    // Echoes the requested symbol back, so a caller can see its argument arrived.
    LibraryResult get_snapshot(const std::string& symbol) override { return Json{{"symbol", symbol}}; }
    LibraryResult get_company_fundamentals(const std::string&) override { return Json::object(); }
    LibraryResult get_business_description(const std::string&) override { return Json("from the plug-in"); }
    LibraryResult get_symbols() override { return Json::array({"PLUG"}); }
    LibraryResult get_intraday(const std::string&) override { return Json::array(); }
    LibraryResult get_historical(const std::string&, const std::optional<std::string>&,
                                 const std::optional<std::string>&) override {
        return Json::array();
    }
    LibraryResult get_sector_constituents() override { return Json::array(); }
};

}  // namespace

// Names PluginLibrary to the plug-in macro as the library class this shared object offers.
VELMORA_MARKET_LIBRARY_PLUGIN(PluginLibrary)
