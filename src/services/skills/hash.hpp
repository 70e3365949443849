#pragma once
// The two fingerprints of a skill folder: the tree hash (every entry, links as their target
// text; what the target checks compare) and the content hash stored in `contentHash` (files
// only, hidden entries and optionally Python caches left out; links to folders followed).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tallowby::services::skills {

namespace fs = std::filesystem;

inline constexpr std::string_view kUpdateLogTarget = "tallowby_lib::services::skill::update";

// 64 lower-case hex digits.
Result<std::string> skill_tree_hash(const fs::path& dir);

Result<std::string> compute_skill_content_hash(const fs::path& dir, bool skip_python_caches);
// True when the hash without skipping Python caches equals `stored`.
bool matches_legacy_content_hash(std::string_view stored, const fs::path& dir);

struct LocalContentHash {
  std::string hash;
  bool newly_computed = false;
};
// The stored hash when there is one, else the hash of the store copy; nothing when the copy is
// missing or cannot be hashed.
std::optional<LocalContentHash> local_skill_content_hash(const fs::path& store,
                                                         std::string_view directory,
                                                         const std::optional<std::string>& stored);

}  // namespace tallowby::services::skills
