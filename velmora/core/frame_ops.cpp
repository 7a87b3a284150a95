#include "velmora/core/frame_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif


#include "velmora/core/errors.hpp"

namespace velmora::core::ops {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void check_sizes(std::size_t in, std::size_t out) {
    if (in != out) throw ValueError(fmt::format("output of {} rows given for {} rows of input", out, in));
}

void check_alpha(double alpha) {
    if (!(alpha > 0.0 && alpha <= 1.0)) throw ValueError("alpha must satisfy 0 < alpha <= 1");
}

// ---- Rolling windows ---------------------------------------------------------
//
// Every window's sum is exact until it is rounded, once, for its row: the
// running total is a short floating-point expansion (hi + mid + lo) updated
// with error-free additions (TwoSum), so a value leaves the total exactly as
// it came in and nothing drifts, however long the series or however large a
// value that has passed. hi takes the rounded sums, mid their rounding errors,
// lo the rounding errors of mid (rare for the plain sum, which is only
// renormalised where the deviation needs it: mid may drift, lo keeps it
// exact). For prices, volumes and their products the three then hold the
// sum exactly, so hi + (mid + lo) rounds to the exactly rounded window sum,
// and the mean is that divided by the count, as if the window were summed
// alone. The deviation keeps a second expansion of the squares (each square
// split exactly into x*x and its rounding error with a fused multiply-add)
// and takes sum(x^2) - sum(x)^2 / k in double-double arithmetic, which does
// not cancel away the deviation of a window of nearly equal prices.
//
// Missing values add nothing and lower the count. Infinities and values too
// large to square (|x| >= 2^480) are counted apart and add nothing either, so
// they leave the window without a trace; a row whose window holds one is
// computed from that window alone (rare, and what such a window needs:
// inf, -inf or NaN as IEEE arithmetic gives, the deviation missing).
//
// Speed: the series is cut into four segments that run side by side, one per
// lane of a four-wide vector, each starting from the exact sum of the window
// before it. The expansion's dependency chains then cost one add per four
// rows. CPUs with AVX2 and FMA take a build of the loop for them; others run
// the same loop on two-lane registers and a library fused multiply-add.

// The vector type below never crosses a call that is not inlined, so the
// note that passing it would differ between builds does not apply (the
// templates are instantiated at the end of the file, hence no pop).
#pragma GCC diagnostic ignored "-Wpsabi"

#define VELMORA_INLINE [[gnu::always_inline]] inline

using V = double __attribute__((vector_size(32)));
constexpr int kLanes = 4;
constexpr std::size_t kBlock = 32;  // rows per lane on the quick path
// Values from here on (and infinities) are counted apart: n of them summed,
// or one squared, must not overflow.
constexpr double kHuge = 0x1p480;

enum class Stats {
    Sum,      // the sum into `first`
    Mean,     // the mean into `first`
    MeanVar,  // the mean into `first` and the sample variance into `second`
    Std,      // the sample deviation into `second`
};

VELMORA_INLINE V splat(double v) { return V{v, v, v, v}; }

// s + e == a + b exactly, s the rounded sum.
VELMORA_INLINE void two_sum(V a, V b, V& s, V& e) {
    const V sum = a + b;
    const V bb = sum - a;
    e = (a - (sum - bb)) + (b - bb);
    s = sum;
}

// The rounding error of p = a * b: a * b - p exactly, and square roots, four
// lanes at once. The AVX2 forms can only be inlined, into the AVX2 build of
// the loop (which is why every step of the loop is inlined there); the others
// go lane by lane.
#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) inline V product_error_avx2(V a, V b, V p) {
    return (V)_mm256_fmsub_pd((__m256d)a, (__m256d)b, (__m256d)p);
}
__attribute__((target("avx2,fma"))) inline V sqrt_avx2(V v) { return (V)_mm256_sqrt_pd((__m256d)v); }
#endif

template <bool Avx2>
VELMORA_INLINE V product_error(V a, V b, V p) {
#if defined(__x86_64__)
    if constexpr (Avx2) return product_error_avx2(a, b, p);
#endif
    V e;
    for (int i = 0; i < kLanes; ++i) e[i] = std::fma(a[i], b[i], -p[i]);
    return e;
}

template <bool Avx2>
VELMORA_INLINE V vsqrt(V v) {
#if defined(__x86_64__)
    if constexpr (Avx2) return sqrt_avx2(v);
#endif
    for (int i = 0; i < kLanes; ++i) v[i] = std::sqrt(v[i]);
    return v;
}

