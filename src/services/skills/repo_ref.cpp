/*
 * Checks repository coordinates, turns them into document and archive links, and reads the branch
 * list a git server sends. The validators come first in that chain: the document link builder
 * calls them itself, while the archive builder compares the finished URL with the shape it
 * expects. The parser works on the bytes received so far and keeps nothing between calls, so a
 * caller that needs more data passes the whole buffer again. The host kind cache is the only
 * shared state and is read under its mutex.
 */
#include "services/skills/repo_ref.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <vector>

#include "core/log.hpp"
#include "models/discovery_records.hpp"
#include "services/skills/store.hpp"

namespace tallowby::services::skills {

namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", and empty input gives one empty piece. The
// validators rely on this to catch doubled separators. The pieces are views into `s`, which must
// outlive them.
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

// `branch` is given only when the branch itself was at fault, so its presence in the context tells
// which part failed.
AppError invalid_ref(std::string_view owner, std::string_view name,
                     std::optional<std::string_view> branch = std::nullopt) {
  std::vector<std::pair<std::string, std::string>> context = {{"owner", std::string(owner)},
                                                              {"name", std::string(name)}};
  if (branch) {
    context.emplace_back("branch", std::string(*branch));
  }
  const std::string suggestion = "checkRepoUrl";
  return AppError::message(format_error_json("INVALID_REPO_REF", context, &suggestion));
}

// True for empty text, so callers check the length themselves.
bool is_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view default_skill_repo_host() { return models::kDefaultSkillRepoHost; }

// Trims whitespace and lower-cases ASCII letters only. The host checks compare exact text and
// accept only lower case, so hosts have to pass through here first. Blank input gives an empty
// string.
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

// Empty or "head" in any letter case means that the server's default branch is wanted.
bool is_auto_branch(std::string_view branch) {
  if (branch.empty()) {
    return true;
  }
  if (branch.size() != 4) {
    return false;
  }
  std::string lower(branch);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower == "head";
}

// Follows git's ref name rules, with '#' and '%' refused as well because the name is placed in
// URLs unescaped.
bool is_valid_repo_branch(std::string_view branch) {
  if (is_auto_branch(branch)) {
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
  // The rules hold for each path component, so "feature/.x" and "a.lock/b" fail although the whole
  // name begins and ends well.
  for (std::string_view part : split(branch, '/')) {
    if (part.empty() || part.front() == '.' || part.back() == '.' || part.ends_with(".lock")) {
      return false;
    }
  }
  return true;
}

bool is_valid_repo_name(std::string_view name) {
  // "." and ".." consist of allowed characters but would act as path steps in a URL, so they are
  // refused by name.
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

// On GitHub the owner is a single name of at most 39 letters, digits and hyphens. Elsewhere it may
// be a nested group such as "team/tools", up to 20 levels, each checked on its own.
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

// Accepts "name" or "name:port" for hosts other than the default one. The port is checked for one
// to five digits, not for its numeric range.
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
  }
  // The default host is refused even with a port attached, because the comparison is made after
  // the port is cut off. It is meant to take the GitHub path instead.
  if (name.empty() || name.size() > 253 || name == default_skill_repo_host()) {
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

// The host decides which owner rules apply, so it is examined first. The error carries the branch
// only when everything before it passed.
Status validate_repo_ref_on_host(std::string_view host, std::string_view owner,
                                 std::string_view name, std::string_view branch) {
  const bool github = host == default_skill_repo_host();
  if (!github && (!is_valid_repo_host(host) || owner.size() > 512)) {
    return fail(invalid_ref(owner, name));
  }
  if (!is_valid_repo_owner(owner, github) || !is_valid_repo_name(name)) {
    return fail(invalid_ref(owner, name));
  }
  if (!is_valid_repo_branch(branch)) {
    return fail(invalid_ref(owner, name, branch));
  }
  return {};
}

// Gives nothing, with a warning, when the coordinates are invalid, so a bad reference costs the
// link and not the caller's whole operation. `kind` matters only for hosts other than the default.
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

// Yields the part after the branch: ".../blob/main/pdf/SKILL.md" gives "pdf/SKILL.md". Markers are
// tried from the most specific to the loosest.
std::optional<std::string> repo_path_from_readme_url(const std::optional<std::string>& url) {
  if (!url) {
    return std::nullopt;
  }
  const std::string_view link = *url;
  std::optional<std::string_view> rest;
  auto after = [&](std::string_view marker) -> std::optional<std::string_view> {
    const auto pos = link.find(marker);
    if (pos == std::string_view::npos) {
      return std::nullopt;
    }
    return link.substr(pos + marker.size());
  };
  rest = after("/-/blob/");
  if (!rest) {
    rest = after("/-/tree/");
  }
  if (!rest) {
    if (const auto scheme = link.find("://"); scheme != std::string_view::npos) {
      std::string_view tail = link.substr(scheme + 3);
      for (int i = 0; i < 3 && !tail.empty(); ++i) {
        const auto slash = tail.find('/');
        tail = slash == std::string_view::npos ? std::string_view() : tail.substr(slash + 1);
      }
      for (std::string_view prefix : {"src/branch/", "blob/", "tree/"}) {
        if (tail.starts_with(prefix)) {
          rest = tail.substr(prefix.size());
          break;
        }
      }
    }
  }
  // Reached when the marker is not directly behind three segments, as with a deeper owner path.
  if (!rest) {
    rest = after("/blob/");
  }
  if (!rest) {
    rest = after("/tree/");
  }
  if (!rest) {
    return std::nullopt;
  }
  // The first segment is taken as the branch. A link that ends at the branch, with or without a
  // slash, has no path to return.
  const auto slash = rest->find('/');
  if (slash == std::string_view::npos || slash + 1 >= rest->size()) {
    return std::nullopt;
  }
  return std::string(rest->substr(slash + 1));
}

std::optional<std::string> utf8_or_none(const std::optional<std::string>& bytes) {
  if (!bytes) {
    return std::nullopt;
  }
  std::size_t i = 0;
  const std::string& s = *bytes;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length: 0xE4 shifted right by 4 is 0xE, so
    // three bytes. A stray continuation byte such as 0x80 matches no case and gives 0, which
    // rejects the text.
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    if (len == 0 || i + len > s.size()) {
      return std::nullopt;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        return std::nullopt;
      }
    }
    i += len;
  }
  return s;
}

// A cached kind wins over the guesses below. The guess is returned but not stored, so the cache
// holds only what other code put there.
RepoHostKind host_kind_for_skill(HostKindCache& cache, const models::DiscoverableSkill& skill) {
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.kinds.find(skill.repo_host); it != cache.kinds.end()) {
      return it->second;
    }
  }
  if (skill.repo_host == default_skill_repo_host()) {
    return RepoHostKind::GitHub;
  }
  // Only Gitea links have "/src/branch/" right behind the repository name, so an earlier link can
  // reveal the kind. Without that hint GitLab is assumed.
  if (skill.readme_url &&
      skill.readme_url->starts_with(fmt::format("https://{}/{}/{}/src/branch/", skill.repo_host,
                                                skill.repo_owner, skill.repo_name))) {
    return RepoHostKind::Gitea;
  }
  return RepoHostKind::GitLab;
}

