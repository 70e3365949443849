/*
 * Gets repository archives over HTTPS, along with what has to be known first: the token, the
 * platform of the host and the head commit. Callers load the token, let detect_repo_host_kind
 * choose the URL style, and then download by commit or by trying branches in turn. The public
 * operations put a time limit around the private coroutines that do the requests. Errors travel as
 * JSON text that later steps parse again, to add the repository or to recognise a 404. The archive
 * goes into a nameless temporary file that lives as long as its last owner.
 */
#include "services/skills/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <system_error>

#include "core/deadline.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "models/base64_text.hpp"
#include "platform/private_temp.hpp"
#include "proxy/http_client.hpp"
#include "proxy/outbound_clients.hpp"
#include "proxy/upstream_body.hpp"
#include "services/skills/archive.hpp"
#include "services/skills/service_state.hpp"
#include "services/skills/skill_folders.hpp"
#include "services/skills/tree.hpp"

namespace tallowby::services::skills {

namespace {

constexpr std::string_view kBadHeaderToken = "访问令牌含有不能放进请求头的字符";
// GitHub URLs are built and checked against these two origins and only afterwards moved to the
// configured ones by rebase_github_url.
constexpr std::string_view kCanonicalGitHubWeb = "https://github.com";
constexpr std::string_view kCanonicalGitHubApi = "https://api.github.com";

// The message is itself a JSON text with code, context and an optional suggestion.
// add_repo_to_error_context and is_not_found_download_error parse it back, so its shape must stay
// in step with them.
AppError skill_error(std::string_view code,
                     const std::vector<std::pair<std::string, std::string>>& context,
                     std::optional<std::string_view> suggestion) {
  if (suggestion) {
    const std::string s(*suggestion);
    return AppError::message(format_error_json(code, context, &s));
  }
  return AppError::message(format_error_json(code, context, nullptr));
}

AppError invalid_repo_ref(const models::SkillRepo& repo) {
  return skill_error("INVALID_REPO_REF", {{"owner", repo.owner}, {"name", repo.name}},
                     "checkRepoUrl");
}

bool is_github_repo(const models::SkillRepo& repo) { return repo.host == default_skill_repo_host(); }

// The authority ("host" or "host:port") of an origin or URL text, or "".
std::string authority_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return {};
  }
  return std::string(parsed->encoded_authority());
}

bool is_github_url(std::string_view url, const GitHubOrigins& origins) {
  const std::string a = authority_of(url);
  // The empty check comes first: a URL that can't be parsed gives "", which would otherwise equal
  // an origin that can't be parsed either.
  return !a.empty() && (a == authority_of(origins.web) || a == authority_of(origins.api) ||
                        a == authority_of(kCanonicalGitHubWeb) ||
                        a == authority_of(kCanonicalGitHubApi));
}

// With a token the shared client is used. Without one, a client of its own that follows up to 10
// redirects is kept in the service state and reused until the outbound settings change.
Result<std::shared_ptr<proxy::HttpClient>> select_download_client(const RepoFetchEnv& env,
                                                                  bool token) {
  if (token) {
    auto c = env.outbound->shared_http_client(true);
    if (!c) {
      return fail(AppError::message(c.error()));
    }
    return *c;
  }
  SkillServiceState& s = *env.service;
  std::lock_guard lock(s.client_mu);
  // Read before the client is built. If the settings change during the build, the client is stored
  // under the old number and the next call builds a new one.
  const std::uint64_t gen = env.outbound->generation();
  if (s.plain_client && s.plain_client_generation == gen) {
    return s.plain_client;
  }
  proxy::HttpClientOptions settings = proxy::default_client_settings();
  settings.max_redirects = 10;
  auto c = env.outbound->build_http_client(settings, env.outbound->global_proxy_url());
  // After a failed build the previous client stays stored, but its generation no longer matches,
  // so it isn't handed out.
  if (!c) {
    return fail(AppError::message(c.error()));
  }
  s.plain_client = *c;
  s.plain_client_generation = gen;
  return *c;
}

