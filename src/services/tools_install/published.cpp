/*
 * Looks up the newest published version of a command-line tool and checks whether the installed
 * Node.js can run it. A lookup has two steps: `fetch_latest_source` makes the first requests
 * without knowing the installed version, and `resolve_latest_version` combines that result with
 * the installed version and the update channel, asking a second source only when the first gave
 * nothing usable. Network, parse and shape failures all collapse into an empty optional, so a
 * caller cannot tell them apart. The Node.js half turns a range text into numeric bounds, tests a
 * probed version against them, and reports a requirement only on a definite mismatch.
 */
#include "services/tools_install/published.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "proxy/http_client.hpp"
#include "proxy/upstream_body.hpp"
#include "services/tool_ops.hpp"
#include "services/tools_install/process.hpp"
#include "services/tools_install/tool_table.hpp"
#include "services/tools_install/version_text.hpp"
#include "tools/claude_code/paths.hpp"
#include "core/fs.hpp"

namespace tallowby::services::tools_install {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The returned pointer points into `v`, so it is valid only while that value lives and stays
// unchanged. Null covers both a non-object and a missing key, which lets callers chain lookups
// without checking the shape first.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) {
    return nullptr;
  }
  auto it = v.find(std::string(key));
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (m == nullptr || !m->is_string()) {
    return std::nullopt;
  }
  return m->get<std::string>();
}

// GitHub's API rejects requests that carry no User-Agent, so that header must stay.
std::vector<std::pair<std::string, std::string>> github_headers() {
  std::vector<std::pair<std::string, std::string>> h;
  h.emplace_back("User-Agent", "tallowby");
  h.emplace_back("Accept", "application/vnd.github+json");
  return h;
}

}  // namespace

