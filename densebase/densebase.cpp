/*
 * Trains on all loaded price rows, then predicts one or two of those same rows. Loading,
 * normalising and training work through shared global arrays, so their order is fixed. The
 * predictions need the network and the scaling values, so both are freed last.
 */
#include "densebase.h"

#include <cstdio>
#include <cstdlib>

#include "network.h"
#include "price_table.h"
#include "trainer.h"

namespace {

constexpr int BASE_COLS = 4;  // Open, High, Low, Volume

// Prediction for a stored row, normalised afresh from its raw values.
void print_row_prediction(int row) {
    double input[BASE_COLS];
    for (int k = 0; k < BASE_COLS; k++) {
        input[k] = (X_raw[row * BASE_COLS + k] - X_mean[k]) / X_std[k];
    }
    const double pred = predict(input);
    printf("Prediction for row %d's close = %.4f (actual=%.4f)\n", row, pred, y_raw[row]);
}

}  // namespace

int densebase_main() {
    load_price_matrix("3_month_testing_data.csv");
    if (NUM_SAMPLES < 2) {
        fprintf(stderr, "Not enough samples to train.\n");
        return 1;
    }
    normalize_data(BASE_COLS);

    set_layer_sizes(BASE_COLS);
    init_network();
    train_network(X_norm, y_norm);

    print_row_prediction(0);
    // Row 10 exists only from 11 samples on.
    if (NUM_SAMPLES > 10) print_row_prediction(10);

    free_network();
    free_normalized_data();
    return 0;
}