Status add_auth_header(proxy::HeaderList& headers, std::string value) {
  if (!proxy::is_visible_header_value(value)) {
    return fail(AppError::message(std::string(kBadHeaderToken)));
  }
  headers.push_back({"Authorization", std::move(value)});
  return {};
}

Status add_bearer_token(proxy::HeaderList& headers, std::string_view token) {
  return add_auth_header(headers, fmt::format("Bearer {}", token));
}

Status add_basic_token(proxy::HeaderList& headers, std::string_view user, std::string_view token) {
  // The raw token is checked before encoding, because Base64 text would pass the header check
  // whatever the token held.
  if (!proxy::is_visible_header_value(token)) {
    return fail(AppError::message(std::string(kBadHeaderToken)));
  }
  return add_auth_header(headers,
                         fmt::format("Basic {}", models::base64_encode(fmt::format("{}:{}", user, token))));
}

proxy::HeaderList base_headers() { return {{"User-Agent", std::string(kSkillUserAgent)}}; }

// Accepts the full length of a SHA-1 (40) or SHA-256 (64) id in hex of either case; abbreviated
// ids are refused. The all-zero id is refused too, as Git uses it to mean "no object".
bool is_commit_id(std::string_view c) {
  if (c.size() != 40 && c.size() != 64) {
    return false;
  }
  bool nonzero = false;
  for (char ch : c) {
    const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) {
      return false;
    }
    nonzero = nonzero || ch != '0';
  }
  return nonzero;
}

Status validate_repo(const models::SkillRepo& repo) {
  return validate_repo_ref_on_host(repo.host, repo.owner, repo.name, repo.branch);
}

// The archive URL for `ref` with the GitHub origins applied.
Result<std::string> archive_url_for(const RepoFetchEnv& env, const models::SkillRepo& repo,
                                    RepoHostKind kind, std::string_view ref, bool use_api) {
  // use_api is true when there is a token. Only repositories on the GitHub host are moved to the
  // configured origins.
  std::string url = TRY(build_archive_url(repo.host, repo.owner, repo.name, kind, ref, use_api));
  return is_github_repo(repo) ? rebase_github_url(url, env.github) : url;
}

// Tries the candidates in order and returns the first archive together with the branch it came
// from. Only a 404 moves on to the next name; a timeout, a refused token or an oversized archive
// would not be cured by another branch.
awaitable<Result<DownloadedArchive>> archive_by_branches(RepoFetchEnv env, models::SkillRepo repo,
                                                         RepoHostKind kind,
                                                         std::optional<std::string> token) {
  std::optional<AppError> last_not_found;
  for (const std::string& branch : branch_candidates(repo.branch)) {
    auto url = archive_url_for(env, repo, kind, branch, token.has_value());
    if (!url) {
      co_return fail(url.error());
    }
    auto file = co_await download_archive(env, *url, token);
    if (file) {
      co_return DownloadedArchive{std::move(*file), branch};
    }
    if (is_not_found_download_error(file.error())) {
      last_not_found = file.error();
      continue;
    }
    co_return fail(add_repo_to_error_context(file.error(), repo));
  }
  // Always set here: branch_candidates gives at least two names, and a pass of the loop that
  // doesn't return has stored its 404.
  co_return fail(add_repo_to_error_context(*last_not_found, repo));
}

