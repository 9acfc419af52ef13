// The seven indicators on short series whose values can be worked out by
// hand. Every output buffer is filled with NaN first, so a row the indicator
// forgets to write shows up, and two rows past the end check that nothing
// beyond row n-1 is touched.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "indicators.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr int SPARE = 2;  // poisoned rows behind the last one

using Series = std::vector<double>;

Series poisoned(int n) { return Series(n + SPARE, NaN); }

// Rows n..n+SPARE-1 still hold their NaN.
void expect_tail_untouched(const Series &out, int n) {
    for (int i = n; i < n + SPARE; i++) EXPECT_TRUE(std::isnan(out[i])) << "row " << i;
}

// Rows 0..rows-1 exactly 0 (a NaN left behind fails too).
void expect_zero_rows(const Series &out, int rows) {
    for (int i = 0; i < rows; i++) EXPECT_EQ(out[i], 0.0) << "row " << i;
}

// A bar history; highs, lows and closes are given per row.
struct Bars {
    Series high, low, close, volume;
    int n() const { return (int)close.size(); }
};

// Bars of range 1 around a mid price that moves by `step` each row.
Bars trending(int n, double start, double step) {
    Bars b;
    for (int i = 0; i < n; i++) {
        const double mid = start + step * i;
        b.high.push_back(mid + 0.5);
        b.low.push_back(mid - 0.5);
        b.close.push_back(mid);
        b.volume.push_back(1000.0 + i);
    }
    return b;
}

Bars constant(int n, double price) {
    Bars b;
    for (int i = 0; i < n; i++) {
        b.high.push_back(price);
        b.low.push_back(price);
        b.close.push_back(price);
        b.volume.push_back(500.0);
    }
    return b;
}

// Runs all seven indicators on `b` into poisoned buffers and checks that the
// inputs are unchanged.
struct AllIndicators {
    Series obv, ad, macd, rsi, adx, up, down;
    explicit AllIndicators(const Bars &b) {
        const int n = b.n();
        const Bars copy = b;
        obv = poisoned(n);
        ad = poisoned(n);
        macd = poisoned(n);
        rsi = poisoned(n);
        adx = poisoned(n);
        up = poisoned(n);
        down = poisoned(n);
        compute_obv(b.close.data(), b.volume.data(), obv.data(), n);
        compute_ad(b.high.data(), b.low.data(), b.close.data(), b.volume.data(), ad.data(), n);
        compute_adx(b.high.data(), b.low.data(), b.close.data(), adx.data(), n);
        compute_aroon(b.high.data(), b.low.data(), up.data(), down.data(), n);
        compute_macd(b.close.data(), macd.data(), n);
        compute_rsi(b.close.data(), rsi.data(), n);
        EXPECT_EQ(b.high, copy.high);
        EXPECT_EQ(b.low, copy.low);
        EXPECT_EQ(b.close, copy.close);
        EXPECT_EQ(b.volume, copy.volume);
        for (const Series *s : {&obv, &ad, &macd, &rsi, &adx, &up, &down}) expect_tail_untouched(*s, n);
    }
};

// ---------------------------------------------------------------- OBV, A/D

