#pragma once
// One line of the model list that OpenCode's own program prints: "provider/model".

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tallowby::tools::opencode {

// (provider id, model id) of a line: trimmed of Unicode white space, split at its first "/";
// the provider id only ASCII letters, digits, "-", "." and "_", the model id (which may hold
// further "/") without white space or control characters; both non-empty. None otherwise.
std::optional<std::pair<std::string, std::string>> parse_opencode_model_line(std::string_view line);

}  // namespace tallowby::tools::opencode
