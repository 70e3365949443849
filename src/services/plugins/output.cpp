/*
 * Searches the lower-cased output for phrases that mean nothing was done; one hit anywhere
 * decides, and empty output counts as a change.
 */
#include "services/plugins/output.hpp"

#include <string>

#include "core/unicode.hpp"

namespace tallowby::services::plugins {

bool plugin_output_reports_change(std::string_view output) {
  const std::string lower = core::ascii_lower(output);
  for (std::string_view phrase : {"skipping", "up to date", "already"}) {
    if (lower.find(phrase) != std::string::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace tallowby::services::plugins