// Walks the branches as archive_by_branches does, but finds token and platform itself and unpacks
// the archive. An archive that can't be unpacked ends the call; the next branch is not tried.
awaitable<Result<ExtractedRepo>> extract_by_branches(RepoFetchEnv env, models::SkillRepo repo) {
  // Read before the token, so that a platform probed with a token that has since changed is not
  // remembered.
  const std::uint64_t generation = env.service->discovery.generation.load();
  auto token = co_await load_repo_token(env, repo.host);
  if (!token) {
    co_return fail(token.error());
  }
  const RepoHostKind kind = co_await detect_repo_host_kind(env, repo, *token, generation);
  std::optional<AppError> last_not_found;
  for (const std::string& branch : branch_candidates(repo.branch)) {
    auto url = archive_url_for(env, repo, kind, branch, token->has_value());
    if (!url) {
      co_return fail(url.error());
    }
    auto file = co_await download_archive(env, *url, *token);
    if (!file) {
      if (is_not_found_download_error(file.error())) {
        last_not_found = file.error();
        continue;
      }
      co_return fail(add_repo_to_error_context(file.error(), repo));
    }
    ArchiveFile archive = std::move(*file);
    // The copy of archive in the job keeps the file open until unpacking is over.
    auto job = runtime::erased_job([archive]() -> Result<std::shared_ptr<TempDir>> {
      TempDir dir = TRY(extract_downloaded_archive(archive->path()));
      return std::make_shared<TempDir>(std::move(dir));
    });
    auto extracted = co_await runtime::blocking(std::move(job));
    // The outer result tells whether the job ran to its end, the inner one below whether unpacking
    // worked.
    if (!extracted) {
      co_return fail(AppError::message(
          fmt::format("解压归档任务异常中止: {}", extracted.error().display())));
    }
    if (!*extracted) {
      co_return fail(add_repo_to_error_context(extracted->error(), repo));
    }
    co_return ExtractedRepo{std::move(**extracted), branch};
  }
  co_return fail(add_repo_to_error_context(*last_not_found, repo));
}

// Reads the server's list of refs to learn the commit and name of the wanted branch. Whatever goes
// wrong gives nothing instead of an error, and the caller then downloads by branch name.
awaitable<std::optional<HeadRef>> git_head_request(RepoFetchEnv env, models::SkillRepo repo,
                                                   RepoHostKind kind,
                                                   std::optional<std::string> token) {
  auto url = build_git_refs_url(repo);
  if (!url) {
    co_return std::nullopt;
  }
  const std::string target = is_github_repo(repo) ? rebase_github_url(*url, env.github) : *url;
  auto client = select_download_client(env, token.has_value());
  if (!client) {
    co_return std::nullopt;
  }
  proxy::HttpClientRequest req;
  req.url = target;
  req.headers = base_headers();
  if (token) {
    // The token goes as the password of Basic authentication here, unlike the Bearer header of the
    // archive requests, so it needs a user name, and that differs by platform.
    const std::string_view user = kind == RepoHostKind::GitLab ? "oauth2" : "x-access-token";
    if (!add_basic_token(req.headers, user, *token)) {
      co_return std::nullopt;
    }
  }
  req.timeout = env.service->limits.probe_timeout;
  auto sent = co_await (*client)->send(std::move(req));
  if (!sent || sent->status < 200 || sent->status > 299) {
    co_return std::nullopt;
  }
  const std::size_t cap = env.service->limits.refs_body_bytes;
  proxy::ByteStream stream = proxy::upstream_body_stream(std::move(sent->body));
  std::string buffer;
  for (;;) {
    auto item = co_await stream();
    if (!item) {
      break;
    }
    if (!*item) {
      co_return std::nullopt;
    }
    const std::string& chunk = **item;
    // buffer never grows past cap, so the subtraction can't wrap. With a cap of 100 and 90 bytes
    // held, a chunk of 30 adds 10.
    buffer.append(chunk, 0, std::min(chunk.size(), cap - buffer.size()));
    // Parsed again from the start after each chunk, so the answer is returned as soon as the
    // wanted ref has arrived and the rest of a long list needn't be read.
    const RefParse parsed = parse_ref_advertisement(buffer, repo.branch, false);
    switch (parsed.kind) {
      case RefParse::Kind::Found:
        co_return parsed.head;
      case RefParse::Kind::NeedMoreData:
        if (buffer.size() >= cap) {
          co_return std::nullopt;
        }
        // Leaves the switch only; the loop goes on to the next chunk.
        break;
      default:
        co_return std::nullopt;
    }
  }
  // The body has ended, and the last argument tells the parser that nothing more will come.
  const RefParse last = parse_ref_advertisement(buffer, repo.branch, true);
  if (last.kind == RefParse::Kind::Found) {
    co_return last.head;
  }
  co_return std::nullopt;
}

