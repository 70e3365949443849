#pragma once
// The process's open-descriptor limit. The loopback bridge holds one descriptor per
// connection; the usual soft limit (1,024) is far below what the system allows.

#include <cstdint>

#include "core/result.hpp"

namespace tallowby::platform {

// Raises the soft RLIMIT_NOFILE to the hard limit and answers the soft limit in force
// afterwards. An Io error when the limit cannot be read or set.
Result<std::uint64_t> raise_descriptor_limit();

}  // namespace tallowby::platform