// A scoped name such as "@scope/tool" becomes "@scope%2ftool", which keeps it one path segment in
// the registry URL. Other characters pass through unescaped.
std::string escape_package_name(std::string_view package) {
  std::string out;
  for (char c : package) {
    if (c == '/') {
      out += "%2f";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string npm_package_info_url(const core::ServiceEndpoints& ep, std::string_view package) {
  return fmt::format("{}/-/package/{}/dist-tags", ep.npm_registry, escape_package_name(package));
}

awaitable<std::optional<json::Value>> fetch_json(
    ::tallowby::proxy::HttpClient& client, std::string url, bool refuse_error_status,
    std::vector<std::pair<std::string, std::string>> headers) {
  ::tallowby::proxy::HttpClientRequest request;
  request.method = "GET";
  request.url = std::move(url);
  for (auto& [name, value] : headers) {
    request.headers.push_back({std::move(name), std::move(value)});
  }
  request.timeout = kRegistryTimeout;
  auto response = co_await client.send(std::move(request));
  if (!response) {
    co_return std::nullopt;
  }
  // Without the flag an error answer is still parsed. The callers that leave it off rely on the
  // fields they look up being absent: an error object without "name" or "tag_name", for example,
  // gives no release version.
  if (refuse_error_status && response->status >= 400 && response->status <= 599) {
    co_return std::nullopt;
  }
  auto body = co_await ::tallowby::proxy::collect_upstream_body(std::move(response->body),
                                                                kRegistryBodyCap, nullptr);
  if (!body) {
    co_return std::nullopt;
  }
  auto parsed = json::parse(body->bytes);
  if (!parsed) {
    co_return std::nullopt;
  }
  co_return std::move(*parsed);
}

awaitable<std::optional<json::Value>> fetch_npm_dist_tags(::tallowby::proxy::HttpClient& client,
                                                          const core::ServiceEndpoints& ep,
                                                          std::string package) {
  auto v = co_await fetch_json(client, npm_package_info_url(ep, package));
  // Valid JSON of another kind, such as an array or a string, counts as a failed lookup, so tags
  // that are present are always an object.
  if (!v || !v->is_object()) {
    co_return std::nullopt;
  }
  co_return v;
}

std::optional<std::string> github_release_version(const json::Value& release) {
  if (!release.is_object()) {
    return std::nullopt;
  }
  // The release title is tried first, and the tag is read only when the title is missing or yields
  // no acceptable version. A title without a version therefore doesn't hide a usable tag.
  if (auto name = string_member(release, "name")) {
    if (auto accepted = accept_published_version(extract_version_text(*name))) {
      return accepted;
    }
  }
  if (auto tag = string_member(release, "tag_name")) {
    std::string_view t = *tag;
    // At most one "v" is dropped, so "v1.4.0" is tested as "1.4.0".
    if (t.starts_with('v')) {
      t.remove_prefix(1);
    }
    return accept_published_version(t);
  }
  return std::nullopt;
}

awaitable<std::optional<std::string>> fetch_github_release_version(
    ::tallowby::proxy::HttpClient& client, const core::ServiceEndpoints& ep, std::string repo) {
  auto v =
      co_await fetch_json(client, fmt::format("{}/repos/{}/releases/latest", ep.github_api, repo),
                          false, github_headers());
  if (!v) {
    co_return std::nullopt;
  }
  co_return github_release_version(*v);
}

// Reads the manifest of exactly one published version, at registry/package/version. A blank "node"
// entry is treated like a missing one, since it states no requirement.
awaitable<std::optional<std::string>> fetch_required_node(::tallowby::proxy::HttpClient& client,
                                                          const core::ServiceEndpoints& ep,
                                                          std::string package,
                                                          std::string version) {
  auto v = co_await fetch_json(
      client, fmt::format("{}/{}/{}", ep.npm_registry, escape_package_name(package), version));
  if (!v) {
    co_return std::nullopt;
  }
  const json::Value* engines = member(*v, "engines");
  if (engines == nullptr) {
    co_return std::nullopt;
  }
  auto node = string_member(*engines, "node");
  if (!node) {
    co_return std::nullopt;
  }
  std::string trimmed(core::trim_white_space(*node));
  if (trimmed.empty()) {
    co_return std::nullopt;
  }
  co_return trimmed;
}

std::optional<std::string> pick_latest_from_dist_tags(const json::Value& tags,
                                                      const std::vector<std::string_view>& extra,
                                                      const std::optional<std::string>& installed) {
  auto latest = string_member(tags, "latest");
  if (!latest) {
    return std::nullopt;
  }
  // The extra tags count only for someone already ahead of "latest", so a user on the normal
  // release line isn't moved to another one. With latest 1.3.0, installed 1.4.0 and an extra tag
  // at 1.5.0, the answer is 1.5.0. If no extra tag beats 1.3.0, the answer is 1.3.0, even though
  // that is older than the installed copy.
  if (installed && !extra.empty() && version_greater(*installed, *latest)) {
    std::string best = *latest;
    for (auto tag : extra) {
      if (auto v = string_member(tags, tag); v && version_greater(*v, best)) {
        best = *v;
      }
    }
    return best;
  }
  return latest;
}

std::optional<std::string> claude_latest_from_dist_tags(
    const json::Value& tags, const std::optional<std::string>& channel,
    const std::optional<std::string>& installed) {
  // On the stable channel the "stable" tag is returned as it is, without comparing it to the
  // installed version. If the tag is missing, the general rule below takes over.
  if (channel && *channel == "stable") {
    if (auto stable = string_member(tags, "stable")) {
      return stable;
    }
  }
  return pick_latest_from_dist_tags(tags, tool_spec_or_fallback("claude").extra_dist_tags,
                                    installed);
}

std::optional<std::string> opencode_latest_from_dist_tags(
    const std::optional<json::Value>& legacy, const std::optional<json::Value>& cli,
    const std::optional<std::string>& installed) {
  // The installed version decides which of the two packages is consulted, and the other one's tags
  // are ignored even if they were fetched. With nothing installed, the legacy package is used. The
  // CLI branch passes no extra tags, so it yields plain "latest".
  if (installed && is_opencode_cli_version(*installed)) {
    return cli ? pick_latest_from_dist_tags(*cli, {}, installed) : std::nullopt;
  }
  return legacy ? pick_latest_from_dist_tags(
                      *legacy, tool_spec_or_fallback("opencode").extra_dist_tags, installed)
                : std::nullopt;
}

// Only a strictly newer installed version suppresses the candidate. An equal one still returns it,
// so callers can report the copy as up to date.
std::optional<std::string> unless_installed_newer(const std::optional<std::string>& candidate,
                                                  const std::optional<std::string>& installed) {
  if (!candidate) {
    return std::nullopt;
  }
  if (installed && version_greater(*installed, *candidate)) {
    return std::nullopt;
  }
  return candidate;
}

std::optional<std::string> read_claude_update_channel(const std::filesystem::path& home) {
  auto text = core::fs::read_file_bytes(tools::claude_code::claude_settings_path(home));
  if (!text) {
    return std::nullopt;
  }
  auto parsed = json::parse(*text);
  if (!parsed) {
    return std::nullopt;
  }
  auto channel = string_member(*parsed, "autoUpdatesChannel");
  if (!channel) {
    return std::nullopt;
  }
  // `claude_latest_from_dist_tags` compares the channel with "stable" exactly, so the trimming and
  // lower-casing here are what make " Stable " match.
  return core::ascii_lower(core::trim_white_space(*channel));
}

awaitable<LatestSource> fetch_latest_source(::tallowby::proxy::HttpClient& client,
                                            const core::ServiceEndpoints& ep, std::string tool) {
  const ToolSpec& spec = tool_spec_or_fallback(tool);
  // This must come before the general npm branch, which would also accept this tool but fetch only
  // one of its two packages. The installed version isn't known yet, so both sets of tags are
  // requested concurrently. A failed lookup is an ordinary empty result, not an exception, so it
  // doesn't cancel the other request.
  if (tool == "opencode" && spec.npm_package) {
    // No structured bindings across a co_await: this compiler keeps them out of the frame.
    auto both = co_await (fetch_npm_dist_tags(client, ep, std::string(*spec.npm_package)) &&
                          fetch_npm_dist_tags(client, ep, std::string(kOpenCodeCliPackage)));
    co_return OpenCodeDistTags{std::move(std::get<0>(both)), std::move(std::get<1>(both))};
  }
  if (tool == "hermes") {
    auto release = co_await fetch_github_release_version(client, ep, "NousResearch/hermes-agent");
    co_return HermesRelease{std::move(release)};
  }
  if (tool == "agy") {
    // The processor architecture in the manifest name is fixed when the program is built. Error
    // statuses are refused here, so a JSON error body isn't read as a manifest.
    auto manifest = co_await fetch_json(
        client,
        fmt::format("{}/manifests/{}_{}.json", ep.antigravity_manifests, "linux",
#if defined(__aarch64__)
                    "arm64"
#else
                    "amd64"
#endif
                    ),
        true);
    std::optional<std::string> version;
    if (manifest) {
      if (auto v = string_member(*manifest, "version")) {
        version = accept_published_version(*v);
      }
    }
    co_return Resolved{version};
  }
  if (spec.npm_package) {
    auto tags = co_await fetch_npm_dist_tags(client, ep, std::string(*spec.npm_package));
    co_return NpmDistTags{std::move(tags)};
  }
  // A tool with no source above still gets a well-formed answer that holds no version.
  co_return Resolved{std::nullopt};
}

awaitable<std::optional<std::string>> resolve_latest_version(::tallowby::proxy::HttpClient& client,
                                                             const core::ServiceEndpoints& ep,
                                                             LatestSource source, std::string tool,
                                                             std::optional<std::string> installed,
                                                             std::optional<std::string> channel) {
  // The alternative held by `source` selects the rule, so `tool` must be the same one that was
  // passed to `fetch_latest_source`.
  if (auto* npm = std::get_if<NpmDistTags>(&source)) {
    if (!npm->tags) {
      co_return std::nullopt;
    }
    if (tool == "claude") {
      co_return claude_latest_from_dist_tags(*npm->tags, channel, installed);
    }
    co_return pick_latest_from_dist_tags(*npm->tags, tool_spec_or_fallback(tool).extra_dist_tags,
                                         installed);
  }
  if (auto* oc = std::get_if<OpenCodeDistTags>(&source)) {
    auto picked = opencode_latest_from_dist_tags(oc->legacy, oc->cli, installed);
    // The GitHub fallback is for users of the legacy package or with nothing installed. When a CLI
    // version is installed and its tags failed, the answer stays empty and isn't filled from the
    // release list.
    if (!picked && !(installed && is_opencode_cli_version(*installed))) {
      co_return co_await fetch_github_release_version(client, ep, "anomalyco/opencode");
    }
    co_return picked;
  }
  if (auto* hermes = std::get_if<HermesRelease>(&source)) {
    // A release version from GitHub is returned without comparison. Only the PyPI fallback is
    // filtered against the installed copy: with 0.5.0 installed and 0.4.0 on PyPI, the result is
    // empty.
    if (hermes->version) {
      co_return hermes->version;
    }
    auto v =
        co_await fetch_json(client, fmt::format("{}/pypi/{}/json", ep.pypi_api, "hermes-agent"));
    std::optional<std::string> candidate;
    if (v) {
      if (const json::Value* info = member(*v, "info")) {
        candidate = string_member(*info, "version");
      }
    }
    co_return unless_installed_newer(candidate, installed);
  }
  // `std::get` throws if another alternative is held, so a new alternative in `LatestSource` needs
  // its own branch before this line.
  co_return std::get<Resolved>(source).version;
}

// ---- Node.js requirement --------------------------------------------------------------------

std::optional<std::vector<std::uint64_t>> parse_partial_version(std::string_view text) {
  while (text.starts_with('v')) {
    text.remove_prefix(1);
  }
  // Pre-release and build suffixes are cut off before the numbers are read, so "20.1.0-rc.1" reads
  // as 20, 1, 0.
  text = text.substr(0, text.find_first_of("-+"));
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    const std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // The length of the result records how precise the text was, which `comparator_bounds` depends
    // on. "18.x" gives {18} and "*" gives an empty list; whatever follows the wildcard isn't
    // examined.
    if (piece == "*" || piece == "x" || piece == "X") {
      return out;
    }
    // Empty text, a trailing dot as in "18." and a doubled dot all end up here and make the text
    // unreadable.
    if (piece.empty()) {
      return std::nullopt;
    }
    std::uint64_t v = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying that v * 10 + d still fits in 64 bits, because unsigned overflow
      // would wrap silently to a small number.
      if (v > (UINT64_MAX - d) / 10) {
        return std::nullopt;
      }
      v = v * 10 + d;
    }
    out.push_back(v);
    if (out.size() > 3) {
      return std::nullopt;
    }
    if (dot == std::string_view::npos) {
      return out;
    }
    start = dot + 1;
  }
}

// Turns one operator and a partial version into bounds that must all hold. An empty list means "no
// restriction", while no value means the comparator can't be expressed; callers must keep the two
// apart.
std::optional<std::vector<VersionBound>> comparator_bounds(std::string_view op,
                                                           const std::vector<std::uint64_t>& nums) {
  const std::size_t n = nums.size();
  VersionBound b{};
  std::uint64_t v[3] = {0, 0, 0};
  for (std::size_t i = 0; i < n && i < 3; ++i) {
    v[i] = nums[i];
  }
  auto make = [](BoundKind k, const std::uint64_t x[3]) {
    return VersionBound{k, {x[0], x[1], x[2]}};
  };
  // `bump` is the lowest version above everything the partial version covers: {18} gives 19.0.0
  // and {18, 2} gives 18.3.0. It serves as the exclusive upper end wherever fewer than three
  // numbers were written.
  std::uint64_t bump[3] = {v[0], v[1], v[2]};
  if (n > 0) {
    bump[n - 1] += 1;
    for (std::size_t i = n; i < 3; ++i) {
      bump[i] = 0;
    }
  }
  (void)b;
  if (op.empty() || op == "=") {
    if (n == 0) {
      return std::vector<VersionBound>{};
    }
    // A full version is pinned from both sides. A partial one spans its whole family, so "18"
    // means at least 18.0.0 and below 19.0.0.
    if (n == 3) {
      return std::vector{make(BoundKind::AtLeast, v), make(BoundKind::AtMost, v)};
    }
    return std::vector{make(BoundKind::AtLeast, v), make(BoundKind::Less, bump)};
  }
  if (op == "<") {
    if (n == 0) {
      return std::nullopt;
    }
    return std::vector{make(BoundKind::Less, v)};
  }
  if (op == ">") {
    if (n == 0) {
      return std::nullopt;
    }
    if (n == 3) {
      return std::vector{make(BoundKind::Greater, v)};
    }
    // ">18" excludes the whole 18 family, so it becomes at least 19.0.0, not just above 18.0.0.
    return std::vector{make(BoundKind::AtLeast, bump)};
  }
  if (op == ">=") {
    if (n == 0) {
      return std::vector<VersionBound>{};
    }
    return std::vector{make(BoundKind::AtLeast, v)};
  }
  if (op == "<=") {
    if (n == 0) {
      return std::vector<VersionBound>{};
    }
    if (n == 3) {
      return std::vector{make(BoundKind::AtMost, v)};
    }
    // "<=18" includes the whole 18 family, so it becomes below 19.0.0. With three numbers the
    // limit is the exact version.
    return std::vector{make(BoundKind::Less, bump)};
  }
  if (op == "^" || op == "~") {
    if (n == 0) {
      return std::vector<VersionBound>{};
    }
    std::uint64_t lim[3] = {0, 0, 0};
    if (op == "^") {
      // The caret allows changes to the right of the first non-zero number: "^1.2.3" ends below
      // 2.0.0, "^0.2.3" below 0.3.0 and "^0.0.3" below 0.0.4. The count matters when the numbers
      // are zero: "^0" ends below 1.0.0 and "^0.0" below 0.1.0.
      if (n == 1 || v[0] != 0) {
        lim[0] = v[0] + 1;
      } else if (v[1] != 0 || n == 2) {
        lim[1] = v[1] + 1;
      } else {
        lim[2] = v[2] + 1;
      }
    } else if (n == 1) {
      // The tilde keeps the minor number when one was written: "~1.2.3" ends below 1.3.0, while
      // "~1" ends below 2.0.0.
      lim[0] = v[0] + 1;
    } else {
      lim[0] = v[0];
      lim[1] = v[1] + 1;
    }
    return std::vector{make(BoundKind::AtLeast, v), make(BoundKind::Less, lim)};
  }
  return std::nullopt;
}

bool bound_matches(const std::uint64_t version[3], const VersionBound& bound) {
  // The tuples compare number by number from the major on, so 18.20.0 ranks above 18.9.0, which a
  // text comparison would get wrong.
  const auto c =
      std::tie(version[0], version[1], version[2]) <=> std::tie(bound.v[0], bound.v[1], bound.v[2]);
  switch (bound.kind) {
    case BoundKind::AtLeast:
      return c >= 0;
    case BoundKind::Greater:
      return c > 0;
    case BoundKind::AtMost:
      return c <= 0;
    case BoundKind::Less:
      return c < 0;
  }
  return false;
}

RangeAnswer node_range_satisfied(std::string_view range, std::string_view node_version) {
  std::string_view nv = core::trim_white_space(node_version);
  while (nv.starts_with('v')) {
    nv.remove_prefix(1);
  }
  auto parsed = parse_tool_version(nv);
  if (!parsed) {
    return RangeAnswer::Undecided;
  }
  // Only the three numbers take part; a pre-release suffix on the Node.js version has no effect on
  // the answer.
  const std::uint64_t version[3] = {parsed->major, parsed->minor, parsed->patch};
  RangeAnswer running = RangeAnswer::NotSatisfied;
  std::size_t start = 0;
  for (;;) {
    const auto bar = range.find("||", start);
    const std::string_view alt =
        range.substr(start, bar == std::string_view::npos ? bar : bar - start);
    std::vector<std::string_view> tokens;
    {
      std::size_t i = 0;
      while (i < alt.size()) {
        while (i < alt.size() && core::is_white_space(static_cast<unsigned char>(alt[i]))) {
          ++i;
        }
        std::size_t j = i;
        while (j < alt.size() && !core::is_white_space(static_cast<unsigned char>(alt[j]))) {
          ++j;
        }
        if (j > i) {
          tokens.push_back(alt.substr(i, j - i));
        }
        i = j;
      }
    }
    std::vector<VersionBound> bounds;
    bool undecided = false;
    // A hyphen range needs blanks around the dash to arrive as three tokens. "18 - 20" becomes at
    // least 18.0.0 and below 21.0.0, because the upper end is partial.
    if (tokens.size() == 3 && tokens[1] == "-") {
      auto lo = parse_partial_version(tokens[0]);
      auto hi = parse_partial_version(tokens[2]);
      auto lb = lo ? comparator_bounds(">=", *lo) : std::nullopt;
      auto hb = hi ? comparator_bounds("<=", *hi) : std::nullopt;
      if (!lb || !hb) {
        undecided = true;
      } else {
        bounds = *lb;
        bounds.insert(bounds.end(), hb->begin(), hb->end());
      }
    } else {
      // Holds an operator that stood alone, as in ">= 18", until the next token supplies its
      // version.
      std::optional<std::string_view> pending;
      for (std::string_view token : tokens) {
        std::string_view op;
        // The two-character operators must come first; otherwise ">=18" would match ">" and leave
        // "=18", which can't be read as a version.
        for (std::string_view candidate : {">=", "<=", ">", "<", "=", "^", "~"}) {
          if (token.starts_with(candidate)) {
            op = candidate;
            token.remove_prefix(candidate.size());
            break;
          }
        }
        if (pending) {
          // Two operators in a row, as in ">= <20", have no clear meaning, so the alternative is
          // given up.
          if (!op.empty()) {
            undecided = true;
            break;
          }
          op = *pending;
        }
        if (token.empty()) {
          pending = op;
          continue;
        }
        auto nums = parse_partial_version(token);
        auto b = nums ? comparator_bounds(op, *nums) : std::nullopt;
        if (!b) {
          undecided = true;
          break;
        }
        bounds.insert(bounds.end(), b->begin(), b->end());
        pending.reset();
      }
      // An operator at the end of the alternative never received a version.
      if (pending) {
        undecided = true;
      }
    }
    // Once an alternative was unreadable, the running answer stays Undecided, since that
    // alternative might have matched. A later alternative that holds still returns Satisfied. An
    // alternative without tokens has no bounds, so it holds for any version.
    if (undecided) {
      running = RangeAnswer::Undecided;
    } else if (std::ranges::all_of(
                   bounds, [&](const VersionBound& b) { return bound_matches(version, b); })) {
      return RangeAnswer::Satisfied;
    }
    if (bar == std::string_view::npos) {
      break;
    }
    start = bar + 2;
  }
  return running;
}

std::optional<std::string> installed_node_version(const ToolHost& host, std::string_view tool) {
  const auto records = probe_installation_versions(host, tool);
  const InstallRecord* chosen = nullptr;
  // The copy found first on PATH wins. Without one, a single copy is unambiguous, but several
  // copies give no answer because nothing says which would run.
  for (const auto& r : records) {
    if (r.view.is_path_default) {
      chosen = &r;
      break;
    }
  }
  if (chosen == nullptr && records.size() == 1) {
    chosen = &records.front();
  }
  if (chosen == nullptr) {
    return std::nullopt;
  }
  // npm's launcher is a link into node_modules: the real path tells.
  std::string real = chosen->real_path.string();
  std::string shown = chosen->view.path;
  // Either path may reveal an npm copy, so one match is enough. Copies whose source is "bun" are
  // excluded even when they sit under node_modules.
  if ((real.find("/node_modules/") == std::string::npos &&
       shown.find("/node_modules/") == std::string::npos) ||
      chosen->view.source == "bun") {
    return std::nullopt;
  }
  // Prefers the `node` next to the launcher, since Node.js version managers commonly keep both in
  // one folder; PATH is only the fallback. The error-code overload makes a file-system error count
  // as "not there" instead of throwing.
  std::filesystem::path node = std::filesystem::path(chosen->view.path).parent_path() / "node";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(node, ec)) {
    auto d = find_path_default(host, "node");
    if (!d) {
      return std::nullopt;
    }
    node = d->second;
  }
  const std::string path = host.effective_path ? host.effective_path() : std::string();
  auto run = run_version_bounded(host.run, node, path_with_folder_of(node, path));
  if (!run || run->status != 0) {
    return std::nullopt;
  }
  const std::string text = decode_process_output(run->stdout_text);
  const std::string found = extract_version_text(text);
  // Text that comes back from the extraction unchanged is accepted only if it parses as a version
  // itself, so unrelated output isn't reported as one.
  if (found == text && !parse_tool_version(found)) {
    return std::nullopt;
  }
  return found;
}

