// densebase: predicts a day's close from its open, high, low and volume.
#pragma once

// The whole program: reads "3_month_testing_data.csv" from the current
// directory, trains a 4-8-6-1 network and prints two predictions. Returns
// the exit status.
int densebase_main();
