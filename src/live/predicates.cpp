#include "live/predicates.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <compare>
#include <cstdint>
#include <system_error>

#include "core/fs.hpp"
#include "core/unicode.hpp"

namespace tallowby::live {
namespace {

std::string_view trim(std::string_view s) { return core::trim_white_space(s); }

bool is_sep(char c) { return c == '/' || c == '\\'; }

// A path split into its prefix (drive, share, or their extended-length forms), root flag and
// named components.
struct PathParts {
  enum class Prefix { None, Disk, Unc, VerbatimDisk, VerbatimUnc, Verbatim, Device };
  Prefix prefix = Prefix::None;
  std::string prefix_a;  // drive letter (upper-cased), server, or verbatim/device name
  std::string prefix_b;  // share
  bool root = false;
  std::vector<std::string_view> parts;

  bool operator==(const PathParts&) const = default;
};

std::string_view take_component(std::string_view& rest) {
  std::size_t end = 0;
  while (end < rest.size() && !is_sep(rest[end])) {
    ++end;
  }
  const std::string_view c = rest.substr(0, end);
  rest.remove_prefix(end);
  return c;
}

void skip_seps(std::string_view& rest) {
  while (!rest.empty() && is_sep(rest.front())) {
    rest.remove_prefix(1);
  }
}

bool is_drive(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

std::string upper_drive(char c) {
  return std::string(1, (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
}

PathParts split_path(std::string_view p) {
  PathParts out;
  std::string_view rest = p;
  using P = PathParts::Prefix;
  if (rest.size() >= 4 && is_sep(rest[0]) && is_sep(rest[1]) &&
      (rest[2] == '?' || rest[2] == '.') && is_sep(rest[3])) {
    const bool device = rest[2] == '.';
    rest.remove_prefix(4);
    if (device) {
      out.prefix = P::Device;
      out.prefix_a = std::string(take_component(rest));
    } else if (rest.size() >= 3 && (rest.substr(0, 3) == "UNC") &&
               (rest.size() == 3 || is_sep(rest[3]))) {
      rest.remove_prefix(3);
      skip_seps(rest);
      out.prefix = P::VerbatimUnc;
      out.prefix_a = std::string(take_component(rest));
      skip_seps(rest);
      out.prefix_b = std::string(take_component(rest));
    } else if (is_drive(rest)) {
      out.prefix = P::VerbatimDisk;
      out.prefix_a = upper_drive(rest[0]);
      rest.remove_prefix(2);
    } else {
      out.prefix = P::Verbatim;
      out.prefix_a = std::string(take_component(rest));
    }
  } else if (rest.size() >= 3 && is_sep(rest[0]) && is_sep(rest[1]) && !is_sep(rest[2])) {
    rest.remove_prefix(2);
    out.prefix = P::Unc;
    out.prefix_a = std::string(take_component(rest));
    skip_seps(rest);
    out.prefix_b = std::string(take_component(rest));
  } else if (is_drive(rest)) {
    out.prefix = P::Disk;
    out.prefix_a = upper_drive(rest[0]);
    rest.remove_prefix(2);
  }
  // UNC and verbatim prefixes always imply a root.
  out.root =
      (!rest.empty() && is_sep(rest[0])) || out.prefix == P::Unc || out.prefix == P::VerbatimUnc;
  bool first = true;
  while (true) {
    skip_seps(rest);
    if (rest.empty()) {
      break;
    }
    const std::string_view c = take_component(rest);
    const bool leading_dot = first && c == "." && !out.root && out.prefix == P::None;
    first = false;
    if (c == "." && !leading_dot) {
      continue;
    }
    out.parts.push_back(c);
  }
  return out;
}

}  // namespace

bool paths_equal(std::string_view a, std::string_view b) { return split_path(a) == split_path(b); }

bool any_canonical_path_in(std::vector<std::filesystem::path> candidates,
                           const std::vector<std::filesystem::path>& reference) {
  if (candidates.empty() || reference.empty()) {
    return false;
  }
  for (const auto& candidate : candidates) {
    std::error_code ec;
    std::filesystem::path canon = std::filesystem::canonical(candidate, ec);
    const std::string text = ec ? candidate.string() : canon.string();
    for (const auto& r : reference) {
      if (paths_equal(text, r.string())) {
        return true;
      }
    }
  }
  return false;
}

bool is_valid_client_version(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.size() > 64) {
    return false;
  }
  const std::string_view core = t.substr(0, t.find_first_of("-+"));
  if (core.empty()) {
    return false;
  }
  bool nonzero = false;
  std::size_t part = 0;
  for (char c : core) {
    if (c == '.') {
      if (part == 0) {
        return false;
      }
      part = 0;
      continue;
    }
    if (c < '0' || c > '9') {
      return false;
    }
    nonzero = nonzero || c != '0';
    ++part;
  }
  return part > 0 && nonzero;
}

namespace {

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t dot = text.find('.');
    out.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) {
      return out;
    }
    text.remove_prefix(dot + 1);
  }
}

// A core part as a number: an optional "+", then digits; anything else counts as 0.
std::uint64_t core_number(std::string_view part) {
  if (part.starts_with('+')) {
    part.remove_prefix(1);
  }
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  return ec == std::errc() && ptr == part.data() + part.size() && !part.empty() ? n : 0;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) {
    return core_number(a) <=> core_number(b);
  }
  if (na != nb) {
    return na ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  const std::size_t n = std::min(a.size(), b.size());
  const int c = a.substr(0, n).compare(b.substr(0, n));
  if (c != 0) {
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering compare_client_versions(std::string_view a, std::string_view b) {
  // Build metadata does not take part; the rest is the core and the pre-release.
  auto parts = [](std::string_view v) {
    v = trim(v);
    v = v.substr(0, v.find('+'));
    const std::size_t dash = v.find('-');
    return std::pair{v.substr(0, dash), dash == std::string_view::npos
                                            ? std::optional<std::string_view>()
                                            : std::optional(v.substr(dash + 1))};
  };
  const auto [core_a, pre_a] = parts(a);
  const auto [core_b, pre_b] = parts(b);
  const auto ca = split_dots(core_a);
  const auto cb = split_dots(core_b);
  for (std::size_t i = 0; i < std::min(ca.size(), cb.size()); ++i) {
    if (auto c = core_number(ca[i]) <=> core_number(cb[i]); c != 0) {
      return c;
    }
  }
  if (ca.size() != cb.size()) {
    return ca.size() <=> cb.size();
  }
  if (pre_a.has_value() != pre_b.has_value()) {
    return pre_a ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (!pre_a) {
    return std::strong_ordering::equal;
  }
  const auto ia = split_dots(*pre_a);
  const auto ib = split_dots(*pre_b);
  for (std::size_t i = 0; i < std::min(ia.size(), ib.size()); ++i) {
    if (auto c = compare_identifiers(ia[i], ib[i]); c != 0) {
      return c;
    }
  }
  return ia.size() <=> ib.size();
}

std::optional<std::string> keep_valid_client_version(std::string text) {
  const std::string_view t = trim(text);
  if (!is_valid_client_version(t)) {
    return std::nullopt;
  }
  return std::string(t);
}

std::optional<std::string> next_valid_client_version(std::deque<std::string>& candidates) {
  while (!candidates.empty()) {
    std::string front = std::move(candidates.front());
    candidates.pop_front();
    if (auto kept = keep_valid_client_version(std::move(front))) {
      return kept;
    }
  }
  return std::nullopt;
}

std::string_view strip_url_scheme(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    return text;
  }
  const std::string_view scheme = text.substr(0, sep);
  // A scheme starts with a letter: "1a://host" and "://host" have none.
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const bool valid = !scheme.empty() && letter(scheme.front()) &&
                     std::all_of(scheme.begin(), scheme.end(), [&](char c) {
                       return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                              c == '.';
                     });
  return valid ? text.substr(sep + 3) : text;
}

std::string url_host(std::string_view url) {
  std::string_view s = strip_url_scheme(trim(url));
  s = s.substr(0, s.find_first_of("/?#"));
  if (const std::size_t at = s.rfind('@'); at != std::string_view::npos) {
    s.remove_prefix(at + 1);
  }
  if (s.starts_with('[')) {
    s.remove_prefix(1);
    s = s.substr(0, s.find(']'));
  } else {
    s = s.substr(0, s.find(':'));
  }
  while (s.ends_with('.')) {
    s.remove_suffix(1);
  }
  return core::ascii_lower(s);
}

bool host_is_or_under(std::string_view host, std::string_view domain) {
  if (domain.empty()) {
    return false;
  }
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

bool host_matches_domain(std::string_view url, std::span<const std::string> domains) {
  const std::string host = url_host(url);
  if (host.empty()) {
    return false;
  }
  for (const std::string& raw : domains) {
    std::string_view d = raw;
    while (d.starts_with('.')) {
      d.remove_prefix(1);
    }
    const std::string domain = core::ascii_lower(d);
    if (domain.empty()) {
      continue;
    }
    if (host_is_or_under(host, domain)) {
      return true;
    }
  }
  return false;
}

bool is_chat_completions_format(std::string_view name) {
  const std::string n = core::ascii_lower(trim(name));
  for (std::string_view known : {"chat", "chat_completions", "chat-completions", "openai_chat",
                                 "openai-chat", "openai_chat_completions"}) {
    if (n == known) {
      return true;
    }
  }
  return false;
}

namespace {

// The folder resolved through the file system where that works, joined with the file name.
std::filesystem::path canonical_patch_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto dir = std::filesystem::canonical(path.parent_path(), ec);
  return ec ? path : dir / path.filename();
}

}  // namespace

std::vector<std::filesystem::path> filter_dsh_surface_paths(
    const std::filesystem::path& dsh_home, const std::vector<std::string_view>& names,
    std::vector<std::filesystem::path>& listed) {
  std::vector<std::filesystem::path> out;
  for (std::string_view name : names) {
    auto path = dsh_home / "profiles" / std::string(name) / "cordis.patch.yml";
    std::error_code ec;
    if (name != "web" && name != "desktop" && !std::filesystem::exists(path, ec)) {
      continue;
    }
    auto canonical = canonical_patch_path(path);
    if (std::find(listed.begin(), listed.end(), canonical) != listed.end()) {
      continue;
    }
    listed.push_back(std::move(canonical));
    out.push_back(std::move(path));
  }
  return out;
}

std::vector<std::filesystem::path> dsh_all_surfaces(const std::filesystem::path& dsh_home) {
  std::vector<std::filesystem::path> listed;
  return filter_dsh_surface_paths(dsh_home, {"web", "desktop", "headless", "acp"}, listed);
}

std::vector<std::string> json_values_as_texts(const std::vector<json::Value>& values) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    if (value.is_string()) {
      std::string_view t = trim(value.get_ref<const std::string&>());
      if (!t.empty()) {
        out.emplace_back(t);
      }
    } else {
      out.push_back(json::dump_compact(value));
    }
  }
  return out;
}

bool file_text_equals(const std::filesystem::path& path, std::string_view expected) {
  auto bytes = core::fs::read_file_bytes(path);
  if (!bytes) {
    return false;
  }
  const std::string& text = *bytes;
  if (!core::is_valid_utf8(text)) {
    return false;
  }
  std::string unified;
  unified.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    }
    unified += text[i];
  }
  return unified == expected;
}

std::optional<std::pair<std::string, std::string>> gateway_header_entry(std::string_view name,
                                                                        const json::Value& value) {
  std::string_view n = trim(name);
  if (n.empty() || !value.is_string()) {
    return std::nullopt;
  }
  std::string_view v = trim(value.get_ref<const std::string&>());
  if (v.empty()) {
    return std::nullopt;
  }
  return std::make_pair(std::string(n), std::string(v));
}

bool is_codex_executable(const std::optional<std::pair<std::string, std::string>>& parts) {
  if (!parts || parts->first.empty()) {
    return false;
  }
  const std::string& rest = parts->second;
  return rest == "codex" || rest == "codex.exe" || rest == "bin/codex" || rest == "bin/codex.exe";
}

}  // namespace tallowby::live
