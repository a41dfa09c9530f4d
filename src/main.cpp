#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "lib.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Saving a note passes buffers of its size (megabytes) through malloc on
  // every call. By default glibc maps such buffers separately or trims them
  // back to the kernel once freed, so each save faults every page in again.
  // Keep freed memory up to these sizes in the process instead.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
  return orvane::lib::run(argc, argv);
}