namespace {
constexpr std::string_view kGitHubApiHost = "api.github.com";
}

// Each form is built, then checked against the expected scheme and path before it is returned, so
// that odd input cannot quietly change where the URL leads.
Result<std::string> build_archive_url(std::string_view host, std::string_view owner,
                                      std::string_view name, RepoHostKind kind,
                                      std::string_view ref, bool use_api) {
  namespace urls = boost::urls;
  if (host == default_skill_repo_host()) {
    const std::string text =
        use_api ? fmt::format("https://{}/repos/{}/{}/zipball/refs/heads/{}", kGitHubApiHost, owner,
                              name, ref)
                : fmt::format("https://{}/{}/{}/archive/refs/heads/{}.zip", host, owner, name, ref);
    auto parsed = urls::parse_uri(text);
    if (!parsed) {
      return fail(
          AppError::message(fmt::format("Invalid archive URL: {}", parsed.error().message())));
    }
    const auto u = *parsed;
    const std::string prefix = use_api
                                   ? fmt::format("/repos/{}/{}/zipball/refs/heads/", owner, name)
                                   : fmt::format("/{}/{}/archive/refs/heads/", owner, name);
    // The parsed URL has to name the intended host and keep the owner and name in their places.
    // The API form must also be free of port, user info, query and fragment.
    const bool ok =
        u.scheme() == "https" && u.host() == (use_api ? kGitHubApiHost : host) &&
        std::string_view(u.encoded_path()).starts_with(prefix) &&
        (!use_api || (!u.has_port() && !u.has_userinfo() && !u.has_query() && !u.has_fragment()));
    if (!ok) {
      return fail(invalid_ref(owner, name));
    }
    return std::string(u.buffer());
  }
  const std::string base_text = fmt::format("https://{}/", host);
  auto base = urls::parse_uri(base_text);
  if (!base) {
    return fail(invalid_ref(owner, name));
  }
  urls::url u(*base);
  if (kind == RepoHostKind::Gitea) {
    // Here owner and name are one path segment each, so a nested owner cannot be expressed.
    if (owner.find('/') != std::string_view::npos) {
      return fail(invalid_ref(owner, name));
    }
    auto segs = u.segments();
    segs.clear();
    for (std::string_view s :
         {std::string_view("api"), std::string_view("v1"), std::string_view("repos"), owner, name,
          std::string_view("archive")}) {
      segs.push_back(s);
    }
    // `push_back` would encode a slash inside a segment, so the ref is split and added piece by
    // piece. "feature/x" becomes the two segments "feature" and "x.zip". The named string also
    // keeps the views from `split` valid.
    const std::string file = fmt::format("{}.zip", ref);
    std::size_t pieces = 0;
    for (std::string_view piece : split(file, '/')) {
      segs.push_back(piece);
      ++pieces;
    }
    // Six fixed segments precede the ref: "api", "v1", "repos", owner, name and "archive". With
    // "feature/x.zip" the total must therefore be 8.
    const bool ok = u.scheme() == "https" && !u.has_userinfo() && !u.has_query() &&
                    !u.has_fragment() && std::string_view(u.buffer()).starts_with(base_text) &&
                    u.segments().size() == 6 + pieces;
    if (!ok) {
      return fail(invalid_ref(owner, name));
    }
    return std::string(u.buffer());
  }
  // GitLab takes the whole project path as one segment. Pushed as a single piece, its slashes are
  // encoded: owner "team/sub" and name "tool" give "team%2Fsub%2Ftool".
  const std::string project = fmt::format("{}/{}", owner, name);
  auto segs = u.segments();
  segs.clear();
  for (std::string_view s : {std::string_view("api"), std::string_view("v4"),
                             std::string_view("projects"), std::string_view(project),
                             std::string_view("repository"), std::string_view("archive.zip")}) {
    segs.push_back(s);
  }
  // The ref travels as a query parameter, so its slashes do not affect the path.
  u.params().append({"sha", ref});
  std::string encoded_project = project;
  for (std::size_t pos = 0; (pos = encoded_project.find('/', pos)) != std::string::npos;) {
    encoded_project.replace(pos, 1, "%2F");
  }
  // Rebuilt by hand to compare with the library's result; the query is cut off first because it
  // holds the ref.
  const std::string expected =
      base_text + "api/v4/projects/" + encoded_project + "/repository/archive.zip";
  const std::string_view full = u.buffer();
  const bool ok = u.scheme() == "https" && !u.has_userinfo() && !u.has_fragment() &&
                  full.substr(0, full.find('?')) == expected;
  if (!ok) {
    return fail(invalid_ref(owner, name));
  }
  return std::string(full);
}

