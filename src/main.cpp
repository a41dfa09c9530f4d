#include "lib.h"

int main(int argc, char** argv) { return orvane::lib::run(argc, argv); }
