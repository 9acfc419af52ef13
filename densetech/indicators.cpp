#include "indicators.h"

#include <cmath>
#include <cstdlib>

#include "alloc.h"

double obvArr[MAX_SAMPLES];
double adArr[MAX_SAMPLES];
double adxArr[MAX_SAMPLES];
double aroonUpArr[MAX_SAMPLES];
double aroonDownArr[MAX_SAMPLES];
double macdArr[MAX_SAMPLES];
double rsiArr[MAX_SAMPLES];

namespace {

constexpr double RSI_SCALE = 100.0;
constexpr double DI_SCALE = 100.0;     // +DI, -DI, DX
constexpr double AROON_SCALE = 100.0;

// Sets out[0..count-1] to 0 (the warm-up rows that exist when n < period).
void zero_rows(double *out, int count) {
    for (int i = 0; i < count; i++) out[i] = 0.0;
}

int warmup_rows(int n) { return n < INDICATOR_PERIOD ? n : INDICATOR_PERIOD; }

// RSI from the two smoothed averages. With no losses at all the closes have
// only risen (100) or stayed flat (0), rather than dividing by zero.
double rsi_value(double avgGain, double avgLoss) {
    if (avgLoss < ZERO_BOUND) return avgGain >= ZERO_BOUND ? RSI_SCALE : 0.0;
    return RSI_SCALE - RSI_SCALE / (1 + avgGain / avgLoss);
}

// Wilder running sum of raw[1..n-1] into smooth: a plain sum of rows 1..14 at
// row 14, then S[i] = (S[i-1] - S[i-1] / 14) + raw[i]. Needs n > 14.
void wilder_sum(const double *raw, double *smooth, int n) {
    double sum = 0.0;
    for (int i = 1; i <= INDICATOR_PERIOD; i++) sum += raw[i];
    smooth[INDICATOR_PERIOD] = sum;
    for (int i = INDICATOR_PERIOD + 1; i < n; i++) {
        smooth[i] = (smooth[i - 1] - smooth[i - 1] / INDICATOR_PERIOD) + raw[i];
    }
}

}  // namespace

void compute_obv(const double *close, const double *volume, double *obv, int n) {
    obv[0] = 0.0;
    for (int i = 1; i < n; i++) {
        if (close[i] > close[i - 1]) obv[i] = obv[i - 1] + volume[i];
        else if (close[i] < close[i - 1]) obv[i] = obv[i - 1] - volume[i];
        else obv[i] = obv[i - 1];
    }
}

void compute_ad(const double *high, const double *low, const double *close, const double *volume, double *ad,
                int n) {
    // Row 0's own flow is never counted.
    ad[0] = 0.0;
    double total = 0.0;
    for (int i = 1; i < n; i++) {
        const double flow =
            ((close[i] - low[i]) - (high[i] - close[i])) / ((high[i] - low[i]) + RANGE_EPSILON) * volume[i];
        total += flow;
        ad[i] = total;
    }
}

void compute_macd(const double *close, double *macd, int n) {
    double *ema12Arr = alloc_1d(n);  // (n) 12-period EMA of close
    double *ema26Arr = alloc_1d(n);  // (n) 26-period EMA of close
    ema12Arr[0] = close[0];
    ema26Arr[0] = close[0];
    // The two updates are written with their operands in different orders;
    // keep them so, the rounding depends on it.
    for (int i = 1; i < n; i++) {
        ema12Arr[i] = ema12Arr[i - 1] * EMA12_OLD + EMA12_NEW * close[i];
        ema26Arr[i] = ema26Arr[i - 1] * EMA26_OLD + close[i] * EMA26_NEW;
    }
    for (int i = 0; i < n; i++) macd[i] = ema12Arr[i] - ema26Arr[i];
    free(ema12Arr);
    free(ema26Arr);
}

void compute_rsi(const double *close, double *rsi, int n) {
    double *gainArr = alloc_1d(n);  // (n) rise of close[i] over close[i-1], else 0; row 0 is 0
    double *lossArr = alloc_1d(n);  // (n) fall of close[i] below close[i-1], else 0; row 0 is 0
    for (int i = 1; i < n; i++) {
        const double change = close[i] - close[i - 1];
        gainArr[i] = change > 0 ? change : 0.0;
        lossArr[i] = change < 0 ? -change : 0.0;
    }
    zero_rows(rsi, warmup_rows(n));
    if (n > INDICATOR_PERIOD) {
        double gainSum = 0.0;
        double lossSum = 0.0;
        for (int i = 1; i <= INDICATOR_PERIOD; i++) {
            gainSum += gainArr[i];
            lossSum += lossArr[i];
        }
        double avgGain = gainSum / INDICATOR_PERIOD;
        double avgLoss = lossSum / INDICATOR_PERIOD;
        rsi[INDICATOR_PERIOD] = rsi_value(avgGain, avgLoss);
        for (int i = INDICATOR_PERIOD + 1; i < n; i++) {
            avgGain = (avgGain * (INDICATOR_PERIOD - 1) + gainArr[i]) / INDICATOR_PERIOD;
            avgLoss = (avgLoss * (INDICATOR_PERIOD - 1) + lossArr[i]) / INDICATOR_PERIOD;
            rsi[i] = rsi_value(avgGain, avgLoss);
        }
    }
    free(gainArr);
    free(lossArr);
}