TEST(Obv, AddsOrSubtractsVolumeBySignOfCloseChange) {
    struct Case {
        const char *name;
        Series close, volume, obv;
    } cases[] = {
        {"N=2 up", {10, 11}, {5, 7}, {0, 7}},
        {"N=2 down", {10, 9}, {5, 7}, {0, -7}},
        {"N=2 equal", {10, 10}, {5, 7}, {0, 0}},
        // Row 0's volume never counts; an equal close keeps the total.
        {"mixed", {10, 12, 11, 11, 13}, {100, 20, 3, 400, 5000}, {0, 20, 17, 17, 5017}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int n = (int)c.close.size();
        Series obv = poisoned(n);
        compute_obv(c.close.data(), c.volume.data(), obv.data(), n);
        for (int i = 0; i < n; i++) EXPECT_EQ(obv[i], c.obv[i]) << "row " << i;
        expect_tail_untouched(obv, n);
    }
}

TEST(AccumulationDistribution, SumsMoneyFlowFromRowOne) {
    // Row 0: a full-range bar, never counted. Row 1: close 0.8 into a range
    // of 1: (0.8 - 0.2) / (1 + 1e-9) * 1200 = 720 / (1 + 1e-9). Row 2:
    // high = low = close, flow 0 exactly. Row 3: close at the low of a range
    // of 2: -2 / (2 + 1e-9) * 10. Row 4: high = low with the close 0.5 above
    // them: (0.5 + 0.5) / 1e-9 * 3 = 3e9.
    const Series high = {20, 11, 7, 12, 10};
    const Series low = {10, 10, 7, 10, 10};
    const Series close = {20, 10.8, 7, 10, 10.5};
    const Series volume = {99999, 1200, 5000, 10, 3};
    const int n = 5;
    Series ad = poisoned(n);
    compute_ad(high.data(), low.data(), close.data(), volume.data(), ad.data(), n);
    EXPECT_EQ(ad[0], 0.0);
    const double row1 = 720 / (1 + 1e-9);
    EXPECT_NEAR(ad[1], 719.99999928, 1e-8);
    EXPECT_EQ(ad[2], ad[1]);  // a bar without range or move adds exactly 0
    EXPECT_NEAR(ad[3], row1 - 10.0, 1e-8);
    EXPECT_NEAR(ad[4] - ad[3], 3e9, 1e-3);
    expect_tail_untouched(ad, n);
}

// ---------------------------------------------------------------- MACD

TEST(Macd, StartsAtZeroAndFollowsBothAverages) {
    // close 10 then 23: ema12 = 10 + 13 * 2/13 = 12, ema26 = 10 + 13 * 2/27,
    // macd = 2 - 26/27 = 28/27.
    const Series close = {10, 23};
    Series macd = poisoned(2);
    compute_macd(close.data(), macd.data(), 2);
    EXPECT_EQ(macd[0], 0.0);
    EXPECT_NEAR(macd[1], 28.0 / 27.0, 1e-13);
    EXPECT_NEAR(macd[1], (0.15384615384615385 - 0.07407407407407407) * 13, 1e-13);
    expect_tail_untouched(macd, 2);

    // Third row, close 23 again: ema12 = 12 * 11/13 + 23 * 2/13 = 178/13,
    // ema26 = (296/27) * 25/27 + 23 * 2/27 = 8642/729.
    const Series close3 = {10, 23, 23};
    Series macd3 = poisoned(3);
    compute_macd(close3.data(), macd3.data(), 3);
    EXPECT_NEAR(macd3[2], 178.0 / 13.0 - 8642.0 / 729.0, 1e-12);
}

TEST(Macd, BitExactOnRealisticCloses) {
    // Values from the Python reference (tests/oracle/densetech.py). The
    // algebraically equal update ema + k * (close - ema) is off in the last
    // bits at rows 4 and 5.
    const Series close = {147.45, 148.47, 148.28, 148.71, 146.59, 149.43, 148.91, 146.55, 148.44, 149.55};
    const Series want = {
        0x0.0p+0,                // 0
        0x1.4d4807b3ae800p-4,    // 0.08136752136752534
        0x1.084279f1a6800p-3,    // 0.12903304356296985
        0x1.97fb13736a800p-3,    // 0.19920935817691543
        0x1.532a13d0f9000p-4,    // 0.08280380001775711
        0x1.bcd99cc3ca400p-3,    // 0.21721193764213353
        0x1.1d3eff421c200p-2,    // 0.2785606273746737
        0x1.14de1a3965000p-3,    // 0.1351892517819806
        0x1.6070a67cd8c00p-3,    // 0.1720898634767707
        0x1.267d114772c00p-2,    // 0.2875864696367785
    };
    const int n = (int)close.size();
    Series macd = poisoned(n);
    compute_macd(close.data(), macd.data(), n);
    for (int i = 0; i < n; i++) EXPECT_EQ(macd[i], want[i]) << "row " << i;
    expect_tail_untouched(macd, n);
}

// ---------------------------------------------------------------- RSI

TEST(Rsi, ValuesFromRow14WithWilderSmoothing) {
    // Seven rises of 2 and seven falls of 1 over rows 1..14: avgGain 1,
    // avgLoss 0.5, RS 2, RSI 100 - 100/3. Row 15 rises by 3: avgGain 16/14,
    // avgLoss 6.5/14, RS 32/13, RSI 100 - 100 * 13/45.
    Series close = {100};
    for (int i = 1; i <= 14; i++) close.push_back(close.back() + (i % 2 == 1 ? 2.0 : -1.0));
    Series close15(close.begin(), close.begin() + 15);
    close.push_back(close.back() + 3);

    Series rsi15 = poisoned(15);
    compute_rsi(close15.data(), rsi15.data(), 15);
    expect_zero_rows(rsi15, 14);
    EXPECT_NEAR(rsi15[14], 100 - 100.0 / 3, 1e-12);
    expect_tail_untouched(rsi15, 15);

    Series rsi16 = poisoned(16);
    compute_rsi(close.data(), rsi16.data(), 16);
    expect_zero_rows(rsi16, 14);
    EXPECT_NEAR(rsi16[14], 100 - 100.0 / 3, 1e-12);
    EXPECT_NEAR(rsi16[15], 100 - 100.0 * 13 / 45, 1e-12);
}

TEST(Rsi, NoLossesGive100OnlyWhenTheClosesRose) {
    struct Case {
        const char *name;
        Series close;
        double from14;  // value of every row from 14 on
    } cases[] = {
        {"rising", trending(20, 50, 1).close, 100.0},
        {"constant", constant(20, 50).close, 0.0},
        {"falling", trending(20, 50, -1).close, 0.0},  // gain 0: 100 - 100/1
        // Average gain about 1e-10, below the 1e-9 bound: counted as flat.
        {"rising by 1e-10", trending(20, 1.0, 1e-10).close, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int n = (int)c.close.size();
        Series rsi = poisoned(n);
        compute_rsi(c.close.data(), rsi.data(), n);
        expect_zero_rows(rsi, 14);
        for (int i = 14; i < n; i++) EXPECT_EQ(rsi[i], c.from14) << "row " << i;
        expect_tail_untouched(rsi, n);
    }
}

TEST(Rsi, OneFallAfterOnlyRisesLeavesThe100) {
    // Rises of 1 up to row 15, then a fall of 1 at row 16. Rows 14 and 15:
    // avgGain 1, avgLoss 0, so 100. Row 16: avgGain 13/14, avgLoss 1/14,
    // RS 13.
    Series close = trending(16, 10, 1).close;
    close.push_back(close.back() - 1);
    const int n = (int)close.size();
    Series rsi = poisoned(n);
    compute_rsi(close.data(), rsi.data(), n);
    EXPECT_EQ(rsi[14], 100.0);
    EXPECT_EQ(rsi[15], 100.0);
    EXPECT_NEAR(rsi[16], 100 - 100.0 / (1 + 13), 1e-12);
}

// ---------------------------------------------------------------- ADX

TEST(Adx, SteadyUptrendRunsInToOneHundredOverRows14To26) {
    // +DM 1, -DM 0, TR 1.5 on every row: +DI 66.7, -DI 0, DX exactly 100
    // from row 14, so adx[i] = (i - 13) * 100 / 14 up to row 26 (the bound
    // itself) and 100 from row 27.
    const Bars b = trending(40, 10, 1);
    Series adx = poisoned(b.n());
    compute_adx(b.high.data(), b.low.data(), b.close.data(), adx.data(), b.n());
    expect_zero_rows(adx, 14);
    EXPECT_EQ(adx[14], 100.0 / 14);
    for (int i = 14; i <= 26; i++) EXPECT_EQ(adx[i], (i - 13) * 100.0 / 14) << "row " << i;
    for (int i = 27; i < b.n(); i++) EXPECT_EQ(adx[i], 100.0) << "row " << i;
    expect_tail_untouched(adx, b.n());
}

TEST(Adx, MixedMovesOnRows14And15) {
    // Mid price alternately up 2 and down 1 with a range of 1: up rows have
    // +DM 2, TR 2.5; down rows -DM 1, TR 1.5. Over rows 1..14: +DM 14, -DM 7,
    // TR 28, so +DI 50, -DI 25, DX 25/75*100 and adx[14] = DX / 14.
    // Row 15 (up): running sums 14 - 1 + 2 = 15, 7 - 0.5 = 6.5 and
    // 28 - 2 + 2.5 = 28.5, so DX = 8.5/21.5*100.
    Bars b;
    double mid = 100;
    for (int i = 0; i < 16; i++) {
        if (i > 0) mid += (i % 2 == 1) ? 2.0 : -1.0;
        b.high.push_back(mid + 0.5);
        b.low.push_back(mid - 0.5);
        b.close.push_back(mid);
    }
    for (int n : {15, 16}) {
        SCOPED_TRACE(n);
        Series adx = poisoned(n);
        compute_adx(b.high.data(), b.low.data(), b.close.data(), adx.data(), n);
        expect_zero_rows(adx, 14);
        EXPECT_NEAR(adx[14], (100.0 / 3) / 14, 1e-12);
        EXPECT_LE(adx[14], 100.0 / 14);
        if (n == 16) {
            EXPECT_NEAR(adx[15], (100.0 / 3 + 8.5 / 21.5 * 100) / 14, 1e-12);
        }
        expect_tail_untouched(adx, n);
    }
}

TEST(Adx, NoDirectionGivesZeroEverywhere) {
    struct Case {
        const char *name;
        Bars b;
    } cases[] = {
        {"N=2", trending(2, 10, 1)},
        {"N=14", trending(14, 10, 1)},
        {"constant prices, no range", constant(30, 42)},
        // Bars without range rising by 1e-12: the smoothed TR (1.4e-11 at
        // row 14) is below 1e-9, so no direction, where plain division would
        // give DX 100.
        {"moves far below 1e-9", [] {
             Bars b;
             for (int i = 0; i < 30; i++) {
                 const double p = 1.0 + 1e-12 * i;
                 b.high.push_back(p);
                 b.low.push_back(p);
                 b.close.push_back(p);
             }
             return b;
         }()},
        // Highs up 1 and lows down 1 each row: equal moves, +DM = -DM = 0.
        {"widening bars", [] {
             Bars b;
             for (int i = 0; i < 30; i++) {
                 b.high.push_back(100 + i);
                 b.low.push_back(100 - i);
                 b.close.push_back(100);
             }
             return b;
         }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int n = c.b.n();
        Series adx = poisoned(n);
        compute_adx(c.b.high.data(), c.b.low.data(), c.b.close.data(), adx.data(), n);
        expect_zero_rows(adx, n);
        expect_tail_untouched(adx, n);
    }
}

TEST(Adx, StaysWithinItsRunInBoundOnAnIrregularHistory) {
    // A zig-zag with uneven steps; adx[i] <= (i - 13) * 100 / 14 for rows
    // 14..26 and <= 100 afterwards, and not 0 (so the bound is not met
    // trivially).
    Bars b;
    for (int i = 0; i < 60; i++) {
        const double mid = 100 + 5 * std::sin(i * 0.7) + 0.3 * i;
        b.high.push_back(mid + 1 + 0.5 * std::cos(i * 1.3));
        b.low.push_back(mid - 1 - 0.4 * std::sin(i * 2.1));
        b.close.push_back(mid + 0.6 * std::sin(i * 0.9));
    }
    Series adx = poisoned(b.n());
    compute_adx(b.high.data(), b.low.data(), b.close.data(), adx.data(), b.n());
    expect_zero_rows(adx, 14);
    double largest = 0;
    for (int i = 14; i < b.n(); i++) {
        const double bound = i <= 26 ? (i - 13) * 100.0 / 14 : 100.0;
        EXPECT_LE(adx[i], bound * (1 + 1e-15)) << "row " << i;
        EXPECT_GE(adx[i], 0.0) << "row " << i;
        largest = std::fmax(largest, adx[i]);
    }
    EXPECT_GT(largest, 1.0);
}

// ---------------------------------------------------------------- Aroon

constexpr double AROON_OLDEST = 7.142857142857142;  // (1/14) * 100, not 100/14

TEST(Aroon, TrendsAndFlatHistories) {
    struct Case {
        const char *name;
        Bars b;
        double up, down;  // every row from 14 on
    } cases[] = {
        {"rising", trending(30, 10, 1), 100.0, AROON_OLDEST},
        {"falling", trending(30, 100, -1), AROON_OLDEST, 100.0},
        {"constant: every row ties, the current one wins", constant(30, 5), 100.0, 100.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int n = c.b.n();
        Series up = poisoned(n), down = poisoned(n);
        compute_aroon(c.b.high.data(), c.b.low.data(), up.data(), down.data(), n);
        expect_zero_rows(up, 14);
        expect_zero_rows(down, 14);
        for (int i = 14; i < n; i++) {
            EXPECT_EQ(up[i], c.up) << "row " << i;
            EXPECT_EQ(down[i], c.down) << "row " << i;
        }
        expect_tail_untouched(up, n);
        expect_tail_untouched(down, n);
    }
}

TEST(Aroon, ExtremeRowsOfTheWindow) {
    // Flat highs of 10 and lows of 5 over rows 0..14, with one row changed
    // per case; only row 14 has values (N = 15).
    struct Case {
        const char *name;
        int row;
        double high, low;  // the changed row's values
        double up, down;
    } cases[] = {
        // Highest high 5 rows back: (14 - 5) / 14 * 100.
        {"high 5 rows back", 9, 12, 5, 9.0 / 14 * 100, 100.0},
        {"low 5 rows back", 9, 10, 1, 100.0, 9.0 / 14 * 100},
        // Row 1 is the oldest row of the window 1..14.
        {"high on the oldest row", 1, 12, 5, AROON_OLDEST, 100.0},
        // Row 0 is outside the window: it changes nothing.
        {"high 14 rows back", 0, 50, 0, 100.0, 100.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Series high(15, 10.0), low(15, 5.0);
        high[c.row] = c.high;
        low[c.row] = c.low;
        Series up = poisoned(15), down = poisoned(15);
        compute_aroon(high.data(), low.data(), up.data(), down.data(), 15);
        expect_zero_rows(up, 14);
        expect_zero_rows(down, 14);
        EXPECT_EQ(up[14], c.up);
        EXPECT_EQ(down[14], c.down);
        expect_tail_untouched(up, 15);
    }
}

TEST(Aroon, TieWithTheCurrentRowGoesToTheCurrentRow) {
    // The window's highest high (12) on row 10 and again on row 20, the
    // current row: 100, not (14 - 10) / 14 * 100. One row later the tie is
    // on rows 10 and 20 with the current row 21 lower: row 20 wins, 1 back.
    Series high(22, 10.0), low(22, 5.0);
    high[10] = 12;
    high[20] = 12;
    low[12] = 3;
    low[21] = 3;
    Series up = poisoned(22), down = poisoned(22);
    compute_aroon(high.data(), low.data(), up.data(), down.data(), 22);
    EXPECT_EQ(up[20], 100.0);
    EXPECT_EQ(up[21], 13.0 / 14 * 100);
    EXPECT_EQ(up[19], 5.0 / 14 * 100);  // before the tie: row 10, 9 back
    EXPECT_EQ(down[21], 100.0);
    EXPECT_EQ(down[20], 6.0 / 14 * 100);  // row 12, 8 back
}

// ---------------------------------------------------------------- all seven

TEST(Indicators, ShortHistoriesHaveOnlyWarmUpValues) {
    // N = 2: obv/ad/macd follow row 1, the 14-period ones are 0. N = 14: the
    // last warm-up row is still 0. N = 15: row 14 is the only row with
    // values.
    for (int n : {2, 14, 15}) {
        SCOPED_TRACE(n);
        const Bars b = trending(n, 10, 1);
        AllIndicators r(b);
        EXPECT_EQ(r.obv[0], 0.0);
        EXPECT_EQ(r.obv[1], b.volume[1]);
        EXPECT_EQ(r.ad[0], 0.0);
        EXPECT_EQ(r.macd[0], 0.0);
        EXPECT_GT(r.macd[1], 0.0);
        const int warm = n < 14 ? n : 14;
        for (const Series *s : {&r.rsi, &r.adx, &r.up, &r.down}) expect_zero_rows(*s, warm);
        if (n == 15) {
            EXPECT_EQ(r.rsi[14], 100.0);
            EXPECT_EQ(r.adx[14], 100.0 / 14);
            EXPECT_EQ(r.up[14], 100.0);
            EXPECT_EQ(r.down[14], AROON_OLDEST);
        }
    }
}

TEST(Indicators, ConstantClosesGiveZeroMomentum) {
    const Bars b = constant(40, 123.45);
    AllIndicators r(b);
    for (int i = 0; i < b.n(); i++) {
        EXPECT_EQ(r.obv[i], 0.0) << "row " << i;
        EXPECT_EQ(r.ad[i], 0.0) << "row " << i;
        EXPECT_NEAR(r.macd[i], 0.0, 1e-12) << "row " << i;
        EXPECT_EQ(r.rsi[i], 0.0) << "row " << i;
        EXPECT_EQ(r.adx[i], 0.0) << "row " << i;
    }
}

}  // namespace