// Walks git's packet lines, each led by four hex digits that count themselves too. An exact match
// on a wanted branch ends the walk at once; an automatic branch is taken from the symref on the
// HEAD line. If neither turns up, "main" and then "master" stand in. `final` says that no more
// bytes will come.
RefParse parse_ref_advertisement(std::string_view bytes, std::string_view wanted_branch,
                                 bool final) {
  using K = RefParse::Kind;
  const bool automatic = is_auto_branch(wanted_branch);
  std::optional<std::string> main_commit;
  std::optional<std::string> master_commit;
  auto fallback = [&]() -> RefParse {
    if (main_commit) {
      return {K::Found, HeadRef{"main", *main_commit, false}};
    }
    if (master_commit) {
      return {K::Found, HeadRef{"master", *master_commit, false}};
    }
    return {K::NotFound, std::nullopt};
  };
  // For a packet that is cut off. At the end of the input this gives NotFound, without trying the
  // fallback branches.
  auto incomplete = [&]() -> RefParse {
    return final ? RefParse{K::NotFound, std::nullopt} : RefParse{K::NeedMoreData, std::nullopt};
  };
  std::size_t at = 0;
  while (true) {
    const std::size_t left = bytes.size() - at;
    if (left == 0) {
      // The input ended exactly between packets, so the branches seen so far can be used.
      return final ? fallback() : RefParse{K::NeedMoreData, std::nullopt};
    }
    if (left < 4) {
      return incomplete();
    }
    std::string_view len_text = bytes.substr(at, 4);
    if (!len_text.empty() && len_text.front() == '+') {
      len_text.remove_prefix(1);
    }
    std::size_t len = 0;
    if (len_text.empty() || !is_hex(len_text)) {
      return {K::Invalid, std::nullopt};
    }
    for (char c : len_text) {
      // Setting bit 0x20 lower-cases a letter, so 'F' and 'f' both give 15. "003f" comes to 63,
      // which leaves 59 bytes of payload.
      len = len * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    // Lengths 0 to 2 are git's special markers, which carry no payload and take up just their four
    // digits. 3 is shorter than the prefix itself and is invalid.
    if (len <= 2) {
      at += 4;
      continue;
    }
    if (len == 3) {
      return {K::Invalid, std::nullopt};
    }
    // Checked before `substr`, which would otherwise return a shortened payload without complaint.
    if (len > left) {
      return incomplete();
    }
    std::string_view payload = bytes.substr(at + 4, len - 4);
    at += len;
    if (!payload.empty() && payload.back() == '\n') {
      payload.remove_suffix(1);
    }
    // Lines starting with '#' are the service announcement of the HTTP protocol, not refs.
    if (payload.empty() || payload.front() == '#') {
      continue;
    }
    // The first ref line carries the server's capabilities behind a NUL byte; the ref text ends
    // there.
    const auto nul = payload.find('\0');
    const std::string_view line = payload.substr(0, nul);
    const std::optional<std::string_view> caps =
        nul == std::string_view::npos ? std::nullopt
                                      : std::optional<std::string_view>(payload.substr(nul + 1));
    if (!utf8_or_none(std::string(line))) {
      continue;
    }
    const auto space = line.find(' ');
    if (space == std::string_view::npos) {
      continue;
    }
    const std::string_view commit = line.substr(0, space);
    const std::string_view ref = line.substr(space + 1);
    // 40 digits is a SHA-1 id and 64 a SHA-256 id. An all-zero id names no commit; git sends one
    // for a repository without refs.
    if ((commit.size() != 40 && commit.size() != 64) || !is_hex(commit) ||
        commit.find_first_not_of('0') == std::string_view::npos) {
      continue;
    }
    if (ref == "HEAD" && automatic) {
      if (!caps || !utf8_or_none(std::string(*caps))) {
        continue;
      }
      std::string_view rest = *caps;
      // Capabilities are separated by whitespace. A token "symref=HEAD:refs/heads/dev" gives
      // branch "dev" with the commit of the HEAD line.
      while (!rest.empty()) {
        const auto b = rest.find_first_not_of(" \t\n\f\r");
        if (b == std::string_view::npos) {
          break;
        }
        rest.remove_prefix(b);
        const auto e = rest.find_first_of(" \t\n\f\r");
        const std::string_view token = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
        constexpr std::string_view kSymref = "symref=HEAD:refs/heads/";
        if (token.starts_with(kSymref)) {
          const std::string_view branch = token.substr(kSymref.size());
          // The server's name goes through the same check as a user's. "head" is refused as well,
          // since it would again read as automatic.
          if (is_valid_repo_branch(branch) && !is_auto_branch(branch)) {
            return {K::Found, HeadRef{std::string(branch), std::string(commit), true}};
          }
        }
      }
      continue;
    }
    constexpr std::string_view kHeads = "refs/heads/";
    if (ref.starts_with(kHeads)) {
      const std::string_view branch = ref.substr(kHeads.size());
      if (!automatic && branch == wanted_branch) {
        return {K::Found, HeadRef{std::string(wanted_branch), std::string(commit), false}};
      }
      // Remembered even when another branch is wanted, because a missing branch falls back to
      // these two.
      if (branch == "main") {
        main_commit = std::string(commit);
      } else if (branch == "master") {
        master_commit = std::string(commit);
      }
      continue;
    }
    // Cut to the length of "refs/heads/" so that only the leading part is compared. "refs/tags/v1"
    // sorts behind it and ends the search without waiting for more data, while "HEAD" sorts before
    // it and the loop goes on.
    const std::string_view head = ref.substr(0, std::min<std::size_t>(ref.size(), kHeads.size()));
    // The advertisement is sorted: a name past "refs/heads/" means the heads are over.
    if (head > kHeads.substr(0, head.size())) {
      return fallback();
    }
  }
}

}  // namespace tallowby::services::skills
