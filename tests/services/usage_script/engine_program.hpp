#pragma once
// The engine program as the build places it (beside the main program).

#include <cstdlib>
#include <filesystem>

#include "services/usage_script/engine.hpp"

namespace tallowby::testing {

inline std::filesystem::path engine_program() {
  const char* dir = std::getenv("TALLOWBY_BINARY_DIR");
  return std::filesystem::path(dir != nullptr ? dir : ".") / "src" / "app" /
         services::usage_script::kEngineProgramName;
}

}  // namespace tallowby::testing
