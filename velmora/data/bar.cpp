/*
 * Converts bars between row and column form and counts the rows that were dropped or repaired.
 * from_bars sorts the bars by time, puts each one through a BarScreen verdict, and drops bad
 * closes and repeated times. It fills in an unusable open, high, low or volume and appends each
 * kept bar to parallel vectors, which to_frame turns into a frame with a timestamp column.
 * SkippedRows holds one Reason per kind, made of a row count and the smallest known line. kKinds
 * lists those members so that total and add reach them all; messages and counts merge the two
 * bad-close kinds.
 */
#include "velmora/data/bar.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace velmora::data {

std::string Bar::date() const {
    const date::year_month_day d = time.date();
    // Zero-padded, so year 2024, month 3, day 5 gives "2024-03-05".
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
}

core::Json Bar::to_dict() const {
    const std::string iso = datetime();
    // "datetime" and "ts" carry the same text.
    core::Json out{{"datetime", iso}, {"date", date()}, {"ts", iso}};
    for (const auto& [name, field] : {std::pair{"open", &Bar::open}, std::pair{"high", &Bar::high},
                                      std::pair{"low", &Bar::low}, std::pair{"close", &Bar::close},
                                      std::pair{"volume", &Bar::volume}}) {
        out[name] = this->*field;
    }
    return out;
}

// The six vectors hold one entry per bar at the same index; push and resize keep them at equal
// length.
void BarColumns::reserve(std::size_t n) {
    t.reserve(n);
    open.reserve(n);
    high.reserve(n);
    low.reserve(n);
    close.reserve(n);
    volume.reserve(n);
}

void BarColumns::push(const Bar& bar) {
    // Times are stored as UTC microseconds; to_frame rebuilds them from these.
    t.push_back(bar.time.utc_micros());
    open.push_back(bar.open);
    high.push_back(bar.high);
    low.push_back(bar.low);
    close.push_back(bar.close);
    volume.push_back(bar.volume);
}

void BarColumns::resize(std::size_t n) {
    t.resize(n);
    open.resize(n);
    high.resize(n);
    low.resize(n);
    close.resize(n);
    volume.resize(n);
}

void SkippedRows::Reason::add(std::size_t line) {
    ++rows;
    // A line of 0 means no line is known: the row is counted, but first_line keeps the smallest
    // positive line.
    if (line > 0 && (first_line == 0 || line < first_line)) first_line = line;
}

void SkippedRows::Reason::add(const Reason& other) {
    if (other.rows == 0) return;
    rows += other.rows - 1;
    add(other.first_line);
}

namespace {

// Every kind as it is kept, so that what goes over all of them misses none.
constexpr SkippedRows::Reason SkippedRows::*kKinds[] = {
    &SkippedRows::no_time,           &SkippedRows::bad_price,  &SkippedRows::bad_close,
    &SkippedRows::bad_open_high_low, &SkippedRows::bad_volume, &SkippedRows::repeated_time};

}  // namespace

std::size_t SkippedRows::total() const {
    std::size_t rows = 0;
    // Every kind is summed separately, bad_price and bad_close included.
    for (const auto kind : kKinds) rows += (this->*kind).rows;
    return rows;
}

void SkippedRows::add(const SkippedRows& other) {
    for (const auto kind : kKinds) (this->*kind).add(other.*kind);
}

namespace {

// The kinds as messages and summaries name them: both kinds of bad closes
// are one to a trader.
template <class F>
void for_each_kind(const SkippedRows& s, F&& f) {
    // A copy, so the merged count and first line change nothing in `s`.
    SkippedRows::Reason closes = s.bad_price;
    closes.add(s.bad_close);
    f("no_time", s.no_time, "without a readable time, dropped");
    f("bad_close", closes, "whose close is not a positive number, dropped");
    f("bad_open_high_low", s.bad_open_high_low, "whose open, high or low could not be used as written, filled in "
      "from open and close");
    f("bad_volume", s.bad_volume, "whose volume is missing or not a finite number, taken as 0");
    f("repeated_time", s.repeated_time, "repeating the time of an earlier row, dropped");
}

}  // namespace

std::string SkippedRows::describe() const {
    std::string out;
    for_each_kind(*this, [&](const char*, const Reason& r, const char* what) {
        if (r.rows == 0) return;
        if (!out.empty()) out += "; ";
        out += fmt::format("{} {} {}", r.rows, r.rows == 1 ? "row" : "rows", what);
        // The line is shown only when one is known.
        if (r.first_line > 0) out += fmt::format(" (first at line {})", r.first_line);
    });
    return out;
}

core::Json SkippedRows::counts() const {
    core::Json out = core::Json::object();
    for_each_kind(*this, [&](const char* key, const Reason& r, const char*) {
        // Only kinds with rows get a key, so no skipped rows give an empty mapping.
        if (r.rows > 0) out[key] = static_cast<std::int64_t>(r.rows);
    });
    return out;
}

BarColumns BarColumns::from_bars(std::vector<Bar> bars, SkippedRows* skipped) {
    auto earlier = [](const Bar& a, const Bar& b) { return a.time < b.time; };
    // The sort runs only when the bars are out of order; it is stable, so bars with equal times
    // keep their input order when the screen judges them.
    if (!std::is_sorted(bars.begin(), bars.end(), earlier)) std::stable_sort(bars.begin(), bars.end(), earlier);
    SkippedRows counted;
    BarColumns out;
    out.reserve(bars.size());
    BarScreen screen;
    for (const Bar& bar : bars) {
        switch (screen.judge(bar)) {
            case BarScreen::Verdict::BadClose:
                counted.bad_close.add();
                continue;
            case BarScreen::Verdict::RepeatedTime:
                counted.repeated_time.add();
                continue;
            case BarScreen::Verdict::Kept:
                break;
        }
        Bar clean = bar;
        // The open is repaired first, so high and low are derived from the repaired open. For
        // example, open NaN, close 10, high inf and low 9 give open 10, high 10, low 9. A finite
        // high or low is kept as written.
        if (BarScreen::fills_open_high_low(clean)) {
            counted.bad_open_high_low.add();
            if (!BarScreen::usable_price(clean.open)) clean.open = clean.close;
            if (!std::isfinite(clean.high)) clean.high = std::max(clean.open, clean.close);
            if (!std::isfinite(clean.low)) clean.low = std::min(clean.open, clean.close);
        }
        if (BarScreen::fills_volume(clean)) {
            counted.bad_volume.add();
            clean.volume = 0.0;
        }
        out.push(clean);
    }
    // The caller's counts are overwritten, not added to; a null pointer means no counts are
    // wanted.
    if (skipped) *skipped = counted;
    return out;
}

core::Frame BarColumns::to_frame() const {
    core::DateTimeColumn times(size());
    for (std::size_t i = 0; i < size(); ++i) times[i] = core::DateTime::from_utc_micros(t[i], 0);
    std::vector<std::pair<std::string, core::ColumnData>> columns;
    columns.reserve(6);
    columns.emplace_back("timestamp", core::ColumnData(std::move(times)));
    columns.emplace_back("open", core::ColumnData(open));
    columns.emplace_back("high", core::ColumnData(high));
    columns.emplace_back("low", core::ColumnData(low));
    columns.emplace_back("close", core::ColumnData(close));
    columns.emplace_back("volume", core::ColumnData(volume));
    // The columns always come in this order: timestamp, open, high, low, close, volume.
    return core::Frame(std::move(columns));
}

}  // namespace velmora::data
