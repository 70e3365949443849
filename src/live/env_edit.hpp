#pragma once
// Line-by-line edits of .env live files: owned variables are rewritten in their own line,
// every other line (comments, blanks, other variables, unparsable lines) stays as it is, and
// the file keeps its line-ending style and final line break.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/live_error.hpp"

namespace tallowby::live {

struct EnvRemoveIfEqual {
  std::string key;
  std::vector<std::string> values;
};

// Applied in this order after `clear`: sets, removes, remove_if_equal. Keys of `sets` are
// never removed by the others.
struct EnvPatch {
  std::vector<std::pair<std::string, std::string>> sets;
  std::vector<EnvRemoveIfEqual> remove_if_equal;
  std::vector<std::string> removes;
  std::function<bool(std::string_view key)> clear;  // empty: no clear
};

// `bytes` is none when the file does not exist. Fails with Parse "不是 UTF-8 文本" for text
// that is not UTF-8, and refuses (Io kind, nothing written) a set whose key is not a valid
// variable name or whose value holds a carriage return, line feed or NUL, since either would
// add or change other variables.
LiveResult<std::string> patch_env_text(const EnvPatch& patch, std::string_view path,
                                       std::optional<std::string_view> bytes);

}  // namespace tallowby::live
