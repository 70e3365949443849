#pragma once
// Codex's provider buckets as the provider switch sees them: the bucket the live config.toml
// writes into, and how many conversations a switch leaves behind in the bucket it left.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tallowby::tools::codex::history {

inline constexpr std::string_view kOpenAiBucket = "openai";
inline constexpr std::string_view kCustomBucket = "custom";
inline constexpr std::string_view kLegacyOfficialBucket = "tallowby-official";

// Conversations a switch left in the other bucket (`previousBucket`, `currentBucket`,
// `lockedThreads` in the interface's JSON).
struct HistorySplit {
  std::string previous_bucket;
  std::string current_bucket;
  std::uint64_t locked_threads = 0;
  friend bool operator==(const HistorySplit&, const HistorySplit&) = default;
};

// The bucket a config.toml text writes into: its trimmed top-level `model_provider`, "openai"
// when there is none; none when the text is not TOML.
std::optional<std::string> config_text_bucket(std::string_view config_text);

// The bucket of `<codex_dir>/config.toml`; none when it cannot be read or parsed. The switch
// reads it before it switches a Codex provider.
std::optional<std::string> current_codex_history_bucket(const std::filesystem::path& codex_dir);

// After a switch of a Codex provider: the conversations of `previous_bucket` that Codex no
// longer shows, when the switch moved between "openai" and "custom" and any exist. None when
// `unify_enabled` (one merged history), when the live bucket is unknown, or nothing was left.
std::optional<HistorySplit> codex_history_split_for_switch(
    const std::filesystem::path& codex_dir, const std::filesystem::path& home,
    const std::optional<std::string>& previous_bucket, bool unify_enabled);

}  // namespace tallowby::tools::codex::history
