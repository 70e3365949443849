#pragma once
// The application version, for every module that names it (the interface's identity, client
// headers sent to vendors).

namespace tallowby::core {

inline constexpr const char* kAppVersion = "4.0.50";

}  // namespace tallowby::core
