#pragma once
// What the live engine's benchmarks share: a strategy that never trades and
// a scratch working folder for the engine's files.

#include <filesystem>
#include <string>

#include "bench/scratch_dir.hpp"
#include "velmora/trader_core/strategies/base.hpp"

namespace velmora::bench {

/// A strategy with no signals of its own.
class BenchStrategy final : public trader_core::strategies::StrategyObject {
public:
    std::string class_name() const override { return "BenchStrategy"; }
};

/// A scratch folder made the working folder while the benchmark runs (the
/// engine writes its logs, account and stores below it), removed afterwards.
/// Declare it before the engine, so that the engine is gone first.
class BenchDir {
public:
    explicit BenchDir(const std::string& name) : dir_(name), previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir_.path());
    }
    ~BenchDir() { std::filesystem::current_path(previous_); }
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }

private:
    ScratchDir dir_;  // removed after the working folder is back
    std::filesystem::path previous_;
};

}  // namespace velmora::bench