// Asks the host for its version to tell Gitea from GitLab. Nothing means undecided:
// detect_repo_host_kind then assumes GitLab for this call without remembering it, so a passing
// network failure doesn't settle the platform.
awaitable<std::optional<RepoHostKind>> probe_host(RepoFetchEnv env, std::string host,
                                                  std::optional<std::string> token) {
  proxy::HttpClientRequest req;
  req.url = fmt::format("https://{}/api/v1/version", host);
  req.headers = base_headers();
  // A token that can't go into a header leaves the platform undecided; the request is not sent
  // without it.
  if (token && !add_bearer_token(req.headers, *token)) {
    co_return std::nullopt;
  }
  auto client = select_download_client(env, token.has_value());
  if (!client) {
    TLOG_WARN(kDownloadLogTarget, "探测 {} 的平台失败，按 GitLab 处理: {}", host,
              client.error().display());
    co_return std::nullopt;
  }
  req.timeout = env.service->limits.probe_timeout;
  auto sent = co_await (*client)->send(std::move(req));
  if (!sent) {
    TLOG_WARN(kDownloadLogTarget, "探测 {} 的平台失败，按 GitLab 处理: {}", host,
              sent.error().text);
    co_return std::nullopt;
  }
  const std::size_t cap = env.service->limits.probe_body_bytes;
  proxy::ByteStream stream = proxy::upstream_body_stream(std::move(sent->body));
  std::string body;
  while (body.size() < cap) {
    auto item = co_await stream();
    if (!item) {
      break;
    }
    if (!*item) {
      TLOG_WARN(kDownloadLogTarget, "探测 {} 的平台失败，按 GitLab 处理: {}", host,
                item->error());
      co_return std::nullopt;
    }
    body += **item;
  }
  const bool complete = body.size() <= cap;
  co_return classify_probe_response(sent->status, body, complete, token.has_value());
}

}  // namespace

// ---- anonymous file ----------------------------------------------------------------------

Result<std::shared_ptr<AnonymousFile>> AnonymousFile::create() {
  const std::filesystem::path dir = TRY(platform::private_temp_dir());
  // O_TMPFILE creates a file without a directory entry, so the kernel frees it when the last
  // descriptor is closed, even after a crash. O_CLOEXEC keeps it from programs started by this
  // process.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(AppError::io(dir.string(), std::error_code(errno, std::generic_category())));
  }
  return std::shared_ptr<AnonymousFile>(new AnonymousFile(fd));
}

// The text given by path() refers to this descriptor, so it is of use only while the object lives.
AnonymousFile::~AnonymousFile() { ::close(fd_); }

Status AnonymousFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than offered, so the loop goes on with the rest; an interrupted
    // call is repeated. An empty input writes nothing and succeeds.
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(AppError::io(path(), std::error_code(errno, std::generic_category())));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Lets code that wants a file name open the nameless file. On Linux, opening this path gives a new
// file description starting at offset 0, so a reader begins at the first byte although the writer
// stands at the end.
std::string AnonymousFile::path() const { return fmt::format("/proc/self/fd/{}", fd_); }

// ---- errors ------------------------------------------------------------------------------

std::string_view http_status_suggestion(std::string_view status, bool token_sent,
                                        bool github_host) {
  // The status is compared as the three-digit text that download_archive makes. A token that was
  // sent changes the advice: 401 gives "http401Token" with one and "httpAuthRequired" without.
  if (status == "401") {
    return token_sent ? "http401Token" : "httpAuthRequired";
  }
  if (status == "403") {
    if (token_sent) {
      return "http403Token";
    }
    // Only reached without a token. The host matters for this status alone: GitHub gets "http403",
    // other hosts are treated as asking for a login.
    return github_host ? "http403" : "httpAuthRequired";
  }
  if (status == "404") {
    return token_sent ? "http404Token" : "http404";
  }
  if (status == "429") {
    return "http429";
  }
  return "checkNetwork";
}

