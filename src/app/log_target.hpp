#pragma once
// The log target of the program's general records (start-up, shutdown, the entry points).

namespace tallowby::app {

inline constexpr const char* kAppLog = "tallowby_lib";

}  // namespace tallowby::app