awaitable<std::optional<models::NodeRequirement>> update_block(
    ::tallowby::proxy::HttpClient& client, const core::ServiceEndpoints& ep, ToolHost host,
    std::string tool, std::string installed, std::string latest) {
  const NpmTarget target = npm_target_for_version(tool, installed);
  // These cases have no Node.js on this host to check through npm, so they end before a probe or a
  // request is made.
  if (!target.package || tool == "mcode" || tool_wsl_distro(tool)) {
    co_return std::nullopt;
  }
  // The probe starts child processes and waits for them, so it is handed to the blocking runner
  // instead of running inside the coroutine. `host` is moved into the job and must not be used
  // afterwards.
  auto probe = runtime::erased_job(
      [host = std::move(host), tool] { return installed_node_version(host, tool); });
  auto node = co_await runtime::blocking(std::move(probe));
  // The outer optional tells whether the job delivered a result, the inner one whether a Node.js
  // version was found.
  if (!node || !*node) {
    co_return std::nullopt;
  }
  auto range = co_await fetch_required_node(client, ep, *target.package, latest);
  if (!range) {
    co_return std::nullopt;
  }
  // Only a definite mismatch blocks the update; an Undecided range lets it through. With ">=20"
  // and node 18.19.0 the result carries both texts, so the caller can show what is needed and what
  // is there.
  if (node_range_satisfied(*range, **node) != RangeAnswer::NotSatisfied) {
    co_return std::nullopt;
  }
  co_return models::NodeRequirement{*range, **node};
}

}  // namespace tallowby::services::tools_install
