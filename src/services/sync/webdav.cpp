/*
 * Talks to a WebDAV server for sync: turns the settings into encoded URLs, sends GET, PUT, HEAD,
 * MKCOL and PROPFIND requests, and maps transport failures and HTTP statuses to errors in Chinese
 * and English. Paths start in `webdav_remote_segments`, and `build_webdav_url` joins them to the
 * checked base address. On top of these, a manifest is fetched and parsed first, and its entries
 * then drive the size check, fetch, decryption and verification of each artifact. No state is kept
 * between calls; the coroutines hold the client by reference, so it must outlive them, while URLs,
 * credentials and bodies are taken by value.
 */
#include "services/sync/webdav.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <functional>
#include <memory>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/runtime.hpp"
#include "core/service_endpoints.hpp"
#include "core/unicode.hpp"
#include "models/base64_text.hpp"
#include "proxy/http_client.hpp"
#include "proxy/response_head.hpp"
#include "services/sync/crypto.hpp"
#include "services/sync/transfer.hpp"

namespace tallowby::services::sync {

namespace {

constexpr std::chrono::seconds kWebdavShortRequest{30};
// Goes only into the time-out text. The waits that really apply are the client's `head_wait` and
// `piece_wait`, so a change to those needs a matching change here for the message to stay true.
constexpr std::uint64_t kWebdavWaitSeconds = 120;

std::string log_form(std::string_view url) {
  return core::sanitize_url_for_log(url, std::initializer_list<std::string_view>{});
}

AppError webdav_localized(std::string key, std::string zh, std::string en) {
  return AppError::localized(std::move(key), std::move(zh), std::move(en));
}

// One of the request kinds and how its failures read.
struct Action {
  // The key becomes the error's key as it is, while `zh` and `en` are fragments set into a
  // sentence: "GET request" gives "WebDAV GET request failed (...)".
  std::string_view key;
  std::string_view zh;
  std::string_view en;
};
constexpr Action kWebdavGet{"webdav.get_failed", "GET 请求", "GET request"};
// A stalled body uses the key and both phrases; a body that fails outright takes only the key and
// words its own sentence.
constexpr Action kRead{"webdav.response_read_failed", "读取响应", "response read"};
constexpr Action kWebdavPut{"webdav.put_failed", "PUT 请求", "PUT request"};
constexpr Action kWebdavHead{"webdav.head_failed", "HEAD 请求", "HEAD request"};
constexpr Action kMkcol{"webdav.mkcol_failed", "MKCOL 请求", "MKCOL request"};
constexpr Action kConnect{"webdav.connection_failed", "连接", "connection"};

AppError webdav_request_error(const Action& a, std::string_view url, const proxy::SendError& e) {
  const auto texts = describe_http_error(e, url);
  const std::string shown = log_form(url);
  return webdav_localized(std::string(a.key), fmt::format("WebDAV {}失败（{}）: {}", a.zh, texts.zh, shown),
                   fmt::format("WebDAV {} failed ({}): {}", a.en, texts.en, shown));
}

AppError webdav_timeout_error(const Action& a, std::string_view url) {
  const std::string shown = log_form(url);
  return webdav_localized(std::string(a.key),
                   fmt::format("WebDAV {}失败（{} 秒未收到数据）: {}", a.zh, kWebdavWaitSeconds, shown),
                   fmt::format("WebDAV {} failed (no data received for {}s): {}", a.en,
                               kWebdavWaitSeconds, shown));
}

bool webdav_is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Splits on "/" and drops empty pieces, so leading, trailing and doubled slashes do not matter:
// "/a//b/" gives a and b, and an empty text gives no pieces.
std::vector<std::string> split_pieces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto slash = text.find('/', start);
    const auto end = slash == std::string_view::npos ? text.size() : slash;
    if (end > start) {
      out.emplace_back(text.substr(start, end - start));
    }
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  return out;
}

proxy::HttpClientRequest make_request(std::string method, std::string url,
                                      const std::optional<WebDavAuth>& auth,
                                      std::chrono::milliseconds timeout) {
  proxy::HttpClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.timeout = timeout;
  // Credentials go out with the first request instead of waiting for a 401 challenge; without them
  // the header is left out altogether, not sent empty.
  if (auth) {
    req.headers.push_back(
        {"Authorization",
         "Basic " + models::base64_encode(auth->username + ":" + auth->password)});
  }
  return req;
}

// A folder's URL ends in "/".
std::string dir_url(std::string url) {
  if (!url.ends_with('/')) {
    url += '/';
  }
  return url;
}

}  // namespace