// Parses the JSON message and sets owner and name in its context, replacing any already there. A
// message that isn't a JSON object with a context object comes back unchanged, so plain-text
// errors can be passed in as well.
AppError add_repo_to_error_context(const AppError& e, const models::SkillRepo& repo) {
  auto v = json::parse(e.display());
  if (!v || !v->is_object()) {
    return e;
  }
  auto ctx = v->find("context");
  if (ctx == v->end() || !ctx->is_object()) {
    return e;
  }
  (*ctx)["owner"] = repo.owner;
  (*ctx)["name"] = repo.name;
  return AppError::message(json::dump_compact(*v));
}

// True only for the code "DOWNLOAD_FAILED" with the status "404" as text; a numeric 404 would not
// match. It still holds after add_repo_to_error_context, which discover_skills_in_repo needs,
// since download_commit_archive adds the repository first.
bool is_not_found_download_error(const AppError& e) {
  auto v = json::parse(e.display());
  if (!v || !v->is_object()) {
    return false;
  }
  auto code = v->find("code");
  auto ctx = v->find("context");
  if (code == v->end() || *code != "DOWNLOAD_FAILED" || ctx == v->end() || !ctx->is_object()) {
    return false;
  }
  auto status = ctx->find("status");
  return status != ctx->end() && *status == "404";
}

AppError download_timeout_error(const models::SkillRepo& repo) {
  // The timeout shown is fixed text and isn't taken from the limits in the service state; the same
  // goes for the stalled error below.
  return skill_error("DOWNLOAD_TIMEOUT",
                     {{"owner", repo.owner}, {"name", repo.name}, {"timeout", "600"}},
                     "checkNetwork");
}

AppError download_stalled_error() {
  return skill_error("DOWNLOAD_STALLED", {{"timeout", "60"}}, "checkNetwork");
}

// ---- URLs --------------------------------------------------------------------------------

std::vector<std::string> branch_candidates(std::string_view branch) {
  // "dev" gives dev, main, master; "master" gives master, main; a request for the default branch
  // gives main, master. The list is never empty, and the callers that read their last 404 after
  // the loop count on that.
  std::vector<std::string> out;
  if (!is_auto_branch(branch)) {
    out.emplace_back(branch);
  }
  for (std::string_view fallback : {std::string_view("main"), std::string_view("master")}) {
    if (std::find(out.begin(), out.end(), fallback) == out.end()) {
      out.emplace_back(fallback);
    }
  }
  return out;
}

// Builds the URL as text, parses it and compares the parts with what was meant. A character in
// owner or name that shifted the structure, such as one that starts a query or a fragment, would
// show up as a difference.
Result<std::string> build_git_refs_url(const models::SkillRepo& repo) {
  TRY_VOID(validate_repo(repo));
  const std::string path = fmt::format("/{}/{}.git/info/refs", repo.owner, repo.name);
  const std::string text = fmt::format("https://{}{}?service=git-upload-pack", repo.host, path);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return fail(
        AppError::message(fmt::format("Invalid git refs URL: {}", parsed.error().message())));
  }
  const auto& u = *parsed;
  std::string host(u.encoded_host());
  // repo.host may carry a port, while the parser returns host and port apart, so they are joined
  // again for the comparison.
  if (u.has_port()) {
    host += ":" + std::string(u.port());
  }
  const bool ok = u.scheme() == "https" && host == repo.host && !u.has_userinfo() &&
                  !u.has_fragment() && u.encoded_path() == path &&
                  u.encoded_query() == "service=git-upload-pack";
  if (!ok) {
    return fail(invalid_repo_ref(repo));
  }
  return text;
}

