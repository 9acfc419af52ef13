// densetech: predicts each day's close from its prices, volume and seven
// technical indicators, and reports how well the trained network does.
#pragma once

constexpr int TECH_COLS = 11;       // inputs per row, in featureNames order
constexpr int TABLE_ROWS = 20;      // rows shown in the prediction table
constexpr int TABLE_RULE = 47;      // hyphens in the table's rules
constexpr int IMPORTANCE_RULE = 55; // hyphens in the ranking's rules

extern const char *const featureNames[TECH_COLS];

// Runs the seven indicators over the NUM_SAMPLES loaded rows, in the order
// OBV, A/D, ADX, Aroon, MACD, RSI.
void compute_indicators();

// Fills the first NUM_SAMPLES rows of X_raw (TECH_COLS per row) from the
// price and indicator series, and y_raw with the closes.
void build_feature_matrix();

// The prediction pass: predArr[i] = predict(row i of X_norm), i < NUM_SAMPLES.
void predict_all(double *predArr);

// The table of the first TABLE_ROWS rows and the error metrics over all rows.
void print_prediction_table(const double *predArr);
void print_error_metrics(const double *predArr);

// Sorts featureOrder (TECH_COLS column numbers) by descending importance,
// equal importances keeping ascending column order.
void rank_features(const double *importanceArr, int *featureOrder);

// Sums |W[0][k][j]| over the first hidden layer for each input j, ranks the
// inputs and prints the ranking.
void print_feature_importance();

// The whole program: reads "3_month_testing_data.csv" from the current
// directory and prints the report. Returns the exit status.
int densetech_main();
