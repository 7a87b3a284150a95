// velmora_bench's entry point: Google Benchmark's usual one, except that
// standard output carries the figures and nothing else. What the library
// writes to the console while the benchmarks run (session and store lines,
// engine reports) goes to standard error instead, so that
// `velmora_bench --benchmark_format=json > out.json` is valid JSON.

#include <cstdio>
#include <iostream>
#include <ostream>
#include <string_view>
#include <utility>

#include <benchmark/benchmark.h>

#include "velmora/utils/logger.hpp"

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    std::ostream figures(std::cout.rdbuf());
    std::streambuf* const console = std::cout.rdbuf(std::cerr.rdbuf());
    velmora::utils::LineSink previous = velmora::utils::set_line_sink([](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
    });

    // The library keeps the reporter it makes here (it honours
    // --benchmark_format); only where it writes changes.
    benchmark::BenchmarkReporter* const display = benchmark::CreateDefaultDisplayReporter();
    display->SetOutputStream(&figures);
    benchmark::RunSpecifiedBenchmarks(display);
    figures.flush();

    velmora::utils::set_line_sink(std::move(previous));
    std::cout.rdbuf(console);
    benchmark::Shutdown();
    return 0;
}
