#pragma once
// Skill repository references as pure functions: the owner, name, branch and host rules, and the
// documentation link of a skill's SKILL.md on its host.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tallowby::services::skills {

enum class RepoHostKind : std::uint8_t { GitHub, GitLab, Gitea };

std::string_view default_skill_repo_host();
// Trimmed, ASCII lower case.
std::string normalize_repo_host(std::string_view host);

bool is_valid_repo_branch(std::string_view branch);
bool is_valid_repo_name(std::string_view name);
bool is_valid_repo_owner(std::string_view owner, bool github);
bool is_valid_repo_host(std::string_view host);

// Owner, name and branch on the public host; the one check other callers (the deep-link
// confirmation among them) use.
Status validate_repo_ref(std::string_view owner, std::string_view name, std::string_view branch);
Status validate_repo_ref_on_host(std::string_view host, std::string_view owner,
                                 std::string_view name, std::string_view branch);

// The link to `path` on the host, or none (with a warning) for a refused reference.
std::optional<std::string> build_readme_url(RepoHostKind kind, std::string_view host,
                                            std::string_view owner, std::string_view name,
                                            std::string_view branch, std::string_view path);

}  // namespace tallowby::services::skills
