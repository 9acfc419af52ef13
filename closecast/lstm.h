// The forecaster's network: one LSTM layer of 8 cells over the 6 scaled
// features of a day, and a linear output per step predicting the next day's
// close in price units. Parameters, forward pass, full backpropagation
// through time, training loop and the validation report.
#pragma once

#include "daily_bars.h"

constexpr int LSTM_INPUTS = NUM_FEATURES;  // 6
constexpr int LSTM_HIDDEN = 8;
constexpr int LSTM_MAX_STEPS = MAX_DAYS;   // 600

// A gate block at offset B: Wx[j][i] at B + 6j + i, Wh[j][k] at B + 48 + 8j + k,
// b[j] at B + 112 + j.
constexpr int GATE_WX = 0;
constexpr int GATE_WH = LSTM_HIDDEN * LSTM_INPUTS;                  // 48
constexpr int GATE_B = GATE_WH + LSTM_HIDDEN * LSTM_HIDDEN;         // 112
constexpr int GATE_SIZE = GATE_B + LSTM_HIDDEN;                     // 120

// params / grads: input, forget, output, candidate gate blocks, then Wy, by.
constexpr int P_INPUT = 0;
constexpr int P_FORGET = P_INPUT + GATE_SIZE;       // 120
constexpr int P_OUTPUT = P_FORGET + GATE_SIZE;      // 240
constexpr int P_CANDIDATE = P_OUTPUT + GATE_SIZE;   // 360
constexpr int P_WY = P_CANDIDATE + GATE_SIZE;       // 480, Wy[j] for cell j
constexpr int P_BY = P_WY + LSTM_HIDDEN;            // 488
constexpr int NUM_PARAMS = P_BY + 1;                // 489
static_assert(P_BY == 488 && NUM_PARAMS == 489);

// cache: eight blocks of 600 steps. x: 6 floats a step; i f o g c h: 8 a
// step (cell j of step t at block + 8t + j); y: 1 a step.
constexpr int C_X = 0;
constexpr int C_I = C_X + LSTM_MAX_STEPS * LSTM_INPUTS;    // 3600
constexpr int C_F = C_I + LSTM_MAX_STEPS * LSTM_HIDDEN;    // 8400
constexpr int C_O = C_F + LSTM_MAX_STEPS * LSTM_HIDDEN;    // 13200
constexpr int C_G = C_O + LSTM_MAX_STEPS * LSTM_HIDDEN;    // 18000
constexpr int C_C = C_G + LSTM_MAX_STEPS * LSTM_HIDDEN;    // 22800
constexpr int C_H = C_C + LSTM_MAX_STEPS * LSTM_HIDDEN;    // 27600
constexpr int C_Y = C_H + LSTM_MAX_STEPS * LSTM_HIDDEN;    // 32400
constexpr int CACHE_SIZE = C_Y + LSTM_MAX_STEPS;           // 33000
static_assert(C_Y == 32400 && CACHE_SIZE == 33000);

constexpr int TRAIN_EPOCHS = 300;
constexpr int LOG_EVERY = 50;
constexpr int HOLDOUT_DAYS = 30;
constexpr float LEARNING_RATE = 0.01f;
constexpr float INIT_SCALE = 0.1f;  // parameters start uniform in [-0.1, 0.1)

extern float params[NUM_PARAMS];  // layout above
extern float grads[NUM_PARAMS];   // same layout; gradient of the window's loss
extern float cache[CACHE_SIZE];   // values of the latest lstm_forward call

// Draws all 489 parameters with rand(), in index order, one draw each.
void init_lstm_params(float *p);

// Runs the network from zero state over feature rows 0..T-1 (6 floats each)
// and writes steps 0..T-1 of every cache block; later steps keep their
// values. Does nothing for T <= 0.
void lstm_forward(const float *p, const float *feature_rows, int T);

// One forward pass over days 0..train_days-1 and the backward sweep over it:
// fills grads with the gradient of L = sum over t = 0..train_days-2 of
// 0.5 * (y_t - target_closes[t+1])^2 and returns L.
float lstm_loss_and_grads(const float *p, const float *feature_rows, const float *target_closes,
                          int train_days);

// Days 0..train_days-1 form the training window: n - 30 when that exceeds 1,
// otherwise all n days.
int compute_train_days(int n);

// 300 epochs of gradient descent on the training window, logging every 50th
// epoch. Returns true when a logged loss was NaN and training stopped there.
bool train_lstm(float *p, const float *feature_rows, const float *target_closes, int n);

// One forward pass over all n days, then the heading and one row per held-out
// prediction (k = train_days-1 .. n-2) on standard output.
void print_validation(const float *p, const float *feature_rows, const float *target_closes,
                      const DailyBar *bars, int n, int train_days);
