#pragma once
// The models the Antigravity CLI lists: `agy models` run either against a key and endpoint the
// interface gives (through a throw-away configuration root under the private temporary folder,
// the key only in the child's environment) or with the user's own configuration and sign-in.
// Failures are plain texts.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/spawn.hpp"
#include "services/model_fetch/model_fetch.hpp"

namespace tallowby::services::model_fetch {

inline constexpr std::string_view kAgyNotFound = "Antigravity CLI not found; install agy first";
inline constexpr std::string_view kAgyTimedOut = "Antigravity model discovery timed out";
inline constexpr std::string_view kAgyListFailed =
    "Antigravity could not list models. Check the API key and endpoint, or sign in with agy for "
    "official models.";
// The whole content of the throw-away root's "antigravity-cli/settings.json".
inline constexpr std::string_view kAgyThrowAwaySettings = R"({"modelProvider":"gemini"})";

// Lines "<key>\t<model>": one model per key (the first line of a key wins), in key order.
std::vector<FetchedModel> parse_agy_model_list(std::string_view text);

struct AgyModelsEnv {
  std::filesystem::path home;
  std::function<std::optional<std::filesystem::path>()> find_agy;
  // The user's configuration root when overridden (normalized), else nothing.
  std::function<std::optional<std::filesystem::path>()> config_dir_override;
  std::function<std::optional<std::string>()> global_proxy_url;
  // A fresh private folder for the throw-away root (removed by the caller of the run).
  std::function<Result<std::filesystem::path>()> make_temp_dir;
  platform::CapturedRunner run;
  std::chrono::milliseconds timeout{20'000};
};

// Blocking. `api_key` and `base_url` count as absent when empty after trimming white space;
// given values are used as sent.
Outcome<std::vector<FetchedModel>> list_agy_models(const AgyModelsEnv& env,
                                                   const std::optional<std::string>& api_key,
                                                   const std::optional<std::string>& base_url);

}  // namespace tallowby::services::model_fetch
