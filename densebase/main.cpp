#include "densebase.h"

int main() { return densebase_main(); }
