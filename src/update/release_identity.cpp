/*
 * Passes the record's address to an empty asm statement, counting as use.
 */
#include "update/release_identity.h"

namespace orvane::release_identity {

void keep_linked() {
  const void* address = RELEASE_IDENTITY;
  asm volatile("" : : "r"(address) : "memory");
}

}  // namespace orvane::release_identity
