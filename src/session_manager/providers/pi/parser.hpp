#pragma once
// The first pass over a Pi-format session file (Pi, Oh My Pi): checks the size and the header,
// builds the tree of entry ids and selects the branch that ends at the last entry, and gathers
// what the session list shows. Only ids, parents and indices are kept, never the entries.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/result.hpp"
#include "session_manager/providers/pi_profiles.hpp"

namespace tallowby::session_manager::providers {

inline constexpr std::uintmax_t kMaxPiSessionBytes = 134217728;

struct PiSessionHeader {
  std::optional<std::int64_t> timestamp;
  std::string id;
  std::string cwd;
  std::uint64_t version = 1;
  std::optional<std::string> title;  // Oh My Pi only
};

struct ParsedPiSession {
  PiSessionHeader header;
  std::unordered_set<std::uint64_t> selected;  // entry indices (from 1) on the shown branch
  // Never set, set to nothing (a blank name), or set to a title.
  std::optional<std::optional<std::string>> title;
  std::optional<std::string> first_user_text;
  std::optional<std::string> last_text;
  std::optional<std::int64_t> last_activity;
};

struct PiTreeNode {
  std::optional<std::string> parent_id;
  std::uint64_t index = 0;
};
// The indices met walking from `leaf` up the parents; a cycle or a missing parent ends the walk.
std::unordered_set<std::uint64_t> select_pi_branch(
    const std::unordered_map<std::string, PiTreeNode>& nodes, const std::optional<std::string>& leaf,
    std::string_view display_name);

// Fails above 128 MiB; an unreadable file sets the flag.
Status check_pi_session_size(const PiSessionProfile& profile, const std::filesystem::path& path,
                             bool& incomplete);
// Sets the flag when the file cannot be inspected, opened or read; content errors leave it.
Result<ParsedPiSession> parse_pi_session_file(const PiSessionProfile& profile,
                                              const std::filesystem::path& path, bool& incomplete);

}  // namespace tallowby::session_manager::providers