// Trims the user name but keeps the password exactly as given, since spaces may belong to it. A
// blank user name means requests without credentials, even when a password is set.
std::optional<WebDavAuth> webdav_auth(std::string_view username, std::string_view password) {
  const std::string_view user = core::trim_white_space(username);
  if (user.empty()) {
    return std::nullopt;
  }
  return WebDavAuth{std::string(user), std::string(password)};
}

// Checks run from the broadest to the narrowest: empty, not a URI, wrong scheme, no host. The
// accepted address comes back trimmed but otherwise as written, with no slash added or removed.
Result<std::string> parse_webdav_base_url(std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty()) {
    return fail(webdav_localized("webdav.base_url.required", "WebDAV 地址不能为空", "WebDAV URL is required."));
  }
  // The absolute-URI grammar allows a query but no fragment, so an address with "#" is refused
  // here, as is one with an unencoded space.
  auto parsed = boost::urls::parse_absolute_uri(trimmed);
  if (!parsed) {
    const std::string why = parsed.error().message();
    return fail(webdav_localized("webdav.base_url.invalid", fmt::format("WebDAV 地址无效: {}", why),
                          fmt::format("Invalid WebDAV URL: {}", why)));
  }
  const std::string scheme = core::ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") {
    return fail(webdav_localized("webdav.base_url.scheme_invalid", "WebDAV 仅支持 http/https 地址",
                          "WebDAV URL must use http or https."));
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    return fail(webdav_localized("webdav.base_url.invalid", "WebDAV 地址无效: missing host",
                          "Invalid WebDAV URL: missing host"));
  }
  return std::string(parsed->buffer());
}

Result<std::string> build_webdav_url(std::string_view base_url,
                                     const std::vector<std::string>& segments) {
  const std::string base = TRY(parse_webdav_base_url(base_url));
  boost::urls::url url(base);
  if (!url.has_authority()) {
    return fail(webdav_localized("webdav.base_url.unusable", "WebDAV 地址格式不支持追加路径",
                          "WebDAV URL format does not support appending path segments."));
  }
  auto path = url.segments();
  // A base ending in "/" has an empty last segment; left in place, it would put a double slash
  // before the first appended one.
  if (!path.empty() && path.back().empty()) {
    path.pop_back();
  }
  url.set_path_absolute(true);
  for (const std::string& s : segments) {
    // Dot segments would let a configured root or profile climb out of the base folder; skipped,
    // "../x" addresses x below the base.
    if (s == "." || s == "..") {
      continue;
    }
    // The segment is taken as plain text and percent-encoded: "a b" becomes "a%20b" and "50%"
    // becomes "50%25". A slash inside it would be encoded too, which is why `webdav_file_url`
    // splits its file name first.
    url.segments().push_back(s);
  }
  return std::string(url.buffer());
}

// Order is root pieces, protocol version, database version, profile pieces; the legacy layout
// lacks the database level. A root of "a/b" and profile "p" give a, b, v<protocol>,
// db-v<database>, p. File URLs and the displayed folder both come from this list, so changing its
// order or names makes snapshots already stored under the old path unreachable.
std::vector<std::string> webdav_remote_segments(const settings::WebDavSyncSettings& settings,
                                                bool legacy_layout) {
  std::vector<std::string> out = split_pieces(settings.remote_root);
  out.push_back(fmt::format("v{}", kSyncProtocolVersion));
  if (!legacy_layout) {
    out.push_back(fmt::format("db-v{}", kDbCompatVersion));
  }
  for (auto& p : split_pieces(settings.profile)) {
    out.push_back(std::move(p));
  }
  return out;
}