// An exact running sum: hi + mid + lo.
struct Expansion {
    V hi{}, mid{}, lo{};

    // Adds the exact value a - b.
    VELMORA_INLINE void slide(V a, V b) {
        V d, e1, e2, f1, f2;
        two_sum(a, -b, d, e1);
        two_sum(hi, d, hi, e2);
        two_sum(mid, e1, mid, f1);
        two_sum(mid, e2, mid, f2);
        lo += f1 + f2;
    }
    // Adds the exact value (a + ae) - (b + be), ae and be the small parts.
    VELMORA_INLINE void slide(V a, V ae, V b, V be) {
        V d, g, e1, e2, e3, f1, f2, f3;
        two_sum(a, -b, d, e1);
        two_sum(hi, d, hi, e2);
        two_sum(ae, -be, g, e3);
        two_sum(mid, e1, mid, f1);
        two_sum(mid, e2, mid, f2);
        two_sum(mid, g, mid, f3);
        lo += (f1 + f2) + (f3 + e3);
    }
    // As slide(a, b) and slide(a, ae, b, be), with mid's own rounding errors
    // dropped: about 2^-106 of hi per row. Only where no large value comes,
    // goes or sits in the window, so that no error of one outlives it.
    VELMORA_INLINE void slide_rough(V a, V b) {
        V d, e1, e2;
        two_sum(a, -b, d, e1);
        two_sum(hi, d, hi, e2);
        mid += e1 + e2;
    }
    VELMORA_INLINE void slide_rough(V a, V ae, V b, V be) {
        V d, e1, e2;
        two_sum(a, -b, d, e1);
        two_sum(hi, d, hi, e2);
        mid += (e1 + e2) + (ae - be);
    }
    VELMORA_INLINE void renormalize() {
        two_sum(hi, mid, hi, mid);
        two_sum(mid, lo, mid, lo);
    }
};

// Sum, mean and sample deviation of rows begin..end-1 alone, in long double:
// for windows that hold infinities or huge values.
struct AloneStats {
    double sum, mean, var;
};
AloneStats window_alone(const double* x, std::size_t begin, std::size_t end) {
    long double sum = 0;
    std::int64_t count = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (std::isnan(x[i])) continue;
        sum += x[i];
        ++count;
    }
    const long double mean = sum / static_cast<long double>(count);
    long double q = 0;
    for (std::size_t i = begin; i < end; ++i)
        if (!std::isnan(x[i])) q += (x[i] - mean) * (x[i] - mean);
    return {static_cast<double>(sum), static_cast<double>(mean),
            static_cast<double>(q / static_cast<long double>(count - 1))};
}

// The rolling statistics (see Stats) of the windows of n rows over a column
// of `rows` values, each with at least `need` present values (`need_var` for
// the variance), else missing.
template <Stats What, bool Avx2>
class WindowKernel {
public:
    static constexpr bool kSquares = What == Stats::MeanVar || What == Stats::Std;

    WindowKernel(const double* x, std::size_t rows, std::size_t n, double need, double* first, double* second)
        : x_(x), rows_(rows), n_(n), need_(need), need_var_(std::max(need, 2.0)), first_(first), second_(second) {}

    VELMORA_INLINE void run() {
        if (rows_ == 0) return;
        std::size_t len = rows_ / kLanes;
        if (len < n_ || rows_ < 64) {
            // Short series: one lane does every row.
            for (int i = 0; i < kLanes; ++i) start_[i] = 0;
            tail(0, 0);
            return;
        }
        for (int i = 0; i < kLanes; ++i) start_[i] = static_cast<std::size_t>(i) * len;
        // Lanes 1..3 take in the window before their segment; lane 0 starts empty.
        for (std::size_t j = 0; j < n_; ++j) {
            const V in{0.0, x_[start_[1] - n_ + j], x_[start_[2] - n_ + j], x_[start_[3] - n_ + j]};
            step(in, V{}, V{0, 1, 1, 1}, j);
        }
        run_[0] = 0;
        prev_[0] = std::numeric_limits<double>::quiet_NaN();
        // Lane 0 fills its first window while the others slide.
        const std::size_t warm = std::min(n_, len);
        std::size_t j = 0;
        for (; j < warm; ++j) {
            const V in = gather(j);
            const V out{0.0, x_[start_[1] + j - n_], x_[start_[2] + j - n_], x_[start_[3] + j - n_]};
            step(in, out, V{1, 0, 0, 0}, j);
            emit(j, kLanes);
        }
        while (j < len) {
            if (special_total_ == 0 && j + kBlock <= len && quick_block(j)) {
                j += kBlock;
                continue;
            }
            // Row by row up to the next block boundary (the whole block when
            // the quick path gave up on it).
            const std::size_t stop = std::min(len, (j / kBlock + 1) * kBlock);
            for (; j < stop; ++j) {
                const V in = gather(j);
                const V out{x_[start_[0] + j - n_], x_[start_[1] + j - n_], x_[start_[2] + j - n_],
                            x_[start_[3] + j - n_]};
                step(in, out, V{}, j);
                emit(j, kLanes);
            }
        }
        tail(kLanes - 1, len);
    }

private:
    const double* x_;
    std::size_t rows_, n_;
    double need_, need_var_;
    double* first_;
    double* second_;
    std::size_t start_[kLanes] = {};
    Expansion sum_, squares_;
    Expansion mean_sum_;  // MeanVar: the sum again, exact throughout, for the mean
    V count_{};                        // present values in each lane's window
    V per_count_{}, per_degree_{};     // 1 / count_ and 1 / (count_ - 1)
    V run_{};                          // length of the run of equal present values ending here
    V prev_ = splat(std::numeric_limits<double>::quiet_NaN());
    std::int64_t special_[kLanes] = {};  // infinities and huge values in the window
    std::int64_t special_total_ = 0;