Result<std::string> build_commit_archive_url(const models::SkillRepo& repo, RepoHostKind kind,
                                             std::string_view commit, bool use_api) {
  TRY_VOID(validate_repo(repo));
  // The commit comes from a server's answer and goes into the URL path, so its form is checked
  // first.
  if (!is_commit_id(commit)) {
    return fail(invalid_repo_ref(repo));
  }
  // Other platforms accept a commit wherever a branch can stand, so the general builder is used
  // with the commit as ref.
  if (!is_github_repo(repo)) {
    return build_archive_url(repo.host, repo.owner, repo.name, kind, commit, use_api);
  }
  // GitHub has two forms: the API's zipball path when there is a token, and the .zip path of the
  // web site otherwise. The result names the canonical host; download_commit_archive moves it to
  // the configured origin.
  const std::string host(authority_of(use_api ? kCanonicalGitHubApi : kCanonicalGitHubWeb));
  const std::string path = use_api
                               ? fmt::format("/repos/{}/{}/zipball/{}", repo.owner, repo.name, commit)
                               : fmt::format("/{}/{}/archive/{}.zip", repo.owner, repo.name, commit);
  const std::string text = fmt::format("https://{}{}", host, path);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return fail(
        AppError::message(fmt::format("Invalid archive URL: {}", parsed.error().message())));
  }
  const auto& u = *parsed;
  const bool ok = u.scheme() == "https" && u.encoded_host() == host && !u.has_port() &&
                  !u.has_userinfo() && !u.has_query() && !u.has_fragment() &&
                  u.encoded_path() == path;
  if (!ok) {
    return fail(invalid_repo_ref(repo));
  }
  return text;
}

// Replaces the canonical GitHub origin at the start of a URL by the configured one and keeps the
// rest. Any other URL comes back unchanged.
std::string rebase_github_url(std::string_view url, const GitHubOrigins& origins) {
  for (const auto& [canonical, origin] : {std::pair{kCanonicalGitHubApi, std::string_view(origins.api)},
                                          std::pair{kCanonicalGitHubWeb, std::string_view(origins.web)}}) {
    // The prefix must end the URL or be followed by a slash, so a longer host name that merely
    // begins with github.com isn't taken for it. The size is tested first, so the index stays in
    // range.
    if (url.starts_with(canonical) &&
        (url.size() == canonical.size() || url[canonical.size()] == '/')) {
      std::string out(origin);
      // The kept rest begins with its own slash, so slashes at the end of the origin would be
      // doubled.
      while (!out.empty() && out.back() == '/') {
        out.pop_back();
      }
      out.append(url.substr(canonical.size()));
      return out;
    }
  }
  return std::string(url);
}

// Nothing means the answer says nothing about the platform. A complete 200 answer holding a JSON
// object with a text "version" means Gitea; whatever else remains, such as a 404 or a 200 with an
// HTML page, means GitLab.
std::optional<RepoHostKind> classify_probe_response(std::uint16_t status, std::string_view body,
                                                    bool body_complete, bool token_sent) {
  // Server errors and rate limits may pass, and a 401 despite a token speaks about the token. A
  // 401 without a token does count and gives GitLab.
  if (status >= 500 || status == 429 || (status == 401 && token_sent)) {
    return std::nullopt;
  }
  if (status != 200 || !body_complete) {
    return RepoHostKind::GitLab;
  }
  auto v = json::parse(body);
  if (v && v->is_object()) {
    auto version = v->find("version");
    if (version != v->end() && version->is_string()) {
      return RepoHostKind::Gitea;
    }
  }
  return RepoHostKind::GitLab;
}

// ---- operations --------------------------------------------------------------------------

