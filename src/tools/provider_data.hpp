#pragma once
// What CodeBuddy and WorkBuddy records carry in "providerData": token counts (from "rawUsage"
// or "usage") and the model, with the "custom-{provider}:{model}" form reduced to the model.
// The session readers and the usage import of both tools read them here, and CodeBuddy's
// projects folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::tools {

struct CodeBuddyUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  friend bool operator==(const CodeBuddyUsage&, const CodeBuddyUsage&) = default;
};
// From "rawUsage" (OpenAI-style counters, cached tokens taken out of the input) or "usage".
std::optional<CodeBuddyUsage> codebuddy_usage_from_json(const json::Value& provider_data);
// "requestModelId", else "model", trimmed and without a "custom-…:" prefix; none when blank.
std::optional<std::string> codebuddy_model_id(const json::Value& provider_data);
// "custom-{provider}:{model}" gives the trimmed model when not empty; anything else unchanged.
std::string strip_custom_model_prefix(std::string_view model);
// Trimmed and reduced as above; none when that leaves nothing.
std::optional<std::string> normalize_session_model_id(std::string_view model);
// <CodeBuddy folder>/projects.
std::filesystem::path codebuddy_projects_dir(const std::filesystem::path& home);

}  // namespace tallowby::tools
