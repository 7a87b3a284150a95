/*
 * Replays stored bars for one or more symbols in time order and simulates a strategy's trades
 * against a portfolio, then builds a result from what happened. Impl::run works in stages: it
 * loads and trims the bars, precomputes signals where it can, then steps through each bar time
 * shared by the symbols. At each bar time it fills what is pending at the opens, marks positions
 * at the closes, asks the strategy for new decisions, and advances. A decision made at a bar's
 * close waits in Symbol::pending and fills at that symbol's next open. The public BacktestEngine
 * methods delegate to Impl, which reaches the config, symbols and portfolio through its engine
 * reference.
 */
#include "velmora/trader_core/backtest/engine.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velmora/config.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/text.hpp"
#include "velmora/data/filefeed.hpp"
#include "velmora/strategy.hpp"
#include "velmora/trader_core/backtest/exchange_time.hpp"
#include "velmora/trader_core/backtest/report.hpp"
#include "velmora/trader_core/execution/fill_rules.hpp"

namespace velmora::trader_core::backtest {

namespace text = core::text;
using core::DateTime;
using core::Json;
using strategies::BaseStrategy;
using strategies::StrategyPtr;

namespace {

// The named logger is looked up once, on the first call, and the same handle is returned after
// that.
auto logger() {
    static const auto log = core::log::get("velmora.trader_core.backtest");
    return log;
}

// Any positive direction reads as BUY; zero and negatives read as SELL.
std::string side_text(int direction) { return direction > 0 ? "BUY" : "SELL"; }

}  // namespace

// Holds all state of the single run. It reads the engine's config, symbols, backend and portfolio
// through `engine`, which owns it.
struct BacktestEngine::Impl {
    // What one decision asks for, filled at the next bar of its symbol.
    struct Pending {
        int direction = 0;             // +1 buy, -1 sell
        std::optional<double> quantity;  // orders; none for a signal
        // The row whose close produced the decision; opening_size computes the ATR up to this row.
        std::size_t decided_row = 0;
        // A string literal that is copied into record.fill_reasons for every fill it causes.
        const char* reason = "signal";
    };

    struct Symbol {
        std::string name;
        // Comes from book().slot(name) and identifies the symbol when the closes are handed to
        // revalue_and_snapshot.
        portfolio::SlotId slot = 0;
        data::BarColumns bars;
        // Holds -1, 0 or +1 per bar, and is filled only for a BaseStrategy run without
        // incremental_signals.
        std::vector<std::int8_t> signal;  // precomputed signals (vectorised mode)
        core::Frame frame;                // bars as the strategy sees them
        // Stays at the bar being processed for the whole iteration and is advanced only after
        // deciding. A decision at row r therefore fills at the open of row r + 1.
        std::size_t next = 0;             // next row to process
        // Empty until the symbol's first bar has closed. Orders and execute_immediate refuse a
        // symbol with no row, because it has no price yet.
        std::optional<std::size_t> row;   // latest processed row
        double last_close = std::numeric_limits<double>::quiet_NaN();
        // The price the portfolio values the position at: the latest close,
        // or the fill price after a fill at this bar time (the portfolio marks
        // a symbol at its fill price).
        double mark = std::numeric_limits<double>::quiet_NaN();
        // Decisions waiting for the next open. fill_pending clears this list after handling it,
        // whether or not the fills succeed.
        std::vector<Pending> pending;
        // The minimum acts as a sentinel, so the first bar always starts a new local day and
        // resets day_volume.
        std::int64_t day = std::numeric_limits<std::int64_t>::min();
        // The volume summed over the current local day, up to and including the latest bar. It is
        // kept only when track_days holds.
        double day_volume = 0.0;
    };

    // An opening part of a decision, sized in the second pass of a bar time.
    struct Opening {
        // An index into syms, not a name.
        std::size_t symbol = 0;
        int direction = 0;
        std::optional<double> quantity;
        std::size_t decided_row = 0;
        const char* reason = "signal";
    };

    BacktestEngine& engine;
    // Bars handed over through set_bars. open_source moves them into the source it returns.
    data::MemoryBarSource memory;
    // Set on entry to run, so a second call throws even if the first one failed.
    bool ran = false;

    // Run state.
    std::vector<Symbol> syms;
    std::shared_ptr<BaseStrategy> base;
    std::shared_ptr<StrategyAdapter> adapter;
    // Used for the local hour of hour rows, the local day of volumes, and the start/end range.
    ZoneOffsets zone{config::settings().timezone};
    // The source's kind. load compares it with "csv" to describe where bars came from.
    std::string mode;
    RunRecord record;  // what the result is built from
    HourRow hour_row;
    bool hour_open = false;
    // The UTC microseconds of the bar time being processed, stamped on every trade recorded during
    // it.
    std::int64_t current_us = 0;
    // Recomputed after every successful fill. run counts the bar times that end with it set.
    bool any_open = false;

