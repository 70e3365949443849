// The tests' X helpers (a private Xvfb, the windows on it), compiled into this benchmark.
#include "e2e/x_display.cpp"
