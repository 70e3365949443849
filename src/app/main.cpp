#include "app/entry.hpp"

int main(int argc, char** argv) { return tallowby::app::run(argc, argv); }
