#pragma once
// The checkout the tests were built from, for finding fixtures when a test runs outside ctest
// (ctest also sets TALLOWBY_SOURCE_DIR). Defined in one generated file per test executable, so
// the path reaches no other translation unit and the compiler cache stays shared between clones.

namespace tallowby::testing {
const char* source_dir();
}