    explicit Impl(BacktestEngine& e) : engine(e) {}

    const BacktestConfig& cfg() const { return engine.config_; }
    portfolio::PortfolioService& book() { return *engine.portfolio_; }

    // Counts one skipped decision under its reason; the first use of a reason starts its count.
    void skip(const char* reason) { ++record.skipped[reason]; }

    // ---- loading --------------------------------------------------------------

    // Bars handed over in memory win; then the CSV file; then the backend.
    std::unique_ptr<data::BarSource> open_source() {
        // Bars handed over in memory take precedence, then the CSV file, then the backend. A
        // non-empty memory source is moved out whole.
        if (!memory.empty()) return std::make_unique<data::MemoryBarSource>(std::move(memory));
        if (cfg().csv_path) {
            data::CSVDataProviderOptions options;
            // The column mapping is applied only when it is a non-empty JSON object; otherwise the
            // provider's default options stand.
            if (cfg().csv_column_mapping.is_object() && !cfg().csv_column_mapping.empty()) {
                options.column_mapping = data::CSVColumnMapping::from_dict(cfg().csv_column_mapping);
            }
            options.delimiter = cfg().csv_delimiter;
            options.encoding = cfg().csv_encoding;
            auto csv = std::make_unique<data::CsvBarSource>(*cfg().csv_path, options);
            // Without a symbol column, every row of the file would be read as every symbol, so
            // more than one symbol is refused.
            if (!csv->has_symbol_column() && engine.symbols_.size() > 1) {
                throw core::ValueError(
                    "CSV file " + cfg().csv_path->string() +
                    " has no symbol column; a backtest of several symbols needs one (or one file per symbol)");
            }
            return csv;
        }
        // When set_backend was never called, the backend URL comes from the settings.
        return std::make_unique<data::BackendBarSource>(
            engine.backend_.value_or(BackendAccess{config::settings().backend_url, {}}));
    }

    // Symbols are loaded in constructor order. A symbol left with no bar goes to `missing` rather
    // than failing, unless no symbol keeps any bar. The request passes start/end to the source,
    // and ExchangeRange trims the bars again when it is bounded.
    void load(const std::optional<std::string>& start, const std::optional<std::string>& end,
              std::vector<std::string>& missing) {
        ExchangeRange range(start, end, zone);

        const std::unique_ptr<data::BarSource> source = open_source();
        mode = std::string(source->kind());
        const data::BarRequest request{start, end, cfg().interval};
        // Rows passed over or filled in are named once per symbol and file,
        // so that no row of the data changes unseen: in a warning, or in the
        // error when no symbol is left with a bar because of them.
        std::vector<std::string> unusable;
        for (const std::string& name : engine.symbols_) {
            data::SkippedRows skipped;
            data::BarColumns bars = source->clean_bars(name, request, skipped);
            const std::string where =
                mode == "csv" ? fmt::format("{} in CSV file {}", name, text::quoted(cfg().csv_path->string()))
                              : fmt::format("{} ({} bars)", name, mode);
            if (skipped.total() > 0) {
                std::string rows = fmt::format("rows of {}: {}", where, skipped.describe());
                // When every row of a symbol was unusable, its message is held back. It becomes
                // part of the error if all symbols are empty, or a warning otherwise.
                if (bars.size() == 0) unusable.push_back(std::move(rows));
                else logger()->warn("{}", rows);
                record.bad_rows.add(skipped);
            }
            warn_without_volumes(bars, where);
            // Trimming happens after the volume warning, so that warning judges every clean bar
            // and not just those in range.
            if (range.bounded()) bars.keep_if([&](std::int64_t t) { return range.contains(t); });
            if (bars.size() == 0) {
                missing.push_back(name);
                continue;
            }
            Symbol s;
            s.name = name;
            s.slot = book().slot(name);
            s.bars = std::move(bars);
            syms.push_back(std::move(s));
        }
        // With no start, end or unusable rows, this reads, for example, "No bars for ABC, XYZ
        // between the first bar and the last bar".
        if (syms.empty()) {
            throw core::ValueError(fmt::format("No bars for {} between {} and {}{}{}", fmt::join(engine.symbols_, ", "),
                                               start && !start->empty() ? *start : "the first bar",
                                               end && !end->empty() ? *end : "the last bar",
                                               unusable.empty() ? "" : ": ", fmt::join(unusable, "; ")));
        }
        for (const std::string& rows : unusable) logger()->warn("{}", rows);
    }

