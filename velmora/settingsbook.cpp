/*
 * Implements TradingMode lookup by text and the placement of a bot's store file. get_store_path
 * picks the id, checks that it is a single file name, creates data/store under
 * store_base_folder(), and then joins "<id>.db".
 */
#include "velmora/settingsbook.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "velmora/config.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/fs.hpp"
#include "velmora/core/text.hpp"

namespace velmora {

const std::array<TradingMode, 2>& TradingMode::members() {
    static const std::array<TradingMode, 2> all{BACKTEST, PAPER};
    return all;
}

// The match is exact and case-sensitive, so "paper" raises ValueError.
TradingMode TradingMode::from_value(std::string_view value) {
    for (const auto& m : members())
        if (m.value() == value) return m;
    throw core::ValueError(core::text::quoted(value) + " is not a valid TradingMode");
}

std::string store_base_folder() {
    if (auto base = config::store_base()) return *base;
    static const int anchor = 0;  // any object of this library locates its file
    // For a library at /opt/x/lib/libv.so, lib_dir is /opt/x/lib and the base becomes /opt.
    const auto lib_dir = core::fs::library_file_of(&anchor).parent_path();
    return lib_dir.parent_path().parent_path().string();
}

std::string Settingsbook::get_store_path(const std::optional<std::string>& bot_id_arg) const {
    namespace stdfs = std::filesystem;
    std::string id = "default";
    // The argument wins over the field, and an empty argument falls through to the field.
    if (bot_id_arg && !bot_id_arg->empty()) id = *bot_id_arg;
    else if (bot_id && !bot_id->empty()) id = *bot_id;
    // Checked before anything touches the disk: an id must name one file
    // inside the store folder.
    core::fs::safe_component(id, core::text::kBotId);
    const std::string name = id + ".db";
    core::fs::check_file_name(name, "bot id");

    const stdfs::path store = stdfs::path(store_base_folder()) / "data" / "store";
    std::error_code ec;
    // The error_code form turns a failure into an OSError naming the folder; an existing folder is
    // not an error.
    stdfs::create_directories(store, ec);
    if (ec) throw core::OSError(fmt::format("cannot create store folder {}: {}", store.string(), ec.message()));
    return (store / name).string();
}

}  // namespace velmora