    // The sum, exact in every row-by-row step. On the quick path the
    // deviation takes it rough (see slide_rough), and the mean of MeanVar
    // comes from a second, always exact copy, so that the variance is the
    // same whether the mean is asked for or not.
    template <bool Quick = false>
    VELMORA_INLINE void slide_sum(V in, V out) {
        if constexpr (Quick && kSquares) sum_.slide_rough(in, out);
        else sum_.slide(in, out);
        if constexpr (What == Stats::MeanVar) mean_sum_.slide(in, out);
    }

    VELMORA_INLINE V gather(std::size_t j) const {
        return V{x_[start_[0] + j], x_[start_[1] + j], x_[start_[2] + j], x_[start_[3] + j]};
    }

    // Lane `lane` alone takes rows start_[lane] + from .. rows-1 (its window
    // may still be filling); the other lanes idle on zeros.
    VELMORA_INLINE void tail(int lane, std::size_t from) {
        for (std::size_t j = from; start_[lane] + j < rows_; ++j) {
            const std::size_t t = start_[lane] + j;
            V in{}, out{}, grow{};
            in[lane] = x_[t];
            if (t >= n_) out[lane] = x_[t - n_];
            else grow[lane] = 1.0;
            step(in, out, grow, j);
            emit(j, lane);
        }
    }

    // One row per lane: `in` enters the window, `out` leaves it (0 where
    // nothing leaves; `grow` is 1 there).
    VELMORA_INLINE void step(V in, V out, V grow, std::size_t j) {
        // The run of equal present values ending here; missing ones pass.
        const auto present = in == in;
        run_ = present ? ((in == prev_) ? run_ + 1.0 : splat(1.0)) : run_;
        prev_ = present ? in : prev_;
        count_ += grow;
        const auto ok = (in < kHuge) & (in > -kHuge) & (out < kHuge) & (out > -kHuge);
        if (!(ok[0] & ok[1] & ok[2] & ok[3])) [[unlikely]]
            set_apart(in, out);
        if constexpr (kSquares)
            if ((j & 63) == 0) squares_.renormalize();
        slide_sum(in, out);
        if constexpr (kSquares) {
            const V pin = in * in, pout = out * out;
            squares_.slide(pin, product_error<Avx2>(in, in, pin), pout, product_error<Avx2>(out, out, pout));
            per_count_ = 1.0 / count_;
            per_degree_ = 1.0 / (count_ - 1.0);
        }
    }

    // Missing, infinite and huge values add nothing to the sums: missing
    // ones lower the count, the others are counted apart.
    void set_apart(V& in, V& out) {
        for (int i = 0; i < kLanes; ++i) {
            if (!(std::fabs(in[i]) < kHuge)) {
                if (std::isnan(in[i])) {
                    count_[i] -= 1.0;
                } else {
                    ++special_[i];
                    ++special_total_;
                }
                in[i] = 0.0;
            }
            if (!(std::fabs(out[i]) < kHuge)) {
                if (std::isnan(out[i])) {
                    count_[i] += 1.0;
                } else {
                    --special_[i];
                    --special_total_;
                }
                out[i] = 0.0;
            }
        }
    }