    // A volume threshold over bars without volumes drops every decision: a
    // file without a volume column, or whose volumes cannot be read, gives
    // every bar 0.
    void warn_without_volumes(const data::BarColumns& bars, const std::string& where) const {
        // A threshold that is absent, zero, negative or NaN needs no warning, because
        // `!(*threshold > 0.0)` is true for all of them.
        const std::optional<double>& threshold = cfg().min_volume_threshold;
        if (!threshold || !(*threshold > 0.0) || bars.size() == 0) return;
        // A single positive volume anywhere among the bars is enough to stay silent.
        if (std::any_of(bars.volume.begin(), bars.volume.end(), [](double v) { return v > 0.0; })) return;
        logger()->warn(
            "no bar of {} has a volume (a volume that is missing or cannot be read is taken as 0): "
            "min_volume_threshold {} drops every signal and order as illiquid",
            where, text::float_repr(*threshold));
    }

    // ---- strategy -------------------------------------------------------------

    core::Frame history(const Symbol& s, std::size_t row) const {
        // The frame is the trailing window ending at `row` inclusive. For example, with row 9 and
        // history_bars 5, stop is 10 and rows 5..9 are returned. When history_bars is unset or not
        // below stop, the window starts at 0.
        const std::size_t stop = row + 1;
        std::size_t begin = 0;
        if (cfg().history_bars && static_cast<std::int64_t>(stop) > *cfg().history_bars) {
            begin = stop - static_cast<std::size_t>(*cfg().history_bars);
        }
        return s.frame.slice(begin, stop);
    }

    void prepare_signals() {
        // Frames are built in every mode, because the incremental and adapter paths read them
        // through history().
        for (Symbol& s : syms) s.frame = s.bars.to_frame();
        if (!base || cfg().incremental_signals) return;
        for (Symbol& s : syms) {
            const core::Frame signals = base->generate_signals(s.frame);
            // Every entry starts at 0, so bars before the minimum history never signal.
            s.signal.assign(s.bars.size(), 0);
            if (!signals.has("signal") || signals.rows() != s.bars.size()) {
                throw core::ValueError(base->class_name() + ".generate_signals must return one \"signal\" per bar");
            }
            const core::Float64Column values = signals.to_f64("signal");
            // The live engine holds until a strategy has its minimum history;
            // so does the backtest.
            const std::size_t first =
                base->min_history_bars > 1 ? static_cast<std::size_t>(base->min_history_bars - 1) : 0;
            for (std::size_t i = first; i < values.size(); ++i) {
                // Only the sign counts. A NaN fails both comparisons and becomes 0.
                s.signal[i] = values[i] > 0 ? 1 : values[i] < 0 ? -1 : 0;
            }
        }
    }

    // The match is exact and case-sensitive; any other text, including lower-case, holds.
    static int direction_of(const std::string& signal) {
        if (signal == "BUY") return 1;
        if (signal == "SELL") return -1;
        return 0;
    }

    // With skip_illiquid_days, the day's volume so far, including this bar, is judged; otherwise
    // only this bar's volume. run adds the bar's volume before any decision, so the sum is
    // current.
    bool liquid(Symbol& s, std::size_t row) {
        if (!cfg().min_volume_threshold) return true;
        const double judged = cfg().skip_illiquid_days ? s.day_volume : s.bars.volume[row];
        return judged >= *cfg().min_volume_threshold;
    }

    // Direction 0 does nothing. An illiquid symbol counts a skip and queues nothing.
    void decide(Symbol& s, std::size_t row, int direction, std::optional<double> quantity, const char* reason) {
        if (direction == 0) return;
        if (!liquid(s, row)) {
            skip("illiquid");
            return;
        }
        if (!quantity) {
            // A newer signal replaces one that has not filled yet.
            std::erase_if(s.pending, [](const Pending& p) { return !p.quantity; });
        }
        s.pending.push_back(Pending{direction, quantity, row, reason});
    }

    // Returns syms.size() for a name that has no bars, even if it is one of the engine's symbols.
    std::size_t index_of(const std::string& symbol) const {
        const std::string wanted = text::upper(text::strip(symbol));
        for (std::size_t i = 0; i < syms.size(); ++i) {
            if (syms[i].name == wanted) return i;
        }
        return syms.size();
    }

