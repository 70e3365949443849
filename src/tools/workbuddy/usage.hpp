#pragma once
// Token usage in WorkBuddy's session logs and the files that hold it: the main logs one level
// below projects/ and the sub-agent logs in each session's "subagents" folder. The session
// reader and the usage import read WorkBuddy usage through these.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "tools/provider_data.hpp"

namespace tallowby::tools::workbuddy {

struct WorkBuddyEntryUsage {
  std::optional<std::string> model;
  CodeBuddyUsage counts;
  friend bool operator==(const WorkBuddyEntryUsage&, const WorkBuddyEntryUsage&) = default;
};
// Nothing for a user entry or one without counts ("rawUsage", or "usage" of an assistant
// message); the model is "model", else "requestModelId", without a "custom-…:" prefix.
std::optional<WorkBuddyEntryUsage> workbuddy_entry_usage(const json::Value& entry);

// The session logs (no owner) and then the sub-agent logs with their session's id as owner.
std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> workbuddy_usage_files(
    const std::filesystem::path& projects_dir);
// [<WorkBuddy folder>/projects].
std::vector<std::filesystem::path> workbuddy_usage_roots();

}  // namespace tallowby::tools::workbuddy
