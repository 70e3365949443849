#pragma once
// Runs a managed tool's command-line program through the tool runner
// (services/tools_install/tool_runner): its default installation, shell-safe arguments, added
// environment variables, a working folder, a time-out, and the captured output. A missing
// program and a time-out are errors; any exit status is an answer for the caller to judge.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tallowby::services::provider {

struct ToolCliRequest {
  std::string tool;  // a tool id of the tool table
  std::vector<std::string> args;
  std::chrono::nanoseconds timeout{0};  // 0: no limit
  // Set over the program's inherited environment, in this order.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> working_dir;
};

struct ToolCliOutput {
  int status = 0;  // a program ended by a signal gives 128 + signal
  std::string stdout_text;
  std::string stderr_text;
};

using ToolCliRunner = std::function<Result<ToolCliOutput>(const ToolCliRequest& request)>;

Result<ToolCliOutput> run_tool_cli(const ToolCliRequest& request);

}  // namespace tallowby::services::provider
