#include "common/allocator.h"

// Any C library header names the library; without one __GLIBC__ is not
// defined yet and the settings below would silently compile to nothing.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvane {

void keep_large_buffers_in_process() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

}  // namespace orvane
