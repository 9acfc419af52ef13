// densetech's seven technical indicators, one value per row of the price
// history. Each function reads its input series and writes rows 0..n-1 of its
// output series; rows past n are left alone. Rows without enough history (the
// warm-up rows) get 0, and those zeros are fed to training like any value.
#pragma once

#include "price_table.h"

constexpr int INDICATOR_PERIOD = 14;  // RSI, ADX and Aroon period

// 2/13 and 1 - 2/13, 2/27 and 1 - 2/27, written out so every build uses the
// same bits.
constexpr double EMA12_NEW = 0.15384615384615385;
constexpr double EMA12_OLD = 0.8461538461538461;
constexpr double EMA26_NEW = 0.07407407407407407;
constexpr double EMA26_OLD = 0.9259259259259259;

constexpr double RANGE_EPSILON = 1e-9;  // added to every bar's range in A/D
constexpr double ZERO_BOUND = 1e-9;     // RSI, DI and DX averages below this count as 0

// The indicator series (MAX_SAMPLES doubles each), filled by the driver.
extern double obvArr[MAX_SAMPLES];
extern double adArr[MAX_SAMPLES];
extern double adxArr[MAX_SAMPLES];
extern double aroonUpArr[MAX_SAMPLES];
extern double aroonDownArr[MAX_SAMPLES];
extern double macdArr[MAX_SAMPLES];
extern double rsiArr[MAX_SAMPLES];

// On-Balance Volume: obv[0] = 0; each row adds its volume on a higher close,
// subtracts it on a lower one and keeps the total on an equal one.
void compute_obv(const double *close, const double *volume, double *obv, int n);

// Accumulation/Distribution: running total, from row 1, of the money-flow
// multiplier (with 1e-9 added to every range, unclamped) times the volume.
void compute_ad(const double *high, const double *low, const double *close, const double *volume, double *ad,
                int n);

// MACD line: 12-period EMA minus 26-period EMA, both started at close[0].
void compute_macd(const double *close, double *macd, int n);

// 14-period RSI with Wilder smoothing, 0 in rows 0..13.
void compute_rsi(const double *close, double *rsi, int n);

// ADX: plain 14-row mean of DX (DX counted as 0 before row 14), 0 in rows
// 0..13.
void compute_adx(const double *high, const double *low, const double *close, double *adx, int n);

// Aroon Up and Down over the 14 rows ending at the current one (ties go to
// the most recent row), 0 in rows 0..13.
void compute_aroon(const double *high, const double *low, double *aroonUp, double *aroonDown, int n);
