/*
 * Supplies record identity: the id is a function-local static, initialised once even across
 * threads; time is read per call.
 */
#include "update/session.h"

#include <unistd.h>

#include "common/file_io.h"
#include "common/uuid.h"

namespace orvane::update_state {

const std::string& session() {
  static const std::string id = uuid::new_v4();
  return id;
}

std::uint64_t now() { return file_io::now_ms(); }

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace orvane::update_state
