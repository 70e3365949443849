#pragma once
// Whether a tool's plugin command reported that it changed something (the plugin manager asks
// after an install or update).

#include <string_view>

namespace tallowby::services::plugins {

// False when the output says "skipping", "up to date" or "already" (ASCII letters in any case).
bool plugin_output_reports_change(std::string_view output);

}  // namespace tallowby::services::plugins