awaitable<Result<std::optional<std::string>>> load_repo_token(RepoFetchEnv env, std::string host) {
  // The job gets its own share of the store and its own copy of the host. Without a store the
  // answer is "no token", which is a success; a store that fails is an error and stops the
  // callers.
  std::shared_ptr<RepoTokenStore> tokens = env.service->tokens;
  auto job = runtime::erased_job([tokens, host]() -> Result<std::optional<std::string>> {
    if (!tokens) {
      return std::optional<std::string>();
    }
    return tokens->get(host);
  });
  auto r = co_await runtime::blocking(std::move(job));
  if (!r) {
    co_return fail(r.error());
  }
  co_return std::move(*r);
}

awaitable<RepoHostKind> detect_repo_host_kind(RepoFetchEnv env, models::SkillRepo repo,
                                              std::optional<std::string> token,
                                              std::uint64_t generation) {
  if (is_github_repo(repo)) {
    co_return RepoHostKind::GitHub;
  }
  // A host that is neither GitHub nor custom needs no request. Only custom hosts are looked up and
  // probed below.
  if (!is_custom_repo_host(repo.host)) {
    co_return RepoHostKind::GitLab;
  }
  DiscoveryCache& cache = env.service->discovery;
  {
    std::lock_guard lock(cache.host_kinds.mu);
    auto it = cache.host_kinds.kinds.find(repo.host);
    if (it != cache.host_kinds.kinds.end()) {
      co_return it->second;
    }
  }
  // The lock is not held during the request, so two calls may probe the same host at once; both
  // write their finding under the lock.
  auto decided = co_await probe_host(env, repo.host, token);
  if (!decided) {
    co_return RepoHostKind::GitLab;
  }
  {
    std::lock_guard lock(cache.host_kinds.mu);
    // If the host was invalidated during the probe, the finding serves this call but is not
    // remembered.
    if (cache.generation.load() == generation) {
      cache.host_kinds.kinds[repo.host] = *decided;
    }
  }
  co_return *decided;
}

// Streams the body into an AnonymousFile under two limits: the wait for the response head and for
// each chunk, and the total size. The limit on the whole download is set by the callers.
awaitable<Result<ArchiveFile>> download_archive(RepoFetchEnv env, std::string url,
                                                std::optional<std::string> token) {
  const DownloadLimits limits = env.service->limits;
  auto client = select_download_client(env, token.has_value());
  if (!client) {
    co_return fail(client.error());
  }
  proxy::HttpClientRequest req;
  req.url = url;
  req.headers = base_headers();
  if (token) {
    if (auto st = add_bearer_token(req.headers, *token); !st) {
      co_return fail(st.error());
    }
  }
  // The repository-level limit around this call ends it first; the client's own is a backstop.
  req.timeout = limits.repo_timeout + limits.stall_timeout;
  // Bounds only the wait for the status and headers; the chunks are timed in the loop below.
  req.head_deadline = std::chrono::steady_clock::now() + limits.stall_timeout;
  auto sent = co_await (*client)->send(std::move(req));
  if (!sent) {
    if (sent.error().failure == proxy::SendFailure::HeadDeadline) {
      co_return fail(download_stalled_error());
    }
    co_return fail(AppError::message(sent.error().text));
  }
  if (sent->status < 200 || sent->status > 299) {
    // Text instead of a number, because is_not_found_download_error and http_status_suggestion
    // compare strings.
    const std::string status = fmt::format("{:03}", sent->status);
    co_return fail(skill_error(
        "DOWNLOAD_FAILED", {{"status", status}},
        http_status_suggestion(status, token.has_value(), is_github_url(url, env.github))));
  }
  auto made = AnonymousFile::create();
  if (!made) {
    co_return fail(made.error());
  }
  ArchiveFile file = std::move(*made);
  proxy::ByteStream stream = proxy::upstream_body_stream(std::move(sent->body));
  std::uint64_t total = 0;
  std::string pending;
  constexpr std::size_t kWriteBuffer = 8192;
  for (;;) {
    // The limit starts anew for each chunk, so a slow but steady download isn't cut off by it. The
    // result has three layers: empty outside is a stall, empty inside is the end of the body, and
    // the innermost holds a chunk or a read error.
    auto item = co_await runtime::within(limits.stall_timeout, stream());
    if (!item) {
      co_return fail(download_stalled_error());
    }
    if (!*item) {
      break;
    }
    if (!**item) {
      co_return fail(AppError::message((**item).error()));
    }
    const std::string& chunk = ***item;
    // Stops at the largest value instead of wrapping to a small sum that would pass the check
    // below.
    total = chunk.size() > UINT64_MAX - total ? UINT64_MAX : total + chunk.size();
    // Tested before the chunk is kept, so no more than the limit reaches the file. A body of
    // exactly the limit is accepted.
    if (total > limits.archive_bytes) {
      co_return fail(skill_error(
          "ARCHIVE_DOWNLOAD_TOO_LARGE",
          {{"limit_mb", std::to_string(limits.archive_bytes / (1024 * 1024))}}, std::nullopt));
    }
    pending += chunk;
    // Small chunks are gathered to save writes: three of 3000 bytes go out as one write of 9000.
    if (pending.size() >= kWriteBuffer) {
      if (auto st = file->write_all(pending); !st) {
        co_return fail(st.error());
      }
      pending.clear();
    }
  }
  // Writes what is left below the buffer size; nothing left is fine.
  if (auto st = file->write_all(pending); !st) {
    co_return fail(st.error());
  }
  co_return file;
}