    // First takes one signal per symbol of this bar time, then hands all their histories to
    // on_data in a single call, then drains the orders it produced. An order may name any loaded
    // symbol, including one without a bar now. It then fills at that symbol's next open and is
    // sized with its latest row.
    void decide_user(const std::vector<std::size_t>& group) {
        std::map<std::string, core::Frame> histories;
        for (const std::size_t k : group) {
            Symbol& s = syms[k];
            core::Frame h = history(s, *s.row);
            decide(s, *s.row, direction_of(adapter->generate_signal(s.name, h)), std::nullopt, "signal");
            histories.emplace(s.name, std::move(h));
        }
        adapter->on_data(histories);
        const strategies::Orders orders = adapter->get_orders();
        adapter->clear_orders();
        for (const Json& order : orders) {
            const std::string symbol = order.value("symbol", "");
            const std::size_t k = index_of(symbol);
            const std::string side = text::upper(order.value("side", ""));
            // A missing or non-numeric quantity becomes 0, which the check below rejects.
            const double quantity = order.contains("quantity") && order["quantity"].is_number()
                                        ? order["quantity"].get<double>()
                                        : 0.0;
            // An unknown symbol, a side other than BUY/SELL after upper-casing, or a quantity that
            // is not positive and finite is logged and counted as invalid_order.
            if (k == syms.size() || (side != "BUY" && side != "SELL") || !(quantity > 0.0) ||
                !std::isfinite(quantity)) {
                logger()->warn("ignored an invalid order: {}", core::to_json_text(order));
                skip("invalid_order");
                continue;
            }
            Symbol& s = syms[k];
            if (!s.row) {
                skip("no_price");
                continue;
            }
            decide(s, *s.row, side == "BUY" ? 1 : -1, quantity, "order");
        }
    }

    // ---- fills ----------------------------------------------------------------

    double lots(double quantity) const { return execution::whole_lots(quantity, cfg().min_lot); }

    // The trade is priced from base_price plus slippage in the trade's direction. It returns
    // nothing for a non-positive quantity or when the portfolio refuses the trade with a
    // ValueError; a refusal counts as "refused". On success, the symbol is marked at the fill
    // price and a reason and closing flag are appended to the record.
    std::optional<portfolio::Trade> fill(Symbol& s, int direction, double quantity, double base_price,
                                         const char* reason, bool closing) {
        if (!(quantity > 0.0)) return std::nullopt;
        const double price = execution::fill_price(base_price, direction, cfg().slippage_bps);
        const double fees =
            execution::fill_fees(quantity, price, cfg().commission_per_share, cfg().commission_pct_notional);
        try {
            portfolio::Trade trade = book().record_trade(DateTime::from_utc_micros(current_us, 0), s.name,
                                                         direction > 0 ? portfolio::Side::Buy : portfolio::Side::Sell,
                                                         quantity, price, fees, cfg().slippage_bps);
            s.mark = price;
            record.fill_reasons.emplace_back(reason);
            record.fill_closing.push_back(closing);
            any_open = false;
            // Scans every symbol, not only the one traded, because closing this position may leave
            // others open.
            for (const Symbol& o : syms) {
                if (book().position_qty(o.name) != 0.0) {
                    any_open = true;
                    break;
                }
            }
            // The hour row is always open during the bar loop. It is closed when execute_immediate
            // is called outside a run, and then nothing is added.
            if (hour_open) {
                ++hour_row.trades;
                hour_row.fees += trade.fees;
                hour_row.realized += trade.pnl_realized;
            }
            return trade;
        } catch (const core::ValueError& e) {
            logger()->debug("fill of {} {} {} refused: {}", side_text(direction), quantity, s.name,
                            core::text::error_text(e));
            skip("refused");
            return std::nullopt;
        }
    }

    // The size of a new or grown position: the notional (or the equity
    // share), then every limit, then whole lots.
    double opening_size(std::size_t k, int direction, std::optional<double> requested, double price,
                        std::size_t decided_row) {
        // Builds the context for execution::opening_size. It holds this symbol's position, the
        // count and gross value of open positions, equity and cash, and an ATR only when
        // risk_per_trade_pct is set. For example, positions of 10 at mark 50 and -4 at mark 25
        // give a gross exposure of 500 + 100 = 600.
        Symbol& s = syms[k];
        execution::OpeningContext at{.direction = direction, .requested = requested, .price = price};
        at.held = book().position_qty(s.name);
        for (const Symbol& o : syms) {
            const double q = &o == &s ? at.held : book().position_qty(o.name);
            if (q == 0.0) continue;
            ++at.open_positions;
            // Every position at the price the equity below values it at, so
            // that exposure and equity agree.
            const double mark = &o == &s ? price : o.mark;
            // A symbol with no finite mark yet adds nothing to the exposure.
            at.gross_exposure += std::fabs(q) * (std::isfinite(mark) ? mark : 0.0);
        }
        at.equity = book().equity();
        at.cash = book().cash();
        if (cfg().risk_per_trade_pct) {
            at.atr = execution::average_true_range(s.bars.high, s.bars.low, s.bars.close, decided_row);
        }
        const execution::OpeningSize size = execution::opening_size(cfg(), at);
        // Any reason execution gives for cutting the size is counted as a skip, even when some
        // quantity is still returned.
        if (size.skipped) skip(size.skipped);
        return size.quantity;
    }

