#include "lstm.h"

#include <math.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

float params[NUM_PARAMS];
float grads[NUM_PARAMS];
float cache[CACHE_SIZE];

namespace {

constexpr int GATE_OFFSET[4] = {P_INPUT, P_FORGET, P_OUTPUT, P_CANDIDATE};
constexpr float RAND_SCALE = 0x1p-31f;  // rand() / 2^31 lies in [0, 1]

float sigmoidf(float z) { return 1.0f / (1.0f + expf(-z)); }

// Pre-activation of cell j in the gate block at B: the bias, then the six
// input terms in input order, then the eight recurrent terms in cell order.
float gate_preactivation(const float *p, int B, int j, const float *x, const float *h_prev) {
    float z = p[B + GATE_B + j];
    for (int i = 0; i < LSTM_INPUTS; i++) z = z + p[B + GATE_WX + LSTM_INPUTS * j + i] * x[i];
    for (int k = 0; k < LSTM_HIDDEN; k++) z = z + p[B + GATE_WH + LSTM_HIDDEN * j + k] * h_prev[k];
    return z;
}

}  // namespace

void init_lstm_params(float *p) {
    for (int k = 0; k < NUM_PARAMS; k++) {
        const float r = (float)rand();
        p[k] = (r * RAND_SCALE * 2.0f - 1.0f) * INIT_SCALE;
    }
}

void lstm_forward(const float *p, const float *feature_rows, int T) {
    float h_prev[LSTM_HIDDEN] = {};  // every call starts from zero state
    float c_prev[LSTM_HIDDEN] = {};
    for (int t = 0; t < T; t++) {
        float *x = cache + C_X + LSTM_INPUTS * t;
        float *i_t = cache + C_I + LSTM_HIDDEN * t;
        float *f_t = cache + C_F + LSTM_HIDDEN * t;
        float *o_t = cache + C_O + LSTM_HIDDEN * t;
        float *g_t = cache + C_G + LSTM_HIDDEN * t;
        float *c_t = cache + C_C + LSTM_HIDDEN * t;
        float *h_t = cache + C_H + LSTM_HIDDEN * t;
        memcpy(x, feature_rows + NUM_FEATURES * t, sizeof(float) * LSTM_INPUTS);

        for (int j = 0; j < LSTM_HIDDEN; j++) {
            i_t[j] = sigmoidf(gate_preactivation(p, P_INPUT, j, x, h_prev));
            f_t[j] = sigmoidf(gate_preactivation(p, P_FORGET, j, x, h_prev));
            o_t[j] = sigmoidf(gate_preactivation(p, P_OUTPUT, j, x, h_prev));
            g_t[j] = tanhf(gate_preactivation(p, P_CANDIDATE, j, x, h_prev));
            c_t[j] = i_t[j] * g_t[j] + f_t[j] * c_prev[j];
            h_t[j] = o_t[j] * tanhf(c_t[j]);
        }
        float y = p[P_BY];
        for (int j = 0; j < LSTM_HIDDEN; j++) y = y + p[P_WY + j] * h_t[j];
        cache[C_Y + t] = y;

        memcpy(h_prev, h_t, sizeof h_prev);
        memcpy(c_prev, c_t, sizeof c_prev);
    }
}