    // Writes row start_[i] + j of every lane (or of lane `only` < kLanes).
    VELMORA_INLINE void emit(std::size_t j, int only) {
        V first{}, second{};
        results(first, second);
        if (special_total_ != 0) [[unlikely]]
            alone(j, first, second, only);
        if (only < kLanes) {
            const std::size_t t = start_[only] + j;
            if constexpr (What != Stats::Std) first_[t] = first[only];
            if constexpr (kSquares) second_[t] = second[only];
            return;
        }
        for (int i = 0; i < kLanes; ++i) {
            const std::size_t t = start_[i] + j;
            if constexpr (What != Stats::Std) first_[t] = first[i];
            if constexpr (kSquares) second_[t] = second[i];
        }
    }

    // The statistics of each lane's current window.
    // On the quick path (`Settled`) both sums were renormalised at the start
    // of the block and no large value has come or gone since: hi is then
    // within a few ulps of each sum, and the formula needs no further split.
    template <bool Settled = false>
    VELMORA_INLINE void results(V& first, V& second) const {
        const V nan = splat(std::numeric_limits<double>::quiet_NaN());
        const auto valid = count_ >= need_;
        // All present values of the window equal: the run covers them.
        const auto flat = run_ >= count_;
        const V c1 = sum_.mid + sum_.lo;
        if constexpr (What == Stats::Sum) {
            first = valid ? sum_.hi + c1 : nan;
        } else if constexpr (What == Stats::Mean) {
            first = valid ? (flat ? prev_ : (sum_.hi + c1) / count_) : nan;
        } else {
            // The sum as h1 + l1, h1 its rounded value (hi alone can be off
            // it after a large value has passed), and a value near the mean:
            // any serves, as r below keeps the formula exact, and a product
            // is cheaper than a division. The variance is thus the same
            // whether the mean is asked for too or not.
            V h1 = sum_.hi, l1 = c1;
            if constexpr (!Settled) two_sum(sum_.hi, c1, h1, l1);
            const V k = count_;
            const V m = h1 * per_count_;
            if constexpr (What == Stats::MeanVar)
                first = valid ? (flat ? prev_ : (mean_sum_.hi + (mean_sum_.mid + mean_sum_.lo)) / k) : nan;
            // sum(x^2) - sum(x)^2 / k with sum(x) = h1 + l1 = k*m + r:
            //   = sum(x^2) - m*(h1 + l1) - m*r - r^2/k.
            // h1 - k*m and sum(x^2) - m*h1 are exact differences of
            // near-equal numbers; r is small, but not negligible after a
            // large value has passed and left h1 a little off the sum.
            const V p = m * h1, pe = product_error<Avx2>(m, h1, p);
            const V q = k * m, qe = product_error<Avx2>(k, m, q);
            const V r = ((h1 - q) - qe) + l1;
            // After a large value has passed, hi can be far off the sum of
            // squares, with mid holding the difference: s2 is their rounded
            // sum, and s2 - p then an exact difference.
            V s2 = squares_.hi, e2 = squares_.mid;
            if constexpr (!Settled) two_sum(squares_.hi, squares_.mid, s2, e2);
            const V dev = (s2 - p) + (((e2 - pe) + squares_.lo) - (m * (l1 + r) + r * r * per_count_));
            V var = (dev > 0.0 ? dev : splat(0.0)) * per_degree_;
            var = flat ? splat(0.0) : var;
            var = count_ >= need_var_ ? var : nan;
            second = What == Stats::Std ? vsqrt<Avx2>(var) : var;
        }
    }

    // Rows j..j+kBlock-1 of every lane, all windows complete, on the quick
    // path: four rows of each lane loaded and stored at once (a 4x4
    // transpose), no per-row checks, and the squares summed without their
    // lowest part. Whether a value was missing, infinite or huge is checked
    // once at the end, through the sum of the squares of what came and went
    // (NaN, inf or at least 2^960 then), and so is whether a large value was
    // about (else its rounding errors would outlast it); if so, the block is
    // undone and taken again row by row. False then.
    VELMORA_INLINE bool quick_block(std::size_t j) {
        // On a copy, which the compiler keeps in registers: nothing else
        // can see it, not even the stores of the results.
        WindowKernel k = *this;
        if (!k.quick_rows(j)) return false;
        sum_ = k.sum_;
        squares_ = k.squares_;
        mean_sum_ = k.mean_sum_;
        run_ = k.run_;
        prev_ = k.prev_;
        return true;
    }