    // Fills what is pending on the symbols of one bar time at their opens:
    // first every part that reduces a position (freeing cash and exposure),
    // then every part that opens or grows one.
    void fill_pending(const std::vector<std::size_t>& group, std::vector<Opening>& openings) {
        // The first pass fills every reducing part across the whole group. The second pass sizes
        // the openings, so cash and exposure freed by one symbol's reduction count for another's
        // opening. `openings` is a buffer reused across bar times.
        openings.clear();
        for (const std::size_t k : group) {
            Symbol& s = syms[k];
            if (s.pending.empty()) continue;
            const double open = s.bars.open[s.next];
            for (const Pending& p : s.pending) {
                // Read afresh for each pending entry, so an earlier order's fill at this open is
                // seen by the next one.
                const double held = book().position_qty(s.name);
                if (!p.quantity) {
                    // Signals: BUY goes long, SELL closes a long and, with
                    // shorting allowed, goes short.
                    if (p.direction > 0) {
                        // A BUY signal while already long leaves the position alone. While short,
                        // it covers all of the short, then queues a long opening sized by the
                        // rules.
                        if (held > 0.0) continue;
                        if (held < 0.0) fill(s, 1, -held, open, p.reason, true);
                        openings.push_back({k, 1, std::nullopt, p.decided_row, p.reason});
                    } else {
                        if (held < 0.0) continue;
                        if (held > 0.0) fill(s, -1, held, open, p.reason, true);
                        if (cfg().allow_short) openings.push_back({k, -1, std::nullopt, p.decided_row, p.reason});
                    }
                    continue;
                }
                // Orders: a quantity, first taken off an opposite position.
                double rest = lots(*p.quantity);
                if (rest <= 0.0) {
                    skip("no_size");
                    continue;
                }
                // For example, with held at -30 and a BUY order of 50, 30 are bought as closing,
                // and the remaining 20 are queued as an opening.
                const bool opposite = (p.direction > 0 && held < 0.0) || (p.direction < 0 && held > 0.0);
                if (opposite) {
                    const double reduce = std::min(rest, std::fabs(held));
                    fill(s, p.direction, reduce, open, p.reason, true);
                    rest -= reduce;
                }
                if (rest <= 0.0) continue;
                if (p.direction < 0 && !cfg().allow_short) {
                    skip("short_not_allowed");
                    continue;
                }
                openings.push_back({k, p.direction, rest, p.decided_row, p.reason});
            }
            s.pending.clear();
        }
        for (const Opening& o : openings) {
            Symbol& s = syms[o.symbol];
            const double open = s.bars.open[s.next];
            // Sizing uses the price after slippage so that the size fits what will be paid. fill
            // applies the slippage to the open itself.
            const double price = execution::fill_price(open, o.direction, cfg().slippage_bps);
            const double q = opening_size(o.symbol, o.direction, o.quantity, price, o.decided_row);
            if (q > 0.0) fill(s, o.direction, q, open, o.reason, false);
        }
    }

