/*
 * Builds the Lock error from kLockWaitLimit itself, so the seconds named in the text follow the
 * limit.
 */
#include "core/lock_wait.hpp"

#include <fmt/format.h>

namespace tallowby::core {

AppError lock_wait_expired(std::string_view what) {
  return AppError::lock(fmt::format(
      "{} is still being changed by an earlier operation that has not finished after {} s; "
      "nothing was changed",
      what, kLockWaitLimit.count()));
}

}  // namespace tallowby::core