awaitable<Result<DownloadedArchive>> download_repo_archive(RepoFetchEnv env,
                                                           models::SkillRepo repo,
                                                           RepoHostKind kind,
                                                           std::optional<std::string> token) {
  if (auto st = validate_repo(repo); !st) {
    co_return fail(st.error());
  }
  // One limit for all candidate branches together, not one for each.
  auto done = co_await runtime::within(env.service->limits.repo_timeout,
                                       archive_by_branches(env, repo, kind, std::move(token)));
  if (!done) {
    co_return fail(download_timeout_error(repo));
  }
  co_return std::move(*done);
}

awaitable<Result<ArchiveFile>> download_commit_archive(RepoFetchEnv env, models::SkillRepo repo,
                                                       RepoHostKind kind, std::string commit,
                                                       std::optional<std::string> token) {
  auto url = build_commit_archive_url(repo, kind, commit, token.has_value());
  if (!url) {
    co_return fail(url.error());
  }
  const std::string target = is_github_repo(repo) ? rebase_github_url(*url, env.github) : *url;
  // A timeout becomes an error that isn't a 404, so discover_skills_in_repo gives up on it and
  // doesn't start a second download by branch.
  auto done = co_await runtime::within(env.service->limits.repo_timeout,
                                       download_archive(env, target, std::move(token)));
  if (!done) {
    co_return fail(download_timeout_error(repo));
  }
  if (!*done) {
    co_return fail(add_repo_to_error_context(done->error(), repo));
  }
  co_return std::move(**done);
}

awaitable<Result<ExtractedRepo>> download_and_extract_repo(RepoFetchEnv env,
                                                           models::SkillRepo repo) {
  if (auto st = validate_repo(repo); !st) {
    co_return fail(st.error());
  }
  // Here the limit also covers loading the token, probing the host and unpacking.
  auto done = co_await runtime::within(env.service->limits.repo_timeout, extract_by_branches(env, repo));
  if (!done) {
    co_return fail(download_timeout_error(repo));
  }
  co_return std::move(*done);
}

awaitable<std::optional<HeadRef>> fetch_git_head(RepoFetchEnv env, models::SkillRepo repo,
                                                 RepoHostKind kind,
                                                 std::optional<std::string> token) {
  // Covers the whole exchange, including reading the list. Running out of time counts like any
  // other failure: no head, and the caller goes on without one.
  auto done = co_await runtime::within(env.service->limits.probe_timeout,
                                       git_head_request(env, repo, kind, std::move(token)));
  if (!done) {
    co_return std::nullopt;
  }
  co_return std::move(*done);
}

}  // namespace tallowby::services::skills