    // Trades at once at the symbol's latest close rather than queuing for the next open, and
    // returns the trades made, which may be none. Bad input throws. The liquidity check that
    // queued decisions pass is not applied here.
    std::vector<portfolio::Trade> immediate(const std::string& symbol, const std::string& side, double quantity) {
        const std::string wanted = text::upper(text::strip(symbol));
        text::check_name(text::kSymbol, wanted);
        // The engine's own symbol list is checked first, so a symbol never configured gives a
        // different error from one configured but still without a bar.
        if (std::find(engine.symbols_.begin(), engine.symbols_.end(), wanted) == engine.symbols_.end()) {
            throw core::ValueError("BacktestEngine does not trade " + text::quoted(symbol));
        }
        const std::size_t k = index_of(wanted);
        if (k == syms.size() || !syms[k].row) throw core::ValueError("No price for " + wanted + " yet");
        const std::string side_upper = text::upper(text::strip(side));
        if (side_upper != "BUY" && side_upper != "SELL") {
            throw core::ValueError("Side must be BUY or SELL, got " + text::quoted(side));
        }
        if (!(quantity > 0.0) || !std::isfinite(quantity)) {
            throw core::ValueError("Quantity must be positive, got " + text::float_repr(quantity));
        }
        const int direction = side_upper == "BUY" ? 1 : -1;
        Symbol& s = syms[k];
        std::vector<portfolio::Trade> made;
        double rest = lots(quantity);
        if (rest <= 0.0) {
            skip("no_size");
            return made;
        }
        const double held = book().position_qty(s.name);
        if ((direction > 0 && held < 0.0) || (direction < 0 && held > 0.0)) {
            const double reduce = std::min(rest, std::fabs(held));
            if (auto t = fill(s, direction, reduce, s.last_close, "immediate", true)) made.push_back(std::move(*t));
            rest -= reduce;
        }
        if (rest <= 0.0) return made;
        if (direction < 0 && !cfg().allow_short) {
            skip("short_not_allowed");
            return made;
        }
        // Sized as an order of `rest` at the latest row, using the same two-step split into
        // reducing and opening as fill_pending.
        const double q = opening_size(k, direction, rest, execution::fill_price(s.last_close, direction, cfg().slippage_bps), *s.row);
        if (q > 0.0) {
            if (auto t = fill(s, direction, q, s.last_close, "immediate", false)) made.push_back(std::move(*t));
        }
        return made;
    }

    // ---- the run ----------------------------------------------------------------

    void close_hour() {
        // Stores the current hour row, if any; run calls this when the local hour changes and once
        // after the last bar.
        if (hour_open) record.hours.push_back(hour_row);
        hour_open = false;
    }

