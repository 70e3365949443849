#pragma once
// The process's open-descriptor limit and how the listeners share it. The proxy and the
// loopback bridge hold a descriptor per connection (the proxy often a second one upstream); the
// usual soft limit (1,024) is far below what the system allows, and a hard limit may be lower
// still, so each listener caps its connections at a share of the limit in force.

#include <cstddef>
#include <cstdint>

#include "core/result.hpp"

namespace tallowby::platform {

// Raises the soft RLIMIT_NOFILE to the hard limit and answers the soft limit in force
// afterwards. An Io error when the limit cannot be read or set.
Result<std::uint64_t> raise_descriptor_limit();

// The soft RLIMIT_NOFILE in force now; 1,024 when it cannot be read, unlimited as the largest
// number.
std::uint64_t descriptor_limit();

// The listeners that share the limit.
enum class Listener { Proxy, Bridge };

// The connections `listener` may hold at once under `descriptor_limit`: a quarter of the limit
// (at least 64) stays for files, the database, pipes and child processes; of the rest the
// bridge gets a quarter and the proxy three quarters, two descriptors per connection (the tool's
// and the upstream's). At least 4; at most 256 for the bridge and 4,096 for the proxy.
std::size_t connection_cap(Listener listener, std::uint64_t descriptor_limit);

}  // namespace tallowby::platform
