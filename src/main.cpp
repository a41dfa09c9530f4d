/*
 * Applies the process-wide buffer setting before start-up code can allocate.
 */
#include "common/allocator.h"
#include "lib.h"

int main(int argc, char** argv) {
  orvane::keep_large_buffers_in_process();
  return orvane::lib::run(argc, argv);
}