    BacktestResult run(const std::optional<std::string>& start, const std::optional<std::string>& end,
                       const ProgressCallback& progress) {
        // The run consumes the in-memory bars and fills the portfolio, so a second run would not
        // start from the same state.
        if (ran) throw core::ValueError("BacktestEngine.run() may be called once; build a new engine for another run");
        ran = true;
        int last_percent = -1;
        auto report = [&](int percent, const std::string& message) {
            if (!progress) return;
            // Progress never goes backwards. For example, after 40 has been reported, a report of
            // 30 is sent as 40. Values are also kept within 0..100.
            percent = std::clamp(percent, last_percent < 0 ? 0 : last_percent, 100);
            last_percent = percent;
            progress(percent, message);
        };

        report(0, "Loading bars");
        std::vector<std::string> missing;
        load(start, end, missing);
        std::size_t total_bars = 0;
        for (const Symbol& s : syms) total_bars += s.bars.size();
        report(4, fmt::format("Loaded {} bars of {} symbol{}", total_bars, syms.size(), syms.size() == 1 ? "" : "s"));
        logger()->info("bot {}: backtest of {} over {} bars of {} symbol(s) ({} mode)", engine.bot_id_,
                       engine.strategy_->name(), total_bars, syms.size(), mode);

        prepare_signals();
        report(5, "Simulating");

        // There is at most one snapshot per bar time, so the total number of bars is an upper
        // bound.
        book().reserve_snapshots(total_bars);
        // One symbol skips the search for the earliest time and uses the revalue overload for a
        // single price.
        const bool single = syms.size() == 1;
        const bool track_days = cfg().min_volume_threshold && cfg().skip_illiquid_days;
        std::vector<std::size_t> group;
        group.reserve(syms.size());
        std::vector<Opening> openings;
        std::vector<portfolio::SlotPrice> prices;
        prices.reserve(syms.size());
        std::size_t processed = 0;
        // Reports about every 1/90 of the bars, so the 5..95 range moves by about one point at a
        // time. For example, 900 bars give a step of 10; fewer than 180 bars give a step of 1.
        const std::size_t step = std::max<std::size_t>(1, total_bars / 90);
        std::size_t next_report = step;

        while (true) {
            // The next bar time over all symbols, and the symbols with a bar then.
            group.clear();
            if (single) {
                if (syms[0].next >= syms[0].bars.size()) break;
                group.push_back(0);
                current_us = syms[0].bars.t[syms[0].next];
            } else {
                // The bar time is the earliest unprocessed timestamp over all symbols. Every
                // symbol with a bar at exactly that time joins the group. The loop ends when every
                // symbol has used all its bars.
                std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
                for (const Symbol& s : syms) {
                    if (s.next < s.bars.size()) earliest = std::min(earliest, s.bars.t[s.next]);
                }
                if (earliest == std::numeric_limits<std::int64_t>::max()) break;
                for (std::size_t k = 0; k < syms.size(); ++k) {
                    if (syms[k].next < syms[k].bars.size() && syms[k].bars.t[syms[k].next] == earliest) {
                        group.push_back(k);
                    }
                }
                current_us = earliest;
            }

            // A new hour row starts whenever the local hour differs from that of the open row.
            const std::int64_t hour = zone.local_hour(current_us);
            if (!hour_open || hour != hour_row.hour) {
                close_hour();
                hour_row = HourRow{hour};
                hour_open = true;
            }

            // Fills happen before marking, so the trades of this bar time happen at its opens and
            // the equity below is taken at its closes.
            fill_pending(group, openings);

            // Mark at the closes and record the equity.
            double equity = 0.0;
            if (single) {
                Symbol& s = syms[0];
                s.last_close = s.bars.close[s.next];
                // The close replaces any fill-price mark set by fill_pending a moment earlier.
                s.mark = s.last_close;
                equity = book().revalue_and_snapshot(DateTime::from_utc_micros(current_us, 0), s.slot, s.last_close);
            } else {
                prices.clear();
                for (const std::size_t k : group) {
                    Symbol& s = syms[k];
                    s.last_close = s.bars.close[s.next];
                    s.mark = s.last_close;
                    prices.push_back({s.slot, s.last_close});
                }
                equity = book().revalue_and_snapshot(DateTime::from_utc_micros(current_us, 0), prices);
            }
            // Counts one per symbol bar, so two symbols sharing a bar time add 2.
            hour_row.bars += static_cast<std::int64_t>(group.size());
            hour_row.equity = equity;

            // Decide on the bars that just closed.
            for (const std::size_t k : group) {
                Symbol& s = syms[k];
                // `row` is set before deciding so that orders and history() see this bar as the
                // latest.
                s.row = s.next;
                if (track_days) {
                    const std::int64_t day = zone.local_day(current_us);
                    if (day != s.day) {
                        s.day = day;
                        s.day_volume = 0.0;
                    }
                    s.day_volume += s.bars.volume[s.next];
                }
            }
            // Decisions come from the strategy adapter if there is one, otherwise from the
            // precomputed signals, otherwise from calling generate_signal on the history at each
            // bar.
            if (adapter) {
                decide_user(group);
            } else if (!cfg().incremental_signals) {
                for (const std::size_t k : group) {
                    Symbol& s = syms[k];
                    const std::int8_t sig = s.signal[s.next];
                    if (sig != 0) decide(s, s.next, sig, std::nullopt, "signal");
                }
            } else {
                for (const std::size_t k : group) {
                    Symbol& s = syms[k];
                    decide(s, s.next, direction_of(base->generate_signal(s.name, history(s, s.next))), std::nullopt,
                           "signal");
                }
            }

            // Advancing only now makes the decisions above fill at each symbol's following bar.
            for (const std::size_t k : group) ++syms[k].next;
            // Counted after this bar time's fills, so a position opened and closed within the same
            // bar time does not count.
            if (any_open) ++record.times_with_position;

            processed += group.size();
            if (processed >= next_report) {
                next_report = processed + step;
                const int percent =
                    5 + static_cast<int>(90.0 * static_cast<double>(processed) / static_cast<double>(total_bars));
                // The reported percentage runs from 5 to 95 over the loop. For example, 450 of 900
                // bars gives 5 + 45 = 50.
                if (percent > last_percent) report(percent, fmt::format("Processed {} of {} bars", processed, total_bars));
            }
        }
        close_hour();

        report(95, "Building results");
        // The result is built before the portfolio is flushed.
        BacktestResult result = build_result(start, end, std::move(missing), total_bars);
        book().flush();
        report(100, "Backtest complete");
        return result;
    }

    // ---- the result -------------------------------------------------------------