    VELMORA_INLINE bool quick_rows(std::size_t j) {
        if constexpr (kSquares) {
            sum_.renormalize();
            squares_.renormalize();
        }
        const V before = squares_.hi;
        V seen{}, most{};
        for (std::size_t g = j; g < j + kBlock; g += kLanes) {
            V in[kLanes], out[kLanes], first[kLanes], second[kLanes];
            load4(g, in);
            load4(g - n_, out);
#pragma GCC unroll 4
            for (int k = 0; k < kLanes; ++k) {
                run_ = (in[k] == prev_) ? run_ + 1.0 : splat(1.0);
                prev_ = in[k];
                slide_sum<true>(in[k], out[k]);
                const V pin = in[k] * in[k], pout = out[k] * out[k];
                seen += pin + pout;
                if constexpr (kSquares) {
                    most = most > pin ? most : pin;
                    most = most > pout ? most : pout;
                    squares_.slide_rough(pin, product_error<Avx2>(in[k], in[k], pin), pout,
                                         product_error<Avx2>(out[k], out[k], pout));
                }
                results<true>(first[k], second[k]);
            }
            if constexpr (What != Stats::Std) store4(g, first_, first);
            if constexpr (kSquares) store4(g, second_, second);
        }
        auto fine = seen < 0x1p950;
        // The rounding errors the block leaves in the squares' sum are about
        // 2^-103 of the largest sum in it. They must stay small next to the
        // sums to come: the sum at the end not far below any sum in the
        // block (bounded by the sum before plus all that came), nor far above
        // the sum before (a large value came or went), nor far above every
        // square of the block (a large value sits in the window and will
        // leave later).
        if constexpr (kSquares) {
            const V after = squares_.hi;
            fine &= (before + seen <= after * 0x1p16) & (after <= before * 0x1p16) &
                    ((before > after ? before : after) <= most * 0x1p16);
        }
        return fine[0] & fine[1] & fine[2] & fine[3];
    }

    // rows[k] = row g + k of every lane, for k < 4.
    VELMORA_INLINE void load4(std::size_t g, V* rows) const {
        V r[kLanes];
#pragma GCC unroll 4
        for (int i = 0; i < kLanes; ++i) std::memcpy(&r[i], x_ + start_[i] + g, sizeof(V));
        transpose(r, rows);
    }
    VELMORA_INLINE void store4(std::size_t g, double* to, V* rows) const {
        V r[kLanes];
        transpose(rows, r);
#pragma GCC unroll 4
        for (int i = 0; i < kLanes; ++i) std::memcpy(to + start_[i] + g, &r[i], sizeof(V));
    }
    VELMORA_INLINE static void transpose(const V* a, V* b) {
        using I = std::int64_t __attribute__((vector_size(32)));
        const V t0 = __builtin_shuffle(a[0], a[1], I{0, 4, 2, 6});
        const V t1 = __builtin_shuffle(a[0], a[1], I{1, 5, 3, 7});
        const V t2 = __builtin_shuffle(a[2], a[3], I{0, 4, 2, 6});
        const V t3 = __builtin_shuffle(a[2], a[3], I{1, 5, 3, 7});
        b[0] = __builtin_shuffle(t0, t2, I{0, 1, 4, 5});
        b[1] = __builtin_shuffle(t1, t3, I{0, 1, 4, 5});
        b[2] = __builtin_shuffle(t0, t2, I{2, 3, 6, 7});
        b[3] = __builtin_shuffle(t1, t3, I{2, 3, 6, 7});
    }

    // Rows whose window holds an infinity or a huge value: from the window alone.
    void alone(std::size_t j, V& first, V& second, int only) {
        for (int i = 0; i < kLanes; ++i) {
            if (special_[i] == 0 || (only < kLanes && i != only)) continue;
            const std::size_t t = start_[i] + j;
            const std::size_t begin = t + 1 >= n_ ? t + 1 - n_ : 0;
            const AloneStats s = window_alone(x_, begin, t + 1);
            const bool valid = count_[i] >= need_;
            if constexpr (What == Stats::Sum) first[i] = valid ? s.sum : kNaN;
            if constexpr (What == Stats::Mean || What == Stats::MeanVar) first[i] = valid ? s.mean : kNaN;
            if constexpr (kSquares) {
                const double var = count_[i] >= need_var_ ? s.var : kNaN;
                second[i] = What == Stats::Std ? std::sqrt(var) : var;
            }
        }
    }
};

#if defined(__x86_64__)
template <Stats What>
__attribute__((target("avx2,fma"))) void windows_avx2(const double* x, std::size_t rows, std::size_t n, double need,
                                                      double* first, double* second) {
    WindowKernel<What, true>(x, rows, n, need, first, second).run();
}