// Can fail only through the base address, whose error is passed on unchanged.
Result<std::string> webdav_file_url(const settings::WebDavSyncSettings& settings,
                                    bool legacy_layout, std::string_view file_name) {
  auto segments = webdav_remote_segments(settings, legacy_layout);
  for (auto& p : split_pieces(file_name)) {
    segments.push_back(std::move(p));
  }
  return build_webdav_url(settings.base_url, segments);
}

// For people to read: the segments are joined unencoded after a leading slash, and the base
// address is left out.
std::string webdav_remote_dir_display(const settings::WebDavSyncSettings& settings,
                                      bool legacy_layout) {
  std::string out;
  for (const auto& s : webdav_remote_segments(settings, legacy_layout)) {
    out += '/';
    out += s;
  }
  return out;
}

// Builds the status error and picks at most one hint. The branches are ordered from specific to
// general, so the Nutstore variants of 401/403 and of a 409 to MKCOL must stay ahead of or exclude
// the plain ones; a status with no matching branch gets no hint.
AppError webdav_http_status_error(const core::ServiceEndpoints& endpoints, std::string_view method,
                                  std::uint16_t status, std::string_view url) {
  std::string host;
  // An address that does not parse leaves the host empty, which leads to the general hints.
  if (auto parsed = boost::urls::parse_uri(url)) {
    host = core::ascii_lower(parsed->encoded_host());
  }
  // The emptiness test is needed because searching for an empty string succeeds at position 0,
  // which would make every host count as Nutstore.
  const bool nutstore = (!endpoints.nutstore_domain.empty() &&
                         host.find(core::ascii_lower(endpoints.nutstore_domain)) != std::string::npos) ||
                        host.find("nutstore") != std::string::npos;
  std::string_view zh_hint;
  std::string_view en_hint;
  if ((status == 401 || status == 403) && nutstore) {
    zh_hint = "。坚果云请使用「第三方应用密码」，并确认地址指向 /dav/ 下的目录。";
    en_hint = ". For Jianguoyun, use an app-specific password and ensure the URL points under /dav/.";
  } else if (status == 401 || status == 403) {
    zh_hint = "。请检查 WebDAV 用户名、密码及目录读写权限。";
    en_hint = ". Please check WebDAV username/password and directory permissions.";
  } else if (nutstore && ((status >= 300 && status <= 399) || status == 404)) {
    zh_hint = "。坚果云常见原因：地址不在 /dav/ 可写目录下。";
    en_hint = ". Common Jianguoyun cause: URL is outside a writable /dav/ directory.";
  } else if (method == "MKCOL" && status == 409 && nutstore) {
    zh_hint = "。坚果云不允许自动创建顶层文件夹，请先在网页端手动创建后重试。";
    en_hint = ". Jianguoyun does not allow creating top-level folders automatically; create it "
              "manually first.";
  } else if (method == "MKCOL" && status == 409) {
    zh_hint = "。请确认上级目录存在。";
    en_hint = ". Please ensure the parent directory exists.";
  }
  const std::string line = tallowby::proxy::status_with_reason(status);
  const std::string shown = log_form(url);
  return webdav_localized("webdav.http.status",
                   fmt::format("WebDAV {} 失败: {} ({}){}", method, line, shown, zh_hint),
                   fmt::format("WebDAV {} failed: {} ({}){}", method, line, shown, en_hint));
}

AppError webdav_body_too_large_error(std::string_view url, std::uint64_t max_bytes) {
  const std::string shown = log_form(url);
  return webdav_localized("webdav.response_too_large",
                   fmt::format("WebDAV 响应体超过上限（{} MB）: {}", whole_mib(max_bytes), shown),
                   fmt::format("WebDAV response body exceeds limit ({} MB): {}",
                               whole_mib(max_bytes), shown));
}

