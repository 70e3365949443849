#pragma once
// Running helper programs of the desktop (dialogs, xdg-mime): our own PATH search and
// a blocking run from an argv vector. No shell is involved, so no argument is ever
// interpreted as command text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tallowby::platform {

// The first executable regular file called `name` in the ':'-separated folder list
// `path_list`. Empty and relative entries are skipped. A name with a '/' is not searched.
std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  std::string_view path_list);
// The same search over the process's PATH.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Starts `program` with `argv` (argv[0] included) and the process's environment, waits
// for it and returns its exit status; a program ended by a signal gives 128 + signal.
// A program that cannot be started is an Io error naming it.
Result<int> run_and_wait(const std::filesystem::path& program,
                         const std::vector<std::string>& argv);

}  // namespace tallowby::platform
