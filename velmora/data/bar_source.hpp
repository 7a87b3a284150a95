#pragma once
// BarSource: where a run's history bars come from, one symbol at a time.
// Three sources exist: bars handed over in memory, a CSV history file, and
// the backend's history endpoint (docs/backend-protocol.md). A caller picks
// one and asks it for each symbol; it never needs to know which it has.
//
//   data::CsvBarSource source("data/sample/ogdc_15m.csv");
//   std::vector<data::Bar> bars = source.bars("OGDC", {.interval = "15m"});
//
// Bars come back in the source's own order and unfiltered by date (the
// caller sorts, cleans and clips: data::BarColumns::from_bars, or
// clean_bars(), which also says what the cleaning passed over or filled); a
// backend may already have cut them to the requested range.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/data/bar.hpp"

namespace velmora::data {

class CSVDataProvider;
struct CSVDataProviderOptions;

/// What a source is asked for besides the symbol.
struct BarRequest {
    /// The range as the caller wrote it ("YYYY-MM-DD" or a date-time); a
    /// source that can filter on its side passes it on.
    std::optional<std::string> start;
    std::optional<std::string> end;
    /// Bar interval ("15m", "1d", ...).
    std::string interval = "1d";
};

class BarSource {
public:
    virtual ~BarSource() = default;
    /// "memory", "csv" or "backend": how the bars are loaded.
    virtual std::string_view kind() const = 0;
    /// The bars of `symbol` (upper case); empty when the source has none.
    virtual std::vector<Bar> bars(const std::string& symbol, const BarRequest& request) = 0;
    /// The bars of `symbol` cleaned for trading (BarColumns::from_bars), with
    /// every row that the source or the cleaning passed over or filled in
    /// counted in `skipped`, each kind with the line of its first row where
    /// the source has lines.
    virtual BarColumns clean_bars(const std::string& symbol, const BarRequest& request, SkippedRows& skipped);
};

/// Bars handed over by the caller, per symbol. Each symbol's bars are handed
/// on once: a second request for it gets none.
class MemoryBarSource : public BarSource {
public:
    std::string_view kind() const override { return "memory"; }
    std::vector<Bar> bars(const std::string& symbol, const BarRequest& request) override;
    /// Replaces the bars of `symbol` (trimmed, upper-cased).
    void set(const std::string& symbol, std::vector<Bar> bars);
    bool empty() const { return bars_.empty(); }

private:
    std::map<std::string, std::vector<Bar>> bars_;
};

/// One CSV history file, read through data::CSVDataProvider (see
/// docs/history.md for column detection and row rules).
class CsvBarSource : public BarSource {
public:
    /// utils::DataProviderError when the file is missing or its header
    /// cannot be read.
    explicit CsvBarSource(std::filesystem::path path);
    CsvBarSource(std::filesystem::path path, const CSVDataProviderOptions& options);
    ~CsvBarSource() override;

    std::string_view kind() const override { return "csv"; }
    /// The file's rows of `symbol`; utils::DataProviderError when the file
    /// does not hold it or cannot be read.
    std::vector<Bar> bars(const std::string& symbol, const BarRequest& request) override;
    /// The same rows cleaned, `skipped` as the CSV reader reports them (with
    /// lines).
    BarColumns clean_bars(const std::string& symbol, const BarRequest& request, SkippedRows& skipped) override;
    /// Whether the file has a symbol column (without one it serves one
    /// symbol only).
    bool has_symbol_column() const;
    const std::filesystem::path& path() const;

private:
    std::unique_ptr<CSVDataProvider> provider_;
};

/// Where backend history comes from (see docs/backend-protocol.md).
struct BackendAccess {
    /// Base URL, e.g. "https://backend.example"; a trailing "/" is ignored.
    std::string base_url;
    /// Sent as "Authorization: Bearer <token>"; never logged.
    std::optional<std::string> token;
};

/// GET <base>/history/<SYMBOL>?interval=..[&start=..][&end=..]. A 404 means
/// no bars for that symbol; any other error status fails
/// (net::HttpStatusError), as do timeouts and transport errors. The body is a
/// list of bars or an object with a "bars" list (utils::DataProviderError
/// otherwise). A bar that is no object, or has no readable time or close, is
/// left out; a missing open takes the close, a missing high or low the
/// larger or smaller of open and close, a missing volume 0, as the protocol
/// says; one that is there but no number is NaN, which the cleaning fills
/// in (BarColumns::from_bars). clean_bars() counts what is left out and what
/// is NaN in `skipped` (no_time, bad_price, and the cleaning's kinds; no
/// lines); bars() names
/// the bars it left out in a warning. Times are ISO text (no offset means
/// UTC) or epoch numbers (seconds to nanoseconds, judged by size).
class BackendBarSource : public BarSource {
public:
    /// config::require_safe_backend_url's error for a URL it refuses.
    explicit BackendBarSource(BackendAccess access, std::chrono::seconds timeout = std::chrono::seconds(60));
    ~BackendBarSource() override;

    std::string_view kind() const override { return "backend"; }
    std::vector<Bar> bars(const std::string& symbol, const BarRequest& request) override;
    BarColumns clean_bars(const std::string& symbol, const BarRequest& request, SkippedRows& skipped) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::data