// Three limits apply: one for the response head, one for each body piece and one for the whole
// transfer. A 404 is returned as none, not as an error, because its meaning depends on the caller:
// no manifest means no snapshot, while a missing artifact is a failure.
awaitable<Result<std::optional<WebDavBody>>> webdav_get_bytes(const WebDavClient& client,
                                                               std::string url,
                                                               std::optional<WebDavAuth> auth,
                                                               std::uint64_t max_bytes) {
  using Out = Result<std::optional<WebDavBody>>;
  // The real size is not known yet, so the overall time-out is scaled from the largest body
  // allowed.
  auto req = make_request("GET", url, auth, transfer_timeout(max_bytes));
  req.head_deadline = std::chrono::steady_clock::now() + client.head_wait;
  auto sent = co_await client.http.send(std::move(req));
  if (!sent) {
    if (sent.error().failure == proxy::SendFailure::HeadDeadline) {
      co_return Out(fail(webdav_timeout_error(kWebdavGet, url)));
    }
    co_return Out(fail(webdav_request_error(kWebdavGet, url, sent.error())));
  }
  proxy::UpstreamResponse& resp = *sent;
  if (resp.status == 404) {
    co_return Out(std::nullopt);
  }
  if (!webdav_is_success(resp.status)) {
    co_return Out(fail(webdav_http_status_error(client.endpoints, "GET", resp.status, url)));
  }
  // Refuses an oversized body before reading any of it. A missing or understated length does no
  // harm, since `read_body_bounded` counts the bytes that really arrive.
  if (auto length = announced_content_length(resp.headers); length && *length > max_bytes) {
    co_return Out(fail(webdav_body_too_large_error(url, max_bytes)));
  }
  WebDavBody out;
  out.etag = usable_etag(resp.headers);
  auto body = co_await read_body_bounded(std::move(resp.body), max_bytes, client.piece_wait);
  if (!body) {
    switch (body.error().kind) {
      case BodyReadError::Kind::TooLarge:
        co_return Out(fail(webdav_body_too_large_error(url, max_bytes)));
      case BodyReadError::Kind::Stalled:
        co_return Out(fail(webdav_timeout_error(kRead, url)));
      case BodyReadError::Kind::Failed:
        break;
    }
    const std::string& why = body.error().text;
    co_return Out(fail(webdav_localized(std::string(kRead.key),
                                 fmt::format("读取 WebDAV 响应失败: {}", why),
                                 fmt::format("Failed to read WebDAV response: {}", why))));
  }
  out.bytes = std::move(*body);
  co_return Out(std::move(out));
}

awaitable<Status> webdav_put_bytes(const WebDavClient& client, std::string url,
                                   std::optional<WebDavAuth> auth, std::string body,
                                   std::string content_type) {
  // Held once, shared by the first attempt and the retry.
  auto shared = std::make_shared<const std::string>(std::move(body));
  // `send` consumes its request, so each attempt needs a fresh one; the copies share one body
  // buffer. The lambda captures by reference, which holds because it is used only while this
  // coroutine's frame is alive.
  const std::function<proxy::HttpClientRequest()> build = [&] {
    auto req = make_request("PUT", url, auth, transfer_timeout(shared->size()));
    req.headers.push_back({"Content-Type", content_type});
    req.body = shared;
    return req;
  };
  auto sent = co_await client.http.send(build());
  // Only a connection closed before any answer is retried, and only once. Sending again is
  // acceptable even if the server had already stored the file, since PUT replaces the whole
  // content with the same bytes. Other failures are reported at once.
  if (!sent && sent.error().failure == proxy::SendFailure::ClosedBeforeAnswer) {
    TLOG_INFO(kWebDavLogTarget, "[WebDAV] PUT retry after a closed connection: {}", log_form(url));
    auto again = co_await client.http.send(build());
    // The second result replaces the first, so a reported error describes the retry.
    sent = std::move(again);
  }
  if (!sent) {
    co_return fail(webdav_request_error(kWebdavPut, url, sent.error()));
  }
  if (!webdav_is_success(sent->status)) {
    co_return fail(webdav_http_status_error(client.endpoints, "PUT", sent->status, url));
  }
  co_return Status{};
}