    BacktestResult build_result(const std::optional<std::string>& start, const std::optional<std::string>& end,
                                std::vector<std::string> missing, std::size_t total_bars) {
        // Copies the run's facts into the record. Each symbol's remaining pending count is the
        // number of decisions that never filled, such as those taken at its last bar.
        record.strategy = engine.strategy_->name();
        record.bot_id = engine.bot_id_;
        record.mode = mode;
        record.symbols = engine.symbols_;
        record.missing = std::move(missing);
        record.start = start;
        record.end = end;
        record.total_bars = total_bars;
        record.traded.clear();
        for (const Symbol& s : syms) {
            record.traded.push_back(
                SymbolRecord{s.name, s.bars.t, s.last_close, static_cast<std::int64_t>(s.pending.size())});
        }
        return build_report(cfg(), book(), record, zone);
    }
};

namespace {

// Strips and upper-cases every name, throws on one left empty, and keeps the first of any
// duplicates in order. For example, [" abc", "ABC", "xyz"] gives ["ABC", "XYZ"].
std::vector<std::string> clean_symbols(std::vector<std::string> symbols) {
    std::vector<std::string> out;
    for (const std::string& raw : symbols) {
        std::string symbol = text::upper(text::strip(raw));
        if (symbol.empty()) throw core::ValueError("BacktestEngine symbols must not be empty");
        text::check_name(text::kSymbol, symbol);
        if (std::find(out.begin(), out.end(), symbol) == out.end()) out.push_back(std::move(symbol));
    }
    if (out.empty()) throw core::ValueError("BacktestEngine needs at least one symbol");
    return out;
}

std::unique_ptr<portfolio::PortfolioService> make_portfolio(const BacktestConfig& config, const std::string& bot_id) {
    // Validation happens before the portfolio exists, so a bad config fails before any database is
    // touched.
    config.validate();
    text::check_name(text::kBotId, bot_id);
    portfolio::PortfolioOptions options;
    options.initial_cash = config.initial_cash;
    options.allow_short = config.allow_short;
    // The engine enforces its own cash and leverage limits before every
    // fill, so covering a short is never refused for want of cash.
    options.allow_negative_cash = true;
    options.bot_id = bot_id;
    if (config.portfolio_db) {
        // An existing file is refused rather than reused, so trades from an earlier run cannot mix
        // into this one.
        if (std::filesystem::exists(*config.portfolio_db)) {
            throw core::ValueError("portfolio_db " + config.portfolio_db->string() +
                                   " already exists; a backtest starts from an empty account");
        }
        options.db_url = "sqlite:///" + config.portfolio_db->string();
    }
    return std::make_unique<portfolio::PortfolioService>(std::move(options));
}

}  // namespace

// make_portfolio reads config_ and bot_id_, so both must be declared before portfolio_ for them to
// be set when it runs. A null strategy is refused only after the portfolio is built.
BacktestEngine::BacktestEngine(std::vector<std::string> symbols, StrategyPtr strategy, BacktestConfig config,
                               std::string bot_id)
    : symbols_(clean_symbols(std::move(symbols))),
      strategy_(std::move(strategy)),
      config_(std::move(config)),
      bot_id_(std::move(bot_id)),
      portfolio_(make_portfolio(config_, bot_id_)),
      portfolio_handle_(*portfolio_),
      impl_(std::make_unique<Impl>(*this)) {
    if (!strategy_) throw core::ValueError("BacktestEngine needs a strategy");
    // BaseStrategy is tried first, then StrategyAdapter, and a plain Strategy is wrapped in a new
    // adapter. Anything else is refused.
    if (auto base = std::dynamic_pointer_cast<BaseStrategy>(strategy_)) {
        impl_->base = std::move(base);
    } else if (auto adapter = std::dynamic_pointer_cast<StrategyAdapter>(strategy_)) {
        impl_->adapter = std::move(adapter);
    } else if (auto user = std::dynamic_pointer_cast<Strategy>(strategy_)) {
        impl_->adapter = std::make_shared<StrategyAdapter>(std::move(user));
    } else {
        throw core::ValueError("BacktestEngine cannot run a " + strategy_->class_name() +
                               ": give a BaseStrategy, a Strategy or a StrategyAdapter");
    }
}

BacktestEngine::~BacktestEngine() {
    // The adapter outlives its engines; leave it pointing at nothing rather
    // than at a destroyed engine.
    if (impl_ && impl_->adapter && impl_->adapter->engine() == this) {
        impl_->adapter->set_engine(nullptr);
        impl_->adapter->set_portfolio_service(nullptr);
    }
}

// Used only when no bars were handed over and no CSV path is set.
void BacktestEngine::set_backend(BackendAccess access) { backend_ = std::move(access); }

void BacktestEngine::set_bars(const std::string& symbol, std::vector<data::Bar> bars) {
    // Judged as it is stored: stripped and upper-cased, as the constructor
    // takes its symbols.
    text::check_name(text::kSymbol, text::upper(text::strip(symbol)));
    // The bars must be given before run, which moves them out.
    impl_->memory.set(symbol, std::move(bars));
}

BacktestResult BacktestEngine::run(const std::optional<std::string>& start, const std::optional<std::string>& end,
                                   const ProgressCallback& progress_callback) {
    // Throws on a second call.
    return impl_->run(start, end, progress_callback);
}

std::vector<portfolio::Trade> BacktestEngine::execute_immediate(const std::string& symbol, const std::string& side,
                                                                double quantity) {
    // Trades at the latest close; see Impl::immediate.
    return impl_->immediate(symbol, side, quantity);
}

}  // namespace velmora::trader_core::backtest