template <Stats What>
void windows_generic(const double* x, std::size_t rows, std::size_t n, double need, double* first, double* second) {
    WindowKernel<What, false>(x, rows, n, need, first, second).run();
}

bool has_avx2_fma() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}
#endif

template <Stats What>
void rolling_windows(std::span<const double> x, std::size_t n, std::int64_t need, double* first, double* second) {
    // A sum with a minimum count of 0 has a value in every row: the exact sum
    // of what is present, 0 for a window with nothing present. A mean or a
    // deviation needs at least one value whatever the minimum count.
    const auto need_d = static_cast<double>(What == Stats::Sum ? need : std::max<std::int64_t>(need, 1));
#if defined(__x86_64__)
    if (has_avx2_fma()) return windows_avx2<What>(x.data(), x.size(), n, need_d, first, second);
#endif
    windows_generic<What>(x.data(), x.size(), n, need_d, first, second);
}

#undef VELMORA_INLINE

// ---- Exponential means -------------------------------------------------------

// The non-adjusted exponential mean with factor alpha, handed row by row to
// a sink `put(t, mean)`, so a caller can combine it with other columns on the
// way out instead of in a further pass.
//
// The general step handles the start (missing until the first present value,
// which the mean equals), missing rows (repeat the mean) and the gap weights
// (1 - alpha)^g. Stretches of present values take a faster path: the mean's
// multiply-add chain is the bottleneck, so rows go in pairs, the second mean
// computed straight from the mean before the pair,
//   y1 = (1-a)^2 * y + ((1-a) * a * v0 + a * v1),
// which puts one multiply-add on the chain per two rows. A value equal to the
// mean keeps the mean exactly, as in the one-row step.
class EwmLoop {
public:
    explicit EwmLoop(double alpha)
        : alpha_(alpha),
          keep_(1.0 - alpha),
          keep2_(keep_ * keep_),
          keep_alpha_(keep_ * alpha),
          step_div_(keep_ + alpha),
          divide_(step_div_ != 1.0) {}

    bool divides() const { return divide_; }

    template <class Sink>
    void run(std::span<const double> x, Sink&& put) {
        const std::size_t rows = x.size();
        for (std::size_t t = 0; t < rows;) {
            put(t, step(x[t]));
            ++t;
            if (!steady()) continue;
            double y = y_;
            if (!divide_) {
                for (; t + 2 <= rows && !std::isnan(x[t] + x[t + 1]); t += 2) {
                    double y0, y1;
                    pair(y, x[t], x[t + 1], y0, y1);
                    put(t, y0);
                    put(t + 1, y1);
                    y = y1;
                }
            }
            for (; t < rows && !std::isnan(x[t]); ++t) put(t, y = single(y, x[t]));
            y_ = y;
        }
    }

    // Two means of the same column in one pass, `put(t, a_mean, b_mean)`: they
    // start, pause and resume on the same rows, so their steps line up and
    // their dependency chains overlap. Only for two loops free of the divisor,
    // so that each gives exactly the values of its own run().
    template <class Sink>
    static void run_both(EwmLoop& a, EwmLoop& b, std::span<const double> x, Sink&& put) {
        const std::size_t rows = x.size();
        for (std::size_t t = 0; t < rows;) {
            put(t, a.step(x[t]), b.step(x[t]));
            ++t;
            if (!a.steady()) continue;  // b is in the same state
            double ya = a.y_, yb = b.y_;
            for (; t + 2 <= rows && !std::isnan(x[t] + x[t + 1]); t += 2) {
                double a0, a1, b0, b1;
                a.pair(ya, x[t], x[t + 1], a0, a1);
                b.pair(yb, x[t], x[t + 1], b0, b1);
                put(t, a0, b0);
                put(t + 1, a1, b1);
                ya = a1;
                yb = b1;
            }
            for (; t < rows && !std::isnan(x[t]); ++t) {
                ya = a.single(ya, x[t]);
                yb = b.single(yb, x[t]);
                put(t, ya, yb);
            }
            a.y_ = ya;
            b.y_ = yb;
        }
    }

private:
    double alpha_, keep_, keep2_, keep_alpha_, step_div_;
    // Should (1 - a) + a not round to 1 (it does in the default rounding),
    // each step divides by it and the paired path is not taken.
    bool divide_;
    bool started_ = false;
    double y_ = kNaN;
    double w_ = 1.0;  // weight of the mean: (1 - a)^(rows since the last present value)