// None has two meanings here: the file does not exist, or it exists but the server sent no usable
// etag.
awaitable<Result<std::optional<std::string>>> webdav_head_etag(const WebDavClient& client,
                                                               std::string url,
                                                               std::optional<WebDavAuth> auth) {
  using Out = Result<std::optional<std::string>>;
  auto sent = co_await client.http.send(make_request("HEAD", url, auth, kWebdavShortRequest));
  if (!sent) {
    co_return Out(fail(webdav_request_error(kWebdavHead, url, sent.error())));
  }
  if (sent->status == 404) {
    co_return Out(std::nullopt);
  }
  if (!webdav_is_success(sent->status)) {
    co_return Out(fail(webdav_http_status_error(client.endpoints, "HEAD", sent->status, url)));
  }
  co_return Out(usable_etag(sent->headers));
}

// Creates the path one level at a time from the top, because MKCOL does not create missing
// parents: segments a and b lead to requests for "a/" and then "a/b/". An existing folder counts
// as success, so the call can be repeated. On failure, folders already made stay on the server.
awaitable<Status> ensure_webdav_dirs(const WebDavClient& client, std::string base_url,
                                     std::optional<WebDavAuth> auth,
                                     std::vector<std::string> segments) {
  std::vector<std::string> prefix;
  for (auto& segment : segments) {
    prefix.push_back(std::move(segment));
    auto built = build_webdav_url(base_url, prefix);
    if (!built) {
      co_return fail(std::move(built.error()));
    }
    const std::string url = dir_url(std::move(*built));
    auto made = co_await client.http.send(make_request("MKCOL", url, auth, kWebdavShortRequest));
    if (!made) {
      co_return fail(webdav_request_error(kMkcol, url, made.error()));
    }
    const std::uint16_t status = made->status;
    if (webdav_is_success(status)) {
      TLOG_INFO(kWebDavLogTarget, "[WebDAV] MKCOL ok: {}", log_form(url));
      continue;
    }
    // These answers can also come from a folder that is already there (405 is the standard one),
    // so the status alone does not decide. A PROPFIND of depth 0 asks about the folder itself
    // without listing its contents. Other statuses, such as 401 or 403, fail straight away.
    if (status == 400 || status == 405 || status == 409 || (status >= 300 && status <= 399)) {
      auto req = make_request("PROPFIND", url, auth, kWebdavShortRequest);
      req.headers.push_back({"Depth", "0"});
      auto found = co_await client.http.send(std::move(req));
      if (found && webdav_is_success(found->status)) {
        continue;
      }
      // A probe that could not be sent is only logged; the error returned below stays the MKCOL
      // status, which is what stopped the upload path.
      if (!found) {
        TLOG_WARN(kWebDavLogTarget, "[WebDAV] PROPFIND check failed for {}: {}", log_form(url),
                  describe_http_error(found.error(), url).en);
      }
    }
    co_return fail(webdav_http_status_error(client.endpoints, "MKCOL", status, url));
  }
  co_return Status{};
}

// Probes the base address alone, without the remote root or profile, and creates nothing. Unlike
// in GET and HEAD, a 404 is an error here.
awaitable<Status> check_webdav_connection(const WebDavClient& client, std::string base_url,
                                          std::optional<WebDavAuth> auth) {
  auto parsed = parse_webdav_base_url(base_url);
  if (!parsed) {
    co_return fail(std::move(parsed.error()));
  }
  const std::string url = std::move(*parsed);
  auto req = make_request("PROPFIND", url, auth, kWebdavShortRequest);
  req.headers.push_back({"Depth", "0"});
  auto sent = co_await client.http.send(std::move(req));
  if (!sent) {
    co_return fail(webdav_request_error(kConnect, url, sent.error()));
  }
  if (!webdav_is_success(sent->status)) {
    co_return fail(webdav_http_status_error(client.endpoints, "PROPFIND", sent->status, url));
  }
  co_return Status{};
}