void compute_adx(const double *high, const double *low, const double *close, double *adx, int n) {
    // Each (n), zero-filled, row 0 stays 0; the smoothed and DI/DX series
    // also stay 0 in rows 0..13.
    double *plusDMArr = alloc_1d(n);         // +DM
    double *minusDMArr = alloc_1d(n);        // -DM
    double *trArr = alloc_1d(n);             // true range
    double *smoothPlusDMArr = alloc_1d(n);   // Wilder running sum of +DM
    double *smoothMinusDMArr = alloc_1d(n);  // Wilder running sum of -DM
    double *smoothTRArr = alloc_1d(n);       // Wilder running sum of TR
    double *plusDIArr = alloc_1d(n);         // +DI
    double *minusDIArr = alloc_1d(n);        // -DI
    double *dxArr = alloc_1d(n);             // DX

    for (int i = 1; i < n; i++) {
        const double up = high[i] - high[i - 1];
        const double down = low[i - 1] - low[i];
        // Equal moves give 0 to both.
        plusDMArr[i] = (up > down && up > 0) ? up : 0.0;
        minusDMArr[i] = (down > up && down > 0) ? down : 0.0;
        trArr[i] = fmax(fmax(fabs(high[i] - close[i - 1]), fabs(low[i] - close[i - 1])), high[i] - low[i]);
    }

    zero_rows(adx, warmup_rows(n));
    if (n > INDICATOR_PERIOD) {
        wilder_sum(plusDMArr, smoothPlusDMArr, n);
        wilder_sum(minusDMArr, smoothMinusDMArr, n);
        wilder_sum(trArr, smoothTRArr, n);
        for (int i = INDICATOR_PERIOD; i < n; i++) {
            // A history without range has no direction: 0 rather than 0/0.
            if (smoothTRArr[i] < ZERO_BOUND) {
                plusDIArr[i] = 0.0;
                minusDIArr[i] = 0.0;
            } else {
                plusDIArr[i] = smoothPlusDMArr[i] / smoothTRArr[i] * DI_SCALE;
                minusDIArr[i] = smoothMinusDMArr[i] / smoothTRArr[i] * DI_SCALE;
            }
            const double s = plusDIArr[i] + minusDIArr[i];
            dxArr[i] = s < ZERO_BOUND ? 0.0 : fabs(plusDIArr[i] - minusDIArr[i]) / s * DI_SCALE;
        }
        // A plain 14-row mean that reaches back over the zero DX of rows
        // 1..13, so ADX runs in from 0 until row 27.
        for (int i = INDICATOR_PERIOD; i < n; i++) {
            double sum = 0.0;
            for (int k = i - (INDICATOR_PERIOD - 1); k <= i; k++) sum += dxArr[k];
            adx[i] = sum / INDICATOR_PERIOD;
        }
    }

    free(plusDMArr);
    free(minusDMArr);
    free(trArr);
    free(smoothPlusDMArr);
    free(smoothMinusDMArr);
    free(smoothTRArr);
    free(plusDIArr);
    free(minusDIArr);
    free(dxArr);
}

void compute_aroon(const double *high, const double *low, double *aroonUp, double *aroonDown, int n) {
    for (int i = 0; i < n; i++) {
        aroonUp[i] = 0.0;
        aroonDown[i] = 0.0;
    }
    // The window is the 14 rows i-13..i. Scanning back from the current row
    // and moving only on a strictly better value gives ties to the most
    // recent row.
    for (int i = INDICATOR_PERIOD; i < n; i++) {
        int hiRow = i;
        int loRow = i;
        for (int k = i - 1; k > i - INDICATOR_PERIOD; k--) {
            if (high[k] > high[hiRow]) hiRow = k;
            if (low[k] < low[loRow]) loRow = k;
        }
        // Integer numerator 1..14, then divide, then scale.
        aroonUp[i] = (double)(INDICATOR_PERIOD - (i - hiRow)) / INDICATOR_PERIOD * AROON_SCALE;
        aroonDown[i] = (double)(INDICATOR_PERIOD - (i - loRow)) / INDICATOR_PERIOD * AROON_SCALE;
    }
}
