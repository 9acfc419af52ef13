#include "synth.h"

#include <math.h>  // sinf

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cell.h"

void generate_synthetic_data(float *inputs, float *targets, int n) {
    // Starting price 10.0, 10.1, ..., 19.9.
    float p = 10.0f + (float)(rand() % 100) / 10.0f;
    for (int i = 0; i < n; i++) {
        // A wave in [0, 1] shared by the seven noisy features.
        const float s = sinf((float)i * WAVE_CONSTANT / WAVE_PERIOD) * 0.5f + 0.5f;
        float *x = inputs + INPUT_SIZE * i;  // (8)
        for (int k = 0; k < PRICE_FEATURE; k++) {
            x[k] = ((float)rand() / 2147483648.0f + s) / 2.0f;
        }
        x[PRICE_FEATURE] = p;
        // A move of -0.50 .. +0.49, formed on integers first.
        const float move = (float)(rand() % 100 - 50) / 100.0f;
        p = p + move;
        if (p < 0.0f) p = 0.0f;
        targets[i] = p;
    }
}

int synthcell_main() {
    static CellParams params;              // the model
    static CellParams grads;               // gradient of the current epoch
    static float cache[CACHE_SIZE];        // forward cache, 50 steps
    static float inputs[SEQ_LEN * INPUT_SIZE];  // (50, 8)
    static float targets[SEQ_LEN];         // (50) price after each step
    float h0[HIDDEN_SIZE];                 // (6) zero initial hidden state
    float c0[HIDDEN_SIZE];                 // (6) zero initial cell state

    srand((unsigned)time(nullptr));
    init_params(&params, INIT_SCALE);
    zero_grads(&grads);
    memset(cache, 0, sizeof cache);
    const int T = SEQ_LEN;
    generate_synthetic_data(inputs, targets, T);
    memset(h0, 0, sizeof h0);
    memset(c0, 0, sizeof c0);

    for (int epoch = 1; epoch <= EPOCHS; epoch++) {
        zero_grads(&grads);
        lstm_forward(&params, inputs, T, cache, h0, c0);
        const float loss = lstm_backward(&params, cache, targets, T, &grads);
        update_params(&params, &grads);
        if (epoch % LOG_EVERY == 0) printf("Epoch %3d, Loss=%.4f\n", epoch, loss);
    }

    // The cache still holds the last epoch's forward pass, from before its
    // update.
    printf("\nFinal Predictions:\n");
    for (int t = 0; t < T; t++) {
        const float pred = cache[C_Y + t];
        if (t < T - 1) {
            printf(" t=%2d: pred=%.3f, next-day-true=%.3f\n", t, pred, targets[t + 1]);
        } else {
            printf(" t=%2d: pred=%.3f, next-day-true=N/A (last step)\n", t, pred);
        }
    }
    return 0;
}