// Looks in the one layout asked for and does not fall back to the other. None means that this
// layout has no manifest; a manifest that is there but does not parse is an error, so the two
// cannot be confused.
awaitable<Result<std::optional<RemoteManifest>>> fetch_webdav_manifest(
    const WebDavClient& client, settings::WebDavSyncSettings settings,
    std::optional<WebDavAuth> auth, bool legacy_layout) {
  using Out = Result<std::optional<RemoteManifest>>;
  auto url = webdav_file_url(settings, legacy_layout, kManifestFile);
  if (!url) {
    co_return Out(fail(std::move(url.error())));
  }
  auto got = co_await webdav_get_bytes(client, std::move(*url), std::move(auth), kMaxManifestBytes);
  if (!got) {
    co_return Out(fail(std::move(got.error())));
  }
  if (!*got) {
    co_return Out(std::nullopt);
  }
  auto manifest = parse_manifest((*got)->bytes);
  if (!manifest) {
    co_return Out(fail(std::move(manifest.error())));
  }
  // The raw bytes travel with the parsed form, and the moves come only after parsing has finished
  // with them.
  co_return Out(RemoteManifest{std::move(*manifest), std::move((*got)->bytes),
                               std::move((*got)->etag), legacy_layout});
}

// The order matters: the manifest entry and its declared size are checked before any request is
// made, then the file is fetched, decrypted and compared with the entry. Content is returned only
// after that last check.
awaitable<Result<std::string>> download_webdav_artifact(const WebDavClient& client,
                                                        settings::WebDavSyncSettings settings,
                                                        std::optional<WebDavAuth> auth,
                                                        bool legacy_layout, SyncManifest manifest,
                                                        std::string artifact_name) {
  using Out = Result<std::string>;
  // The iterator stays valid across the awaits because `manifest` is a by-value parameter kept in
  // the coroutine frame; taking it by reference would tie it to the caller's object.
  const auto entry = manifest.artifacts.find(artifact_name);
  if (entry == manifest.artifacts.end()) {
    co_return Out(fail(webdav_localized("webdav.sync.manifest_missing_artifact",
                                 fmt::format("manifest 中缺少 artifact: {}", artifact_name),
                                 fmt::format("Manifest missing artifact: {}", artifact_name))));
  }
  if (auto sized = check_artifact_size(artifact_name, entry->second.size); !sized) {
    co_return Out(fail(std::move(sized.error())));
  }
  auto url = webdav_file_url(settings, legacy_layout, artifact_name);
  if (!url) {
    co_return Out(fail(std::move(url.error())));
  }
  // The cap covers the bytes on the wire, which may be encrypted, so it is a limit of its own and
  // not the size from the manifest.
  auto got = co_await webdav_get_bytes(client, std::move(*url), std::move(auth),
                                       kMaxArtifactTransferBytes);
  if (!got) {
    co_return Out(fail(std::move(got.error())));
  }
  // The manifest lists this file, so a 404 means an incomplete snapshot and becomes an error.
  if (!*got) {
    co_return Out(fail(webdav_localized("webdav.sync.remote_missing_artifact",
                                 fmt::format("远端缺少 artifact 文件: {}", artifact_name),
                                 fmt::format("Remote artifact file missing: {}", artifact_name))));
  }
  auto plain = decrypt_if_encrypted(std::move((*got)->bytes), settings.encryption_key, artifact_name);
  if (!plain) {
    co_return Out(fail(std::move(plain.error())));
  }
  // Runs on the decrypted content, which is what the manifest entry describes; checking the
  // fetched bytes would reject encrypted artifacts.
  if (auto ok = verify_artifact(artifact_name, *plain, entry->second); !ok) {
    co_return Out(fail(std::move(ok.error())));
  }
  co_return Out(std::move(*plain));
}

}  // namespace tallowby::services::sync
