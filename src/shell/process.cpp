/*
 * Builds the null-terminated argument array that execv needs and replaces the running program with
 * a new run of itself.
 */
#include "shell/process.hpp"

#include <unistd.h>

#include <cerrno>

namespace tallowby::shell {

Status restart_process(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) {
    // The pointers borrow from `argv`, which must stay unchanged until the exec.
    args.push_back(const_cast<char*>(a.c_str()));
  }
  if (args.empty()) {
    args.push_back(const_cast<char*>("quillmark-tallowby"));
  }
  args.push_back(nullptr);
  ::execv("/proc/self/exe", args.data());
  return fail(AppError::io("/proc/self/exe", {errno, std::generic_category()}));
}

}  // namespace tallowby::shell
