#include "velmora/data/bar.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace velmora::data {

std::string Bar::date() const {
    const date::year_month_day d = time.date();
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
}

core::Json Bar::to_dict() const {
    const std::string iso = datetime();
    core::Json out{{"datetime", iso}, {"date", date()}, {"ts", iso}};
    for (const auto& [name, field] : {std::pair{"open", &Bar::open}, std::pair{"high", &Bar::high},
                                      std::pair{"low", &Bar::low}, std::pair{"close", &Bar::close},
                                      std::pair{"volume", &Bar::volume}}) {
        out[name] = this->*field;
    }
    return out;
}

void BarColumns::reserve(std::size_t n) {
    t.reserve(n);
    open.reserve(n);
    high.reserve(n);
    low.reserve(n);
    close.reserve(n);
    volume.reserve(n);
}

void BarColumns::push(const Bar& bar) {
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

BarColumns BarColumns::from_bars(std::vector<Bar> bars) {
    auto earlier = [](const Bar& a, const Bar& b) { return a.time < b.time; };
    if (!std::is_sorted(bars.begin(), bars.end(), earlier)) std::stable_sort(bars.begin(), bars.end(), earlier);
    BarColumns out;
    out.reserve(bars.size());
    for (const Bar& bar : bars) {
        // A bar without a usable close cannot be valued or traded.
        if (!(std::isfinite(bar.close) && bar.close > 0.0)) continue;
        Bar clean = bar;
        if (!(std::isfinite(clean.open) && clean.open > 0.0)) clean.open = clean.close;
        if (!std::isfinite(clean.high)) clean.high = std::max(clean.open, clean.close);
        if (!std::isfinite(clean.low)) clean.low = std::min(clean.open, clean.close);
        if (!std::isfinite(clean.volume)) clean.volume = 0.0;
        out.push(clean);
    }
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
    return core::Frame(std::move(columns));
}

}  // namespace velmora::data
