#pragma once
// Uninstalling a tool in two steps: the preview lists every copy with the plan that removes it
// (its Homebrew owner, its own uninstaller, npm on the copy's own prefix, or deleting exactly the
// files of a vendor's standalone install) or the reason why none is offered; the confirmed plan
// is checked against a fresh one, run, and the removal verified.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/service_endpoints.hpp"
#include "models/tool_records.hpp"
#include "services/tools_install/discovery.hpp"
#include "services/tools_install/lifecycle.hpp"
#include "services/tools_install/progress.hpp"

namespace tallowby::services::tools_install {

// A plan with, for a deletion, the files to remove (never written to JSON, recomputed before
// the plan runs).
struct UninstallPlan {
  models::ToolUninstallPlan plan;
  std::vector<std::filesystem::path> files;
};

bool is_standalone_installation(std::string_view tool, const InstallRecord& record);
std::expected<UninstallPlan, std::string> plan_native_uninstall(const ToolHost& host,
                                                                std::string_view tool,
                                                                const InstallRecord& record);
std::expected<std::vector<models::ToolUninstallPreview>, std::string> identify_installation(
    const ToolHost& host, std::string_view tool);

// Re-checks the confirmed plan, runs it, and verifies that the copy is gone.
std::expected<void, std::string> run_uninstall_plan(const ScriptRunEnv& env, std::string_view tool,
                                                    const models::ToolUninstallPlan& confirmed,
                                                    const ProgressReporter& reporter);
// "running" once, then each tool in order, stopping at the first failure.
std::expected<void, std::string> run_uninstall_plans(
    const std::vector<std::string>& tools, const models::ToolUninstallPlan& confirmed,
    const ProgressReporter& reporter,
    const std::function<std::expected<void, std::string>(std::string_view tool,
                                                         const models::ToolUninstallPlan&,
                                                         const ProgressReporter&)>& uninstall_one);

}  // namespace tallowby::services::tools_install
