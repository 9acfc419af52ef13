// synthcell's series generator and driver: a 50-step price-like series with
// 8 features a step, on which the LSTM of cell.h is trained for 200 epochs.
#pragma once

constexpr int SEQ_LEN = 50;  // steps in the series, the forward cache's capacity
constexpr int EPOCHS = 200;
constexpr int LOG_EVERY = 20;
constexpr float INIT_SCALE = 0.1f;  // parameters start in [-0.1, +0.1]
constexpr float WAVE_CONSTANT = 6.28318f;  // the literal, not 2 pi to float precision
constexpr float WAVE_PERIOD = 30.0f;
constexpr int PRICE_FEATURE = 7;  // features 0..6 are wave plus noise

// Writes n steps into inputs (n x 8 floats) and the price after each step
// into targets (n floats). Draws 1 + 8n values of rand(): the starting
// price, then per step seven feature draws and one move draw.
void generate_synthetic_data(float *inputs, float *targets, int n);

// The whole program: seeds rand() from the clock, trains and prints the loss
// log and the final predictions on standard output. Returns 0.
int synthcell_main();
