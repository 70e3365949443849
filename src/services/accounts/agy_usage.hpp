#pragma once
// The Antigravity CLI commands of the Antigravity quota query: the base command every `agy`
// child starts from (no auto-update, the global outbound proxy passed on) and the one that
// prints the usage report as JSON, plus the display order of the quota tiers it lists.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/spawn.hpp"
#include "tools/antigravity/install.hpp"

namespace tallowby::services::accounts {

// `program` with "AGY_CLI_DISABLE_AUTO_UPDATE" = "true" and, when `global_proxy_url` is set,
// the proxy entries for a child (socks proxies allowed; `own_no_proxy`: the program's own
// environment already names NO_PROXY).
tools::antigravity::AgyCommand new_agy_command(const std::filesystem::path& program,
                                               const std::optional<std::string>& global_proxy_url,
                                               bool own_no_proxy);

// `command` as a captured run limited to `timeout`.
platform::CapturedRun agy_captured_run(const tools::antigravity::AgyCommand& command,
                                       std::chrono::milliseconds timeout);

// The command that prints `agy`'s usage report as JSON: "--gemini_dir=<dir>" first when the
// configuration folder is overridden, then "--print", "/usage", "--output-format", "json";
// without GEMINI_API_KEY and GOOGLE_GEMINI_BASE_URL; run in the current folder, else `home`;
// the program made absolute.
tools::antigravity::AgyCommand agy_usage_command(
    const std::filesystem::path& program, const std::optional<std::string>& global_proxy_url,
    bool own_no_proxy, const std::optional<std::filesystem::path>& config_dir_override,
    const std::filesystem::path& home);

// 0 "agy_gemini_five_hour", 1 "agy_gemini_weekly", 2 "agy_gemini_argon_weekly",
// 3 "agy_third_party_five_hour", 4 anything else (exact comparison). Tiers are shown in a
// stable sort by this rank.
int agy_quota_tier_rank(std::string_view tier);

}  // namespace tallowby::services::accounts
