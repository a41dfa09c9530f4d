// Process-wide allocator settings, made once at the start of main().
#pragma once

namespace orvane {

// Saving a note passes buffers of its size (megabytes) through malloc on
// every call. By default glibc maps such buffers separately or trims them
// back to the kernel once freed, so each save faults every page in again.
// Keeps freed memory up to a note's size in the process instead.
void keep_large_buffers_in_process();

}  // namespace orvane
