#include "services/skills/repo_ref.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/log.hpp"
#include "models/discovery_records.hpp"
#include "services/skills/store.hpp"

namespace tallowby::services::skills {

namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) {
      return out;
    }
    start = pos + 1;
  }
}

AppError invalid_ref(std::string_view what, std::string_view value) {
  return AppError::invalid_input(fmt::format("Invalid repository {}: {}", what, value));
}

}  // namespace

std::string_view default_skill_repo_host() { return models::kDefaultSkillRepoHost; }

std::string normalize_repo_host(std::string_view host) {
  const auto b = host.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) {
    return {};
  }
  std::string out(host.substr(b, host.find_last_not_of(" \t\r\n\v\f") - b + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool is_valid_repo_branch(std::string_view branch) {
  if (branch.empty()) {
    return true;
  }
  if (normalize_repo_host(branch) == "head" && branch.size() == 4) {
    return true;
  }
  if (branch.size() > 255 || branch.front() == '/' || branch.back() == '/' ||
      branch.find("//") != std::string_view::npos || branch.find("@{") != std::string_view::npos) {
    return false;
  }
  for (char c : branch) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || std::string_view(" ~^:?*[\\#%").find(c) != std::string_view::npos) {
      return false;
    }
  }
  for (std::string_view part : split(branch, '/')) {
    if (part.empty() || part.front() == '.' || part.back() == '.' || part.ends_with(".lock")) {
      return false;
    }
  }
  return true;
}

bool is_valid_repo_name(std::string_view name) {
  if (name.empty() || name.size() > 100 || name == "." || name == "..") {
    return false;
  }
  for (char c : name) {
    if (!is_alnum(c) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

bool is_valid_repo_owner(std::string_view owner, bool github) {
  if (github) {
    if (owner.empty() || owner.size() > 39) {
      return false;
    }
    for (char c : owner) {
      if (!is_alnum(c) && c != '-') {
        return false;
      }
    }
    return true;
  }
  if (owner.empty() || owner.size() > 512) {
    return false;
  }
  const auto parts = split(owner, '/');
  if (parts.size() > 20) {
    return false;
  }
  for (std::string_view seg : parts) {
    if (seg.empty() || seg.size() > 255 || seg == "." || seg == ".." || seg.front() == '-') {
      return false;
    }
    for (char c : seg) {
      if (!is_alnum(c) && c != '.' && c != '_' && c != '-') {
        return false;
      }
    }
  }
  return true;
}

bool is_valid_repo_host(std::string_view host) {
  std::string_view name = host;
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) {
      return false;
    }
    for (char c : port) {
      if (c < '0' || c > '9') {
        return false;
      }
    }
    name = host.substr(0, colon);
    if (name == default_skill_repo_host()) {
      return false;
    }
  }
  if (name.empty() || name.size() > 253) {
    return false;
  }
  for (std::string_view label : split(name, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
        return false;
      }
    }
  }
  return true;
}

Status validate_repo_ref(std::string_view owner, std::string_view name, std::string_view branch) {
  return validate_repo_ref_on_host(default_skill_repo_host(), owner, name, branch);
}

Status validate_repo_ref_on_host(std::string_view host, std::string_view owner,
                                 std::string_view name, std::string_view branch) {
  const bool github = host == default_skill_repo_host();
  if (!github && !is_valid_repo_host(host)) {
    return fail(invalid_ref("host", host));
  }
  if (!is_valid_repo_owner(owner, github)) {
    return fail(invalid_ref("owner", owner));
  }
  if (!is_valid_repo_name(name)) {
    return fail(invalid_ref("name", name));
  }
  if (!is_valid_repo_branch(branch)) {
    return fail(invalid_ref("branch", branch));
  }
  return {};
}

std::optional<std::string> build_readme_url(RepoHostKind kind, std::string_view host,
                                            std::string_view owner, std::string_view name,
                                            std::string_view branch, std::string_view path) {
  if (!validate_repo_ref_on_host(host, owner, name, branch)) {
    TLOG_WARN(kSkillLogTarget, "跳过非法仓库坐标的文档链接: {}/{}/{}@{}", host, owner, name,
              branch);
    return std::nullopt;
  }
  if (host == default_skill_repo_host()) {
    return fmt::format("https://{}/{}/{}/blob/{}/{}", host, owner, name, branch, path);
  }
  if (kind == RepoHostKind::Gitea) {
    return fmt::format("https://{}/{}/{}/src/branch/{}/{}", host, owner, name, branch, path);
  }
  return fmt::format("https://{}/{}/{}/-/blob/{}/{}", host, owner, name, branch, path);
}

}  // namespace tallowby::services::skills
