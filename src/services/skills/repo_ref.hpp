#pragma once
// Skill repository references as pure functions: the owner, name, branch and host rules, and the
// documentation link of a skill's SKILL.md on its host.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "models/discovery_records.hpp"

namespace tallowby::services::skills {

enum class RepoHostKind : std::uint8_t { GitHub, GitLab, Gitea };

std::string_view default_skill_repo_host();
// Trimmed, ASCII lower case.
std::string normalize_repo_host(std::string_view host);

// Empty, or "HEAD" in any ASCII case: the repository's default branch.
bool is_auto_branch(std::string_view branch);
bool is_valid_repo_branch(std::string_view branch);
inline bool is_valid_branch_name(std::string_view branch) { return is_valid_repo_branch(branch); }
bool is_valid_repo_name(std::string_view name);
bool is_valid_repo_owner(std::string_view owner, bool github);
// A self-hosted host (never the public one): labels of a-z, 0-9 and '-', an optional port.
bool is_valid_repo_host(std::string_view host);
inline bool is_custom_repo_host(std::string_view host) { return is_valid_repo_host(host); }

// The refusals are the skill error "INVALID_REPO_REF" with the offending texts.
// Owner, name and branch on the public host; the one check other callers (the deep-link
// confirmation among them) use.
Status validate_repo_ref(std::string_view owner, std::string_view name, std::string_view branch);
Status validate_repo_ref_on_host(std::string_view host, std::string_view owner,
                                 std::string_view name, std::string_view branch);

// The link to `path` on the host, or none (with a warning) for a refused reference.
std::optional<std::string> build_readme_url(RepoHostKind kind, std::string_view host,
                                            std::string_view owner, std::string_view name,
                                            std::string_view branch, std::string_view path);

// The repository path a documentation link names (after the branch), or none.
std::optional<std::string> repo_path_from_readme_url(const std::optional<std::string>& url);
// The bytes as text when present and valid UTF-8.
std::optional<std::string> utf8_or_none(const std::optional<std::string>& bytes);

// Host kinds learnt by the repository downloads; empty until they fill it.
struct HostKindCache {
  std::mutex mu;  // guards kinds
  std::map<std::string, RepoHostKind, std::less<>> kinds;
};
RepoHostKind host_kind_for_skill(HostKindCache& cache, const models::DiscoverableSkill& skill);

// The zip archive of `ref` on the repository's host.
Result<std::string> build_archive_url(std::string_view host, std::string_view owner,
                                      std::string_view name, RepoHostKind kind,
                                      std::string_view ref, bool use_api);

struct HeadRef {
  std::string branch;
  std::string commit;
  bool from_symref = false;
  friend bool operator==(const HeadRef&, const HeadRef&) = default;
};
struct RefParse {
  enum class Kind : std::uint8_t { Found, NotFound, NeedMoreData, Invalid } kind;
  std::optional<HeadRef> head;
};
// Reads a git smart-HTTP "info/refs" advertisement of upload-pack received so far.
RefParse parse_ref_advertisement(std::string_view bytes, std::string_view wanted_branch,
                                 bool final);

}  // namespace tallowby::services::skills
