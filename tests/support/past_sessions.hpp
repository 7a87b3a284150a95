#pragma once
// Past sessions of a bot as a long paper run leaves them under
// <log_dir>/<bot_id>: the registry, and for each session its information,
// one equity point a cycle and the positions record written beside each.
// For tests and benchmarks of what reads them back.

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace velmora::testing {

/// Writes `sessions` sessions ("s0", "s1", ...) of `points` cycles each into
/// `bot_dir`, the registry included.
inline void write_past_sessions(const std::filesystem::path& bot_dir, int sessions, int points) {
    std::filesystem::create_directories(bot_dir);
    std::ofstream registry(bot_dir / "sessions.jsonl", std::ios::binary);
    for (int s = 0; s < sessions; ++s) {
        const std::string id = fmt::format("s{}", s);
        const std::string start = fmt::format("2024-05-{:02d}T09:30:00+05:00", 1 + s % 28);
        const std::string record = fmt::format(
            R"({{"session_id": "{}", "bot_id": "bot", "start_time": "{}", "end_time": null, "mode": "paper", )"
            R"("initial_cash": 1000000.0, "symbols": ["OGDC", "HBL"], "config": {{}}}})",
            id, start);
        registry << record << "\n";
        const std::filesystem::path dir = bot_dir / id;
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "session_info.json", std::ios::binary) << record;
        std::ofstream equity(dir / "equity_history.jsonl", std::ios::binary);
        std::ofstream positions(dir / "positions_snapshot.jsonl", std::ios::binary);
        for (int i = 0; i < points; ++i) {
            const std::string at = fmt::format("2024-05-{:02d}T{:02d}:{:02d}:{:02d}+05:00", 1 + s % 28, 9 + i / 3600 % 15,
                                               i / 60 % 60, i % 60);
            const double price = 335.0 + (i % 200) * 0.01;
            equity << fmt::format(R"({{"timestamp": "{}", "equity": {:.2f}, "cash": 966423.0, )"
                                  R"("positions_value": {:.2f}, "status": "ok"}})",
                                  at, 966423.0 + 100 * price, 100 * price)
                   << "\n";
            positions << fmt::format(R"({{"timestamp": "{}", "positions": [{{"symbol": "OGDC", "qty": 100.0, )"
                                     R"("avg_cost": 335.77, "current_price": {:.2f}, "market_value": {:.2f}, )"
                                     R"("unrealized_pnl": {:.2f}}}], "prices": {{"OGDC": {:.2f}, "HBL": 183.37}}}})",
                                     at, price, 100 * price, 100 * (price - 335.77), price)
                      << "\n";
        }
    }
}

}  // namespace velmora::testing
