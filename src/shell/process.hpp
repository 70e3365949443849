#pragma once
// Restarting the program in place: the running executable (/proc/self/exe) is executed
// again with the given arguments. Sockets and files the program opens are close-on-exec,
// so the new image starts clean (the single-instance socket is then stale and replaced).

#include <string>
#include <vector>

#include "core/result.hpp"

namespace tallowby::shell {

// Returns only when the exec failed (Io error); argv[0] is passed on as given.
Status restart_process(const std::vector<std::string>& argv);

}  // namespace tallowby::shell
