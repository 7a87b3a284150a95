#pragma once
// What the live engine's benchmarks share: a strategy that never trades and
// a scratch working folder for the engine's files.

#include <unistd.h>

#include <filesystem>
#include <string>

#include "velmora/trader_core/strategies/base.hpp"

namespace velmora::bench {

/// A strategy with no signals of its own.
class BenchStrategy final : public trader_core::strategies::StrategyObject {
public:
    std::string class_name() const override { return "BenchStrategy"; }
};

/// A folder of its own, made the working folder while the benchmark runs (the
/// engine writes its logs, account and stores below it), removed afterwards.
/// Declare it before the engine, so that the engine is gone first.
class BenchDir {
public:
    explicit BenchDir(const std::string& name)
        : dir_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    ~BenchDir() {
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(dir_);
    }
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;

    const std::filesystem::path& path() const { return dir_; }

private:
    std::filesystem::path dir_, previous_;
};

}  // namespace velmora::bench