    // Started, and the last row was present: the next present value takes
    // the plain step.
    bool steady() const { return started_ && w_ == 1.0; }

    // Any row: the start, missing values, gaps.
    double step(double v) {
        if (!started_) {
            if (std::isnan(v)) return kNaN;
            started_ = true;
            y_ = v;
            w_ = 1.0;
            return y_;
        }
        w_ *= keep_;
        if (std::isnan(v)) return y_;
        if (y_ != v) {
            if (w_ == keep_) {
                y_ = keep_ * y_ + alpha_ * v;
                if (divide_) y_ /= step_div_;
            } else {
                y_ = (w_ * y_ + alpha_ * v) / (w_ + alpha_);
            }
        }
        w_ = 1.0;
        return y_;
    }

    // The plain step from mean y for a present value right after another.
    double single(double y, double v) const {
        if (y == v) return y;
        y = keep_ * y + alpha_ * v;
        return divide_ ? y / step_div_ : y;
    }

    // Two plain steps at once from mean y (only without the divisor).
    void pair(double y, double v0, double v1, double& y0, double& y1) const {
        y0 = keep_ * y + alpha_ * v0;
        y1 = keep2_ * y + (keep_alpha_ * v0 + alpha_ * v1);
        if (v0 == y || v1 == y0) [[unlikely]] {
            y0 = v0 == y ? y : y0;
            y1 = v1 == y0 ? y0 : keep_ * y0 + alpha_ * v1;
        }
    }
};

}  // namespace

void check_window(std::int64_t window, std::int64_t min_count) {
    if (window < 1) throw ValueError("window must be a positive integer");
    if (min_count < 0) throw ValueError("min_periods must be >= 0");
    if (min_count > window) throw ValueError(fmt::format("min_periods {} must be <= window {}", min_count, window));
}

void rolling_sum(std::span<const double> x, std::int64_t window, std::int64_t min_count, std::span<double> out) {
    check_window(window, min_count);
    check_sizes(x.size(), out.size());
    rolling_windows<Stats::Sum>(x, static_cast<std::size_t>(window), min_count, out.data(), nullptr);
}

void rolling_mean(std::span<const double> x, std::int64_t window, std::int64_t min_count, std::span<double> out) {
    check_window(window, min_count);
    check_sizes(x.size(), out.size());
    rolling_windows<Stats::Mean>(x, static_cast<std::size_t>(window), min_count, out.data(), nullptr);
}

void rolling_std(std::span<const double> x, std::int64_t window, std::int64_t min_count, std::span<double> out) {
    check_window(window, min_count);
    check_sizes(x.size(), out.size());
    rolling_windows<Stats::Std>(x, static_cast<std::size_t>(window), min_count, nullptr, out.data());
}

void rolling_mean_var(std::span<const double> x, std::int64_t window, std::span<double> mean, std::span<double> var) {
    check_window(window, window);
    check_sizes(x.size(), mean.size());
    check_sizes(x.size(), var.size());
    rolling_windows<Stats::MeanVar>(x, static_cast<std::size_t>(window), window, mean.data(), var.data());
}

void ewm_mean(std::span<const double> x, double alpha, std::span<double> out) {
    check_alpha(alpha);
    check_sizes(x.size(), out.size());
    EwmLoop(alpha).run(x, [out](std::size_t t, double y) { out[t] = y; });
}

void ewm_mean2(std::span<const double> x, double alpha_a, double alpha_b, std::span<double> out_a,
               std::span<double> out_b) {
    check_alpha(alpha_a);
    check_alpha(alpha_b);
    check_sizes(x.size(), out_a.size());
    check_sizes(x.size(), out_b.size());
    EwmLoop a(alpha_a), b(alpha_b);
    if (a.divides() || b.divides()) {
        // Their one-pass path would differ from ewm_mean's; two passes do not.
        a.run(x, [out_a](std::size_t t, double y) { out_a[t] = y; });
        b.run(x, [out_b](std::size_t t, double y) { out_b[t] = y; });
        return;
    }
    EwmLoop::run_both(a, b, x, [out_a, out_b](std::size_t t, double ya, double yb) {
        out_a[t] = ya;
        out_b[t] = yb;
    });
}

