#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <limits>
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

std::uint64_t descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return 1024;
  }
  if (lim.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

std::size_t connection_cap(Listener listener, std::uint64_t descriptor_limit) {
  constexpr std::uint64_t kMinReserve = 64;
  constexpr std::uint64_t kFloor = 4;
  const std::uint64_t reserve = std::max(kMinReserve, descriptor_limit / 4);
  const std::uint64_t shared = descriptor_limit > reserve ? descriptor_limit - reserve : 0;
  std::uint64_t cap = 0;
  std::uint64_t ceiling = 0;
  switch (listener) {
    case Listener::Bridge:
      cap = shared / 4;
      ceiling = 256;
      break;
    case Listener::Proxy:
      cap = (shared - shared / 4) / 2;
      ceiling = 4096;
      break;
  }
  return static_cast<std::size_t>(std::clamp(cap, kFloor, ceiling));
}

}  // namespace tallowby::platform
