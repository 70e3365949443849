#pragma once
// The environment-variable conflict scan: for one tool, the persistent variables whose
// names belong to that tool's vendor and could override what the program writes. On
// Linux the persistent environment is the user's environment files and shell profiles,
// then /etc/environment (see platform/env_sources.hpp). Reached through the inline
// command `check_env_conflicts`.

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/env_sources.hpp"

namespace tallowby::services {

struct EnvConflict {
  std::string var_name;
  std::string var_value;
  std::string source_type;  // "file"
  std::string source_path;  // the file the assignment was found in
};

// {"varName", "varValue", "sourceType", "sourcePath"}, in this order.
json::Value to_json(const EnvConflict& c);

// Whether the variable name belongs to the tool (id compared after lower-casing).
bool env_var_matches_app(std::string_view app, std::string_view var_name);

// The user's entries first, then the system's, each in file and line order. A variable
// assigned more than once is listed once per assignment. Never fails.
std::vector<EnvConflict> check_env_conflicts(std::string_view app,
                                             const platform::EnvSource& source);
std::vector<EnvConflict> check_env_conflicts(std::string_view app);

}  // namespace tallowby::services