void ewm_mean_diff(std::span<const double> x, double alpha_a, double alpha_b, std::span<double> out) {
    check_alpha(alpha_a);
    check_alpha(alpha_b);
    check_sizes(x.size(), out.size());
    EwmLoop a(alpha_a), b(alpha_b);
    if (a.divides() || b.divides()) {
        // As in ewm_mean2.
        a.run(x, [out](std::size_t t, double y) { out[t] = y; });
        b.run(x, [out](std::size_t t, double y) { out[t] -= y; });
        return;
    }
    EwmLoop::run_both(a, b, x, [out](std::size_t t, double ya, double yb) { out[t] = ya - yb; });
}

void ewm_mean_residual(std::span<const double> x, double alpha, std::span<double> mean, std::span<double> residual) {
    check_alpha(alpha);
    check_sizes(x.size(), mean.size());
    check_sizes(x.size(), residual.size());
    EwmLoop(alpha).run(x, [x, mean, residual](std::size_t t, double y) {
        mean[t] = y;
        residual[t] = x[t] - y;
    });
}

void diff(std::span<const double> x, std::span<double> out) {
    check_sizes(x.size(), out.size());
    if (x.empty()) return;
    out[0] = kNaN;
    for (std::size_t t = 1; t < x.size(); ++t) out[t] = x[t] - x[t - 1];
}
void shift(std::span<const double> x, std::int64_t periods, std::span<double> out) {
    check_sizes(x.size(), out.size());
    const auto n = static_cast<std::int64_t>(x.size());
    for (std::int64_t t = 0; t < n; ++t) {
        const std::int64_t src = t - periods;
        out[static_cast<std::size_t>(t)] = (src >= 0 && src < n) ? x[static_cast<std::size_t>(src)] : kNaN;
    }
}

void clip_lower(std::span<const double> x, double lo, std::span<double> out) {
    check_sizes(x.size(), out.size());
    for (std::size_t t = 0; t < x.size(); ++t) out[t] = x[t] < lo ? lo : x[t];
}

void clip_upper(std::span<const double> x, double hi, std::span<double> out) {
    check_sizes(x.size(), out.size());
    for (std::size_t t = 0; t < x.size(); ++t) out[t] = x[t] > hi ? hi : x[t];
}

void cumsum(std::span<const double> x, std::span<double> out) {
    check_sizes(x.size(), out.size());
    double total = 0.0;
    for (std::size_t t = 0; t < x.size(); ++t) {
        if (std::isnan(x[t])) {
            out[t] = kNaN;
        } else {
            total += x[t];
            out[t] = total;
        }
    }
}

#define VELMORA_RETURNING(name, ...)           \
    Float64Column out(x.size());              \
    name(x, __VA_ARGS__ __VA_OPT__(, ) out);  \
    return out

Float64Column rolling_sum(std::span<const double> x, std::int64_t window, std::int64_t min_count) {
    VELMORA_RETURNING(rolling_sum, window, min_count);
}
Float64Column rolling_mean(std::span<const double> x, std::int64_t window, std::int64_t min_count) {
    VELMORA_RETURNING(rolling_mean, window, min_count);
}
Float64Column rolling_std(std::span<const double> x, std::int64_t window, std::int64_t min_count) {
    VELMORA_RETURNING(rolling_std, window, min_count);
}
Float64Column ewm_mean(std::span<const double> x, double alpha) { VELMORA_RETURNING(ewm_mean, alpha); }
Float64Column ewm_mean_diff(std::span<const double> x, double alpha_a, double alpha_b) {
    VELMORA_RETURNING(ewm_mean_diff, alpha_a, alpha_b);
}
Float64Column diff(std::span<const double> x) { VELMORA_RETURNING(diff); }
Float64Column shift(std::span<const double> x, std::int64_t periods) { VELMORA_RETURNING(shift, periods); }
Float64Column clip_lower(std::span<const double> x, double lo) { VELMORA_RETURNING(clip_lower, lo); }
Float64Column clip_upper(std::span<const double> x, double hi) { VELMORA_RETURNING(clip_upper, hi); }
Float64Column cumsum(std::span<const double> x) { VELMORA_RETURNING(cumsum); }

#undef VELMORA_RETURNING

Float64Column ewm_mean_span(std::span<const double> x, double span) {
    if (!(span >= 1.0)) throw ValueError("span must satisfy: span >= 1");
    return ewm_mean(x, 2.0 / (span + 1.0));
}

Float64Column where(std::span<const double> x, std::span<const std::uint8_t> cond, double other) {
    check_sizes(x.size(), cond.size());
    Float64Column out(x.size());
    for (std::size_t t = 0; t < x.size(); ++t) out[t] = cond[t] ? x[t] : other;
    return out;
}

}  // namespace velmora::core::ops
