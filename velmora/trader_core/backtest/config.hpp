#pragma once
// BacktestConfig: every setting of one backtest run. docs/backtest.md gives
// the rule behind each one.
//
// Built with designated initialisers, or from keyword entries with
// from_kwargs() (the form the trading interface uses). Money is in rupees;
// percentages are written as percentages (2.5 is 2.5 %), except
// capital_allocation, which is a fraction of equity (0.25 is a quarter).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::trader_core::backtest {

/// Money put into one new position when nobody says otherwise: the one
/// default that the trader, the one-call entry point and the engine share.
inline constexpr double kDefaultPositionNotional = 100'000.0;

struct BacktestConfig {
    // ---- Account and sizing --------------------------------------------------
    /// Starting cash.
    double initial_cash = 1'000'000.0;
    /// Money put into one new position (at the fill price).
    double position_notional = kDefaultPositionNotional;
    /// When set, a new position gets this fraction of the equity instead of
    /// position_notional.
    std::optional<double> capital_allocation;
    /// Smallest tradable quantity; every quantity is a whole multiple of it.
    std::int64_t min_lot = 1;
    bool allow_short = false;

    // ---- Costs ----------------------------------------------------------------
    /// Fill price worsened by this many basis points (buys up, sells down);
    /// below 10000.
    double slippage_bps = 0.0;
    /// Rupees per share traded.
    double commission_per_share = 0.0;
    /// Percent of the traded value (0.15 is 0.15 %), below 100. The paper
    /// engine's setting of the same name is a fraction (0.0015 is 0.15 %):
    /// copied over unchanged it would charge a hundredth of the fee.
    double commission_pct_notional = 0.0;

    // ---- Limits ---------------------------------------------------------------
    /// Gross exposure (sum of |qty| x price) may reach this multiple of the
    /// equity, and buys may then borrow cash. Unset: exposure up to 1x the
    /// equity and buys paid from cash.
    std::optional<double> max_leverage;
    /// Percent of the equity one symbol's position may be worth.
    std::optional<double> max_position_pct;
    /// Open positions at most; a signal that would open another is skipped.
    std::optional<std::int64_t> max_positions;
    /// Percent of the equity one new position may lose on a move of one
    /// average true range (14 bars) against it.
    std::optional<double> risk_per_trade_pct;
    /// Minimum volume of the bar a signal is decided on (or of the day so
    /// far, with skip_illiquid_days); quieter signals are dropped.
    std::optional<double> min_volume_threshold;
    bool skip_illiquid_days = false;

    // ---- Data -----------------------------------------------------------------
    /// Bar interval ("1m", "5m", "15m", "1h", "1d", "1w"): asked of the
    /// backend and used to annualise the ratios.
    std::string interval = "1d";
    /// Whether `interval` was given (from_kwargs) or should be inferred from
    /// the bars' spacing when annualising.
    bool interval_given = false;
    /// Periods per year for the ratios; inferred when unset.
    std::optional<double> periods_per_year;
    /// Annual risk-free rate (fraction) for Sharpe and Sortino.
    double risk_free_rate = 0.0;
    /// CSV mode: the file of bars and how to read it.
    std::optional<std::filesystem::path> csv_path;
    /// Canonical field name -> the file's column name (see
    /// data::CSVColumnMapping::from_dict); null lets the reader detect them.
    core::Json csv_column_mapping = nullptr;
    std::string csv_delimiter = ",";
    std::string csv_encoding = "utf-8";

    // ---- Strategy --------------------------------------------------------------
    /// Call a built-in strategy once per bar on the history so far instead
    /// of once on the whole history (for strategies whose signals could use
    /// later rows; slow: quadratic in the bar count).
    bool incremental_signals = false;
    /// Bars of history handed to a user strategy (and, with
    /// incremental_signals, to a built-in one) per bar; unset: all so far,
    /// which makes each bar dearer than the last (quadratic in the bar
    /// count). Set it to the longest look-back the strategy needs.
    std::optional<std::int64_t> history_bars;

    // ---- Storage --------------------------------------------------------------
    /// SQLite file for the run's portfolio; unset keeps it in memory. The
    /// file must not exist yet: a backtest starts from an empty account.
    std::optional<std::filesystem::path> portfolio_db;

    /// The keyword entries from_kwargs was given, in order (empty when built
    /// directly).
    core::Kwargs given = core::Json::object();

    /// Reads the entries above by name. core::TypeError
    /// "BacktestConfig() got an unexpected keyword argument '<name>'" for an
    /// unknown name and the typed-reader message for a value of the wrong
    /// kind; null leaves an optional setting unset. Then validate().
    static BacktestConfig from_kwargs(const core::Kwargs& kwargs);

    /// Reads the entries of `kwargs` onto this record, as from_kwargs does
    /// (same errors), leaving the settings it does not name as they are,
    /// and appends them to `given`. Does not validate.
    void update(const core::Kwargs& kwargs);

    /// Records the current value of setting `name` in `given` (for settings
    /// set from typed values), as to_dict() writes it.
    void mark_given(std::string_view name);

    /// The names of every setting, in declaration order: what from_kwargs
    /// accepts and to_dict writes.
    static const std::vector<std::string_view>& field_names();

    /// core::ValueError "<name> must be ..." for a value out of range: cash
    /// and notional finite and not negative (cash above 0), lot at least 1,
    /// costs not negative, limits above 0, capital_allocation not negative,
    /// an interval that parses, one-character delimiter, a known encoding,
    /// a column mapping that is an object.
    void validate() const;

    /// Every setting by name, in declaration order (paths as text).
    core::Json to_dict() const;
};

/// Minutes of one bar of an interval text: "<n>m", "<n>min", "<n>h",
/// "<n>d", "<n>w" (n a positive whole number; "1d" is 1440). core::ValueError
/// "interval must be like 15m, 1h or 1d, not '<text>'" otherwise.
std::int64_t interval_minutes(const std::string& interval);

}  // namespace velmora::trader_core::backtest
