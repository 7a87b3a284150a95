// Reading history files: a 1,000,000-row OHLCV CSV file (about 56 MB, times
// as "YYYY-MM-DD HH:MM:SS") written once into a temporary folder. Figures are
// MB/s of file read:
//   * BM_core_csv_read: the row reader alone (file read, UTF-8 check and
//     splitting every row into fields);
//   * BM_core_csv_read_frame: the file into a typed Frame;
//   * BM_filefeed_get_historical: end to end, one symbol's history records;
//   * BM_filefeed_get_historical_day_first: the same with times written
//     "DD/MM/YYYY HH:MM:SS", so that the whole column is read day first.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/scratch_dir.hpp"
#include "velmora/core/csv.hpp"
#include "velmora/data/filefeed.hpp"

namespace {

namespace csv = velmora::core::csv;

class HistoryFile {
public:
    static constexpr int kRows = 1'000'000;

    explicit HistoryFile(bool day_first = false)
        : dir_("velmora-history-bench"), path_(dir_.path() / (day_first ? "history-dmy.csv" : "history.csv")) {
        // The fixed seed writes the same file on every run.
        std::mt19937_64 gen(2024);
        std::normal_distribution<double> step(0.0, 0.05);
        std::uniform_int_distribution<int> volume(1'000, 999'999);
        std::ofstream out(path_, std::ios::binary);
        std::string buffer = "timestamp,symbol,open,high,low,close,volume\n";
        double price = 95.5;
        // One bar a minute, 09:30 to 15:30, day after day.
        long day = 0;
        int minute = 0;
        for (int i = 0; i < kRows; ++i) {
            const double open = price;
            // Each step is normal with σ = 0.05, and the price never falls below 1.0.
            price = std::max(1.0, price + step(gen));
            // High and low sit 0.05 beyond the open and close, so every row keeps low < open,
            // close < high.
            const double high = std::max(open, price) + 0.05;
            const double low = std::min(open, price) - 0.05;
            // m counts minutes since midnight: minute 0 gives 570 (09:30) and minute 359 gives 929
            // (15:29).
            const int m = 9 * 60 + 30 + minute;
            // The calendar has 28-day months and 336-day years, so every date is valid. The last
            // row (i = 999,999) is day 2,777, minute 279, which is written as 2008-04-06 14:09.
            const int year = 2000 + static_cast<int>(day / 336);
            const int month = 1 + static_cast<int>(day / 28 % 12);
            const int mday = 1 + static_cast<int>(day % 28);
            if (day_first)
                fmt::format_to(std::back_inserter(buffer), "{:02}/{:02}/{:04} ", mday, month, year);
            else
                fmt::format_to(std::back_inserter(buffer), "{:04}-{:02}-{:02} ", year, month, mday);
            fmt::format_to(std::back_inserter(buffer), "{:02}:{:02}:00,OGDC,{:.2f},{:.2f},{:.2f},{:.2f},{}\n", m / 60,
                           m % 60, open, high, low, price, volume(gen));
            if (++minute == 360) {
                minute = 0;
                ++day;
            }
            // Rows collect in memory and are written in chunks of about 1 MiB; the remainder is
            // written after the loop.
            if (buffer.size() > (1 << 20)) {
                out << buffer;
                buffer.clear();
            }
        }
        out << buffer;
        out.close();
        // The size is read from the closed file, so byte rates use the real file length.
        size_ = static_cast<std::int64_t>(std::filesystem::file_size(path_));
    }
    HistoryFile(const HistoryFile&) = delete;
    HistoryFile& operator=(const HistoryFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::int64_t size() const { return size_; }

private:
    velmora::bench::ScratchDir dir_;
    std::filesystem::path path_;
    std::int64_t size_ = 0;
};

// A function-local static writes the file on first use only, once per process; the day-first file
// is written only if a benchmark that asks for it runs.
const HistoryFile& history_file() {
    static const HistoryFile file;
    return file;
}

const HistoryFile& day_first_history_file() {
    static const HistoryFile file(true);
    return file;
}

void BM_core_csv_read(benchmark::State& state) {
    const HistoryFile& file = history_file();
    std::size_t fields = 0;
    for (auto _ : state) {
        // The file is opened and read inside every timed iteration, so reading it from disk is
        // part of the figure.
        const csv::FileText text(file.path());
        csv::Reader reader(text.view());
        // The count is reset each pass, so the counter shows a single pass's fields rather than a
        // total.
        fields = 0;
        while (reader.next()) fields += reader.fields().size();
        benchmark::DoNotOptimize(fields);
    }
    state.counters["fields"] = static_cast<double>(fields);
    // Bytes are the iterations times the file size, which the library reports as a rate.
    state.SetBytesProcessed(state.iterations() * file.size());
}
BENCHMARK(BM_core_csv_read)->Unit(benchmark::kMillisecond);

void BM_core_csv_read_frame(benchmark::State& state) {
    const HistoryFile& file = history_file();
    for (auto _ : state) {
        const velmora::core::Frame frame = csv::read_frame(file.path());
        benchmark::DoNotOptimize(frame.rows());
    }
    state.SetBytesProcessed(state.iterations() * file.size());
}
BENCHMARK(BM_core_csv_read_frame)->Unit(benchmark::kMillisecond);

// One symbol's history records from `file`, end to end.
void read_history(benchmark::State& state, const HistoryFile& file) {
    // The provider is built once, outside the timed loop; only get_historical calls are timed.
    const velmora::data::CSVDataProvider provider(file.path());
    std::size_t records = 0;
    for (auto _ : state) {
        const auto history = provider.get_historical("OGDC");
        // Overwritten on each pass, so the counter shows one call's record count.
        records = history.size();
        benchmark::DoNotOptimize(history.data());
    }
    state.counters["records"] = static_cast<double>(records);
    state.SetBytesProcessed(state.iterations() * file.size());
}

void BM_filefeed_get_historical(benchmark::State& state) { read_history(state, history_file()); }
BENCHMARK(BM_filefeed_get_historical)->Unit(benchmark::kMillisecond);

void BM_filefeed_get_historical_day_first(benchmark::State& state) { read_history(state, day_first_history_file()); }
BENCHMARK(BM_filefeed_get_historical_day_first)->Unit(benchmark::kMillisecond);

}  // namespace
