#pragma once
// The engine program as the build placed it (beside the main program).

#include <filesystem>

// Defined in a file the build generates.
const char* tallowby_test_engine_program();

namespace tallowby::testing {

inline std::filesystem::path engine_program() { return tallowby_test_engine_program(); }

}  // namespace tallowby::testing
