/*
 * Turns loaded prices into an 11-column feature matrix, trains a network on it and reports how
 * well it fits those same rows. The stages pass data through global arrays: the price series feed
 * the indicators, both fill X_raw and y_raw, and normalising gives the X_norm and y_norm used for
 * training. Predictions are then compared with the raw closes. The importance ranking reads the
 * first layer's weights, so it must come before the network is freed.
 */
#include "densetech.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "alloc.h"
#include "indicators.h"
#include "network.h"
#include "price_table.h"
#include "trainer.h"

// Entry j names column j of X_raw and input j of W[0]. featureSeries below has to keep the same
// order, or values would be printed under the wrong names.
const char *const featureNames[TECH_COLS] = {"Open", "High",    "Low",       "Volume", "OBV", "A/D",
                                             "ADX",  "AroonUp", "AroonDown", "MACD",   "RSI"};

namespace {

// Column sources of X_raw, in featureNames order.
const double *const featureSeries[TECH_COLS] = {openArr, highArr,    lowArr,       volumeArr, obvArr, adArr,
                                                adxArr,  aroonUpArr, aroonDownArr, macdArr,   rsiArr};

void print_rule(int width) {
    for (int i = 0; i < width; i++) putchar('-');
    putchar('\n');
}

}  // namespace

void compute_indicators() {
    const int n = NUM_SAMPLES;
    compute_obv(closeArr, volumeArr, obvArr, n);
    compute_ad(highArr, lowArr, closeArr, volumeArr, adArr, n);
    compute_adx(highArr, lowArr, closeArr, adxArr, n);
    compute_aroon(highArr, lowArr, aroonUpArr, aroonDownArr, n);
    compute_macd(closeArr, macdArr, n);
    compute_rsi(closeArr, rsiArr, n);
}

void build_feature_matrix() {
    // The target is the same row's close: no shift to a later day.
    for (int i = 0; i < NUM_SAMPLES; i++) {
        // The cast makes the offset a size_t product, so it cannot overflow an int for large row
        // numbers.
        double *row = X_raw + (size_t)i * TECH_COLS;
        for (int j = 0; j < TECH_COLS; j++) row[j] = featureSeries[j][i];
        y_raw[i] = closeArr[i];
    }
}

void predict_all(double *predArr) {
    for (int i = 0; i < NUM_SAMPLES; i++) predArr[i] = predict(X_norm + (size_t)i * TECH_COLS);
}

void print_prediction_table(const double *predArr) {
    const int shown = NUM_SAMPLES < TABLE_ROWS ? NUM_SAMPLES : TABLE_ROWS;
    printf("\n");
    print_rule(TABLE_RULE);
    printf(" Index |  Actual   | Predicted | Abs Error \n");
    print_rule(TABLE_RULE);
    for (int i = 0; i < shown; i++) {
        printf(" %5d | %9.4f | %9.4f | %9.4f\n", i, y_raw[i], predArr[i], fabs(predArr[i] - y_raw[i]));
    }
    print_rule(TABLE_RULE);
    if (NUM_SAMPLES > TABLE_ROWS) printf("  (... omitted %d rows ...)\n", NUM_SAMPLES - TABLE_ROWS);
}

void print_error_metrics(const double *predArr) {
    const int n = NUM_SAMPLES;
    double sumSq = 0.0;
    double sumAbs = 0.0;
    for (int i = 0; i < n; i++) {
        const double e = predArr[i] - y_raw[i];
        sumSq += e * e;
        sumAbs += fabs(e);
    }
    // n is not zero here: densetech_main returns early with fewer than two samples.
    const double mse = sumSq / n;
    const double rmse = sqrt(mse);
    const double mae = sumAbs / n;
    printf("\nError Metrics (all %d samples):\n", n);
    printf(" - MSE : %f\n", mse);
    printf(" - RMSE: %f\n", rmse);
    printf(" - MAE : %f\n", mae);
}

// Sorts column numbers and leaves the importances in place. Importances 2, 5, 5 start as order 0,
// 1, 2 and end as 1, 2, 0.
void rank_features(const double *importanceArr, int *featureOrder) {
    for (int j = 0; j < TECH_COLS; j++) featureOrder[j] = j;
    // Bubble sort that swaps only on strictly greater, so ties stay in column
    // order.
    for (int p = 0; p < TECH_COLS - 1; p++) {
        // Each pass moves the smallest remaining importance to the end, so the scan can stop p
        // places earlier.
        for (int j = 0; j < TECH_COLS - 1 - p; j++) {
            if (importanceArr[featureOrder[j + 1]] > importanceArr[featureOrder[j]]) {
                const int t = featureOrder[j];
                featureOrder[j] = featureOrder[j + 1];
                featureOrder[j + 1] = t;
            }
        }
    }
}

void print_feature_importance() {
    const int inputs = layer_sizes[0];
    // Must equal TECH_COLS, since rank_features writes that many entries; densetech_main sets the
    // layer sizes that way.
    double *importanceArr = alloc_1d(inputs);                                       // (inputs)
    int *featureOrder = static_cast<int *>(malloc(sizeof(int) * (size_t)inputs));  // (inputs)
    if (featureOrder == nullptr) alloc_failure();

    for (int j = 0; j < inputs; j++) {
        // Adds onto the array as allocated, so it relies on alloc_1d returning zeros. Absolute
        // values keep weights of opposite sign from cancelling.
        for (int k = 0; k < layer_sizes[1]; k++) importanceArr[j] += fabs(W[0][k][j]);
    }
    rank_features(importanceArr, featureOrder);

    printf("\nNaive Feature Importance (sum of abs W in first layer):\n");
    print_rule(IMPORTANCE_RULE);
    for (int r = 0; r < inputs; r++) {
        const int j = featureOrder[r];
        printf(" %10s: %.6f\n", featureNames[j], importanceArr[j]);
    }
    print_rule(IMPORTANCE_RULE);

    free(importanceArr);
    free(featureOrder);
}

int densetech_main() {
    load_csv_data("3_month_testing_data.csv");
    if (NUM_SAMPLES < 2) {
        fprintf(stderr, "Not enough data.\n");
        return 1;
    }
    compute_indicators();
    build_feature_matrix();
    normalize_data(TECH_COLS);

    set_layer_sizes(TECH_COLS);
    init_network();
    train_network(X_norm, y_norm);

    // Allocated only now because its length is the number of rows loaded.
    double *predArr = alloc_1d(NUM_SAMPLES);  // (NUM_SAMPLES) prediction per row, in price units
    predict_all(predArr);
    print_prediction_table(predArr);
    print_error_metrics(predArr);
    free(predArr);

    print_feature_importance();

    free_network();
    free_normalized_data();
    return 0;
}
