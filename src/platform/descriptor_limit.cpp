#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <system_error>

namespace tallowby::platform {

Result<std::uint64_t> raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return fail(AppError::io("RLIMIT_NOFILE", std::error_code(errno, std::generic_category())));
  }
  if (lim.rlim_cur != lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      return fail(AppError::io("RLIMIT_NOFILE", std::error_code(errno, std::generic_category())));
    }
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace tallowby::platform
