/*
 * Runs densetech_main and passes its return value on as the exit status.
 */
#include "densetech.h"

int main() { return densetech_main(); }