float lstm_loss_and_grads(const float *p, const float *feature_rows, const float *target_closes,
                          int train_days) {
    memset(grads, 0, sizeof grads);
    float loss = 0.0f;
    lstm_forward(p, feature_rows, train_days);

    float dh_next[LSTM_HIDDEN] = {};  // dL/dh_t handed from step t+1
    float dc_next[LSTM_HIDDEN] = {};  // dL/dc_t handed from step t+1
    const float zero_state[LSTM_HIDDEN] = {};
    // The window's last step has no next-day target, so the sweep starts one
    // step earlier with dh_next = dc_next = 0.
    for (int t = train_days - 2; t >= 0; t--) {
        const float *x_t = cache + C_X + LSTM_INPUTS * t;
        const float *i_t = cache + C_I + LSTM_HIDDEN * t;
        const float *f_t = cache + C_F + LSTM_HIDDEN * t;
        const float *o_t = cache + C_O + LSTM_HIDDEN * t;
        const float *g_t = cache + C_G + LSTM_HIDDEN * t;
        const float *c_t = cache + C_C + LSTM_HIDDEN * t;
        const float *h_t = cache + C_H + LSTM_HIDDEN * t;
        const float *c_prev = t > 0 ? cache + C_C + LSTM_HIDDEN * (t - 1) : zero_state;
        const float *h_prev = t > 0 ? cache + C_H + LSTM_HIDDEN * (t - 1) : zero_state;

        // forward: y_t = by + sum_j Wy[j] * h_t[j]; loss term 0.5 * e^2.
        const float e = cache[C_Y + t] - target_closes[t + 1];
        loss += 0.5f * e * e;
        grads[P_BY] += e;
        for (int j = 0; j < LSTM_HIDDEN; j++) grads[P_WY + j] += e * h_t[j];

        float dh[LSTM_HIDDEN];
        float tc[LSTM_HIDDEN];
        float dc[LSTM_HIDDEN];
        float delta[4][LSTM_HIDDEN];  // input, forget, output, candidate
        for (int j = 0; j < LSTM_HIDDEN; j++) {
            // h_t feeds y_t and, through dh_next, the steps after t.
            dh[j] = p[P_WY + j] * e + dh_next[j];
            // forward: h_t = o_t * tanh(c_t); so dc gets tanh' * o_t * dh.
            tc[j] = tanhf(c_t[j]);
            dc[j] = (1.0f - tc[j] * tc[j]) * o_t[j] * dh[j] + dc_next[j];
            // forward: o_t = sigmoid(z_o); do_t = tanh(c_t) * dh.
            delta[2][j] = (1.0f - o_t[j]) * o_t[j] * (tc[j] * dh[j]);
            // forward: c_t = i_t * g_t + f_t * c_prev; di_t = g_t * dc.
            delta[0][j] = (1.0f - i_t[j]) * i_t[j] * (g_t[j] * dc[j]);
            // df_t = c_prev * dc, with c_prev = 0 before the first step.
            delta[1][j] = (1.0f - f_t[j]) * f_t[j] * (c_prev[j] * dc[j]);
            // forward: g_t = tanh(z_g); dg_t = i_t * dc.
            delta[3][j] = (1.0f - g_t[j] * g_t[j]) * (i_t[j] * dc[j]);
        }

        // forward: z = b + Wx . x_t + Wh . h_prev; the recurrent terms exist
        // only from the second step on (h_prev is the zero state at t = 0).
        float dh_prev[LSTM_HIDDEN] = {};
        for (int G = 0; G < 4; G++) {
            const int B = GATE_OFFSET[G];
            for (int j = 0; j < LSTM_HIDDEN; j++) {
                const float d = delta[G][j];
                for (int i = 0; i < LSTM_INPUTS; i++) {
                    grads[B + GATE_WX + LSTM_INPUTS * j + i] += d * x_t[i];
                }
                if (t > 0) {
                    for (int k = 0; k < LSTM_HIDDEN; k++) {
                        const int w = B + GATE_WH + LSTM_HIDDEN * j + k;
                        grads[w] += d * h_prev[k];
                        dh_prev[k] += p[w] * d;
                    }
                }
                grads[B + GATE_B + j] += d;
            }
        }

        // forward: c_t = ... + f_t * c_prev; so dc_prev = dc * f_t.
        for (int j = 0; j < LSTM_HIDDEN; j++) {
            dh_next[j] = dh_prev[j];
            dc_next[j] = dc[j] * f_t[j];
        }
    }
    return loss;
}

int compute_train_days(int n) { return n - HOLDOUT_DAYS > 1 ? n - HOLDOUT_DAYS : n; }

bool train_lstm(float *p, const float *feature_rows, const float *target_closes, int n) {
    const int train_days = compute_train_days(n);
    for (int epoch = 1; epoch <= TRAIN_EPOCHS; epoch++) {
        // The loss is that of the parameters before this epoch's update.
        const float loss = lstm_loss_and_grads(p, feature_rows, target_closes, train_days);
        for (int k = 0; k < NUM_PARAMS; k++) p[k] -= LEARNING_RATE * grads[k];
        if (epoch % LOG_EVERY == 0) {
            printf("Epoch %3d, TrainLoss=%.4f\n", epoch, loss);
            // Only a logged NaN stops training; an infinite loss goes on.
            if (std::isnan(loss)) {
                fprintf(stderr, "Encountered NaN at epoch %d, aborting.\n", epoch);
                return true;
            }
        }
    }
    return false;
}

void print_validation(const float *p, const float *feature_rows, const float *target_closes,
                      const DailyBar *bars, int n, int train_days) {
    lstm_forward(p, feature_rows, n);
    printf("\nValidation (last 30 days):\n");
    if (n <= train_days) return;
    // y_k, from days 0..k, predicts the close of day k + 1.
    for (int k = train_days - 1; k <= n - 2; k++) {
        printf(" Day %3d => Predict=%.3f, Actual=%.3f [Day %s -> next day %s]\n", k,
               cache[C_Y + k], target_closes[k + 1], bars[k].date, bars[k + 1].date);
    }
}
