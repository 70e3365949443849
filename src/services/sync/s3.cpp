/*
 * Turns one storage operation into a signed HTTP request, and the answer into a value or an error
 * worded in Chinese and English. The object and bucket operations build a URL and call
 * send_signed, which has prepare escape the URL, hash the body and sign the headers before the
 * HTTP client sees them. A non-2xx answer leaves send_signed as an ordinary response, so each
 * operation judges the status itself. The URL that is signed must be the URL that is sent, and a
 * signed header must not change afterwards. The S3Client and what it refers to must outlive each
 * call.
 */
#include "services/sync/s3.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <ctime>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "core/crypto.hpp"
#include "core/hex.hpp"
#include "core/runtime.hpp"
#include "core/service_endpoints.hpp"
#include "core/unicode.hpp"
#include "proxy/http_client.hpp"
#include "proxy/response_head.hpp"
#include "services/sync/protocol.hpp"
#include "services/sync/transfer.hpp"

namespace tallowby::services::sync {

namespace {

namespace crypto = core::crypto;

// Total time for the two HEAD operations, which carry no body in either direction; GET and PUT get
// a time scaled by transfer_timeout instead.
constexpr std::chrono::seconds kShortRequest{30};
// Only the number printed by timeout_error. The waits themselves are S3Client's head_wait and
// piece_wait, whose defaults are also 120 seconds, so a change to one side needs the same change
// on the other.
constexpr std::uint64_t kWaitSeconds = 120;

// The wording of one operation: `key` is the error key for failures to send or to get a response
// head, `zh` and `en` are put into the middle of those sentences, and `name` goes into texts about
// a received status.
struct Op {
  std::string_view key;
  std::string_view zh;
  std::string_view en;
  std::string_view name;  // in status texts
};
constexpr Op kGet{"s3.get_failed", "GET 请求", "GET request", "GET"};
constexpr Op kPut{"s3.put_failed", "PUT 请求", "PUT request", "PUT"};
constexpr Op kHead{"s3.head_failed", "HEAD 请求", "HEAD request", "HEAD"};
// status_error compares `name` with this exact text to choose its 404 hint, so rewording it here
// alone would drop the hint.
constexpr Op kHeadBucket{"s3.connection_failed", "连接", "connection", "HEAD bucket"};

AppError localized(std::string key, std::string zh, std::string en) {
  return AppError::localized(std::move(key), std::move(zh), std::move(en));
}

// For failures with no HTTP status to report: the operation supplies the key and the sentence,
// describe_http_error the reason in brackets.
AppError request_error(const Op& op, const proxy::SendError& e, std::string_view url) {
  const auto texts = describe_http_error(e, url);
  return localized(std::string(op.key), fmt::format("S3 {}失败（{}）", op.zh, texts.zh),
                   fmt::format("S3 {} failed ({})", op.en, texts.en));
}

// Takes plain texts rather than an Op because a stall while reading the body has its own key and
// wording, apart from a stall while waiting for the head.
AppError timeout_error(std::string_view key, std::string_view zh, std::string_view en) {
  return localized(std::string(key), fmt::format("S3 {}失败（{} 秒未收到数据）", zh, kWaitSeconds),
                   fmt::format("S3 {} failed (no data received for {}s)", en, kWaitSeconds));
}

// All operations share one key here, and the hint depends on the status. 401 and 403 point at the
// credentials for every operation; 404 gets a hint only for the bucket test. Object GET and HEAD
// handle 404 before calling this, and a PUT that gets 404 is reported without a hint.
AppError status_error(const Op& op, std::uint16_t status, std::string_view url) {
  std::string_view zh_hint;
  std::string_view en_hint;
  if (status == 401 || status == 403) {
    zh_hint = "。请检查 Access Key ID 和 Secret Access Key。";
    en_hint = ". Please verify your Access Key ID and Secret Access Key.";
  } else if (status == 404 && op.name == "HEAD bucket") {
    zh_hint = "。请检查存储桶名称和区域是否正确。";
    en_hint = ". Please check the bucket name and region.";
  }
  const std::string line = tallowby::proxy::status_with_reason(status);
  const std::string shown = s3_display_url(url);
  return localized("s3.http.status",
                   fmt::format("S3 {} 失败: {} ({}){}", op.name, line, shown, zh_hint),
                   fmt::format("S3 {} failed: {} ({}){}", op.name, line, shown, en_hint));
}

AppError too_large_error(std::uint64_t max_bytes, std::string_view url) {
  const std::string shown = s3_display_url(url);
  return localized("s3.response_too_large",
                   fmt::format("S3 响应体超过上限（{} MB）: {}", whole_mib(max_bytes), shown),
                   fmt::format("S3 response body exceeds limit ({} MB): {}", whole_mib(max_bytes),
                               shown));
}

// A 3xx status that reaches an operation counts as a failure.
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// What a URL path or query may hold as written (RFC 3986 pchar, "/", "?", "#" and valid
// escapes); anything else is percent-encoded, as a browser's URL parser would.
std::string escape_for_parse(std::string_view text) {
  static constexpr std::string_view kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/?#";
  // With a scheme present, escaping starts at the first "/", "?" or "#" after the authority, so
  // host and port are copied untouched. A URL that ends with its authority has nothing to escape,
  // and text without "://" is processed from its first character.
  const auto scheme_end = text.find("://");
  std::size_t start = 0;
  if (scheme_end != std::string_view::npos) {
    start = text.find_first_of("/?#", scheme_end + 3);
    if (start == std::string_view::npos) {
      return std::string(text);
    }
  }
  std::string out(text.substr(0, start));
  bool fragment = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    // A "%" is kept only when two hex digits follow, which stops an existing escape from being
    // encoded twice. A stray one becomes %25: "a b%2" turns into "a%20b%252".
    const bool escape_ok = c == '%' && i + 2 < text.size() &&
                           core::hex_digit_value(text[i + 1]) >= 0 &&
                           core::hex_digit_value(text[i + 2]) >= 0;
    // Only the first "#" may stand, since it opens the fragment; a later one is written as %23.
    if (escape_ok || (kAllowed.find(c) != std::string_view::npos && !(c == '#' && fragment))) {
      fragment |= c == '#';
      out += c;
      continue;
    }
    out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

// Decodes "+" as a space and %XX as one byte, so "a+b%2Fc" gives "a b/c". A "%" without two hex
// digits after it is kept as it is rather than rejected.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && core::hex_digit_value(s[i + 1]) >= 0 &&
               core::hex_digit_value(s[i + 2]) >= 0) {
      out += static_cast<char>(core::hex_digit_value(s[i + 1]) << 4 |
                               core::hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Puts the query into the form the signature needs: decode each pair, sort by name and then value,
// and encode again in one uniform way. For example "b=2&a=1&a" becomes "a=&a=1&b=2"; a name
// without "=" still gets one, and empty pieces between "&" are dropped.
std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // The last piece sets `amp` to the size, which makes `start` one larger than the size and ends
  // the loop; an empty query passes through once and adds nothing.
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) {
      amp = query.size();
    }
    const std::string_view piece = query.substr(start, amp - start);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      // When there is no "=", `eq` is npos and substr(0, eq) takes the whole piece as the name.
      pairs.emplace_back(form_decode(piece.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
    }
    start = amp + 1;
  }
  std::stable_sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) {
      out += '&';
    }
    out += s3_uri_encode(name, true);
    out += '=';
    out += s3_uri_encode(value, true);
  }
  return out;
}

// Returns a view into `v`, so the caller's string must stay alive while the result is used. A
// value of blanks only gives an empty view.
std::string_view trim_header_value(std::string_view v) {
  const auto b = v.find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    return {};
  }
  return v.substr(b, v.find_last_not_of(" \t") - b + 1);
}

// Compares the scheme as written, so callers lower-case it first.
bool default_port(std::string_view scheme, std::string_view port) {
  return (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
}

std::string format_utc(std::chrono::system_clock::time_point now, const char* pattern) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // The reentrant form fills the local `tm`, so coroutines on different threads do not share a
  // static buffer.
  gmtime_r(&t, &tm);
  char buf[32];
  // The longer of the two patterns in use yields 16 characters, which fits the buffer with its
  // terminator; a longer pattern needs the size checked again.
  std::strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}

// Builds, signs and checks one request; what cannot go out as a header fails here as a request
// that could not be built, before anything is sent.
std::expected<proxy::HttpClientRequest, std::variant<AppError, proxy::SendError>> prepare(
    std::string method, const std::string& url_text, const S3Connection& conn,
    std::shared_ptr<const std::string> body, std::optional<std::string> content_type,
    std::chrono::milliseconds timeout) {
  // This escaped text is both signed and sent. Signing `url_text` instead would give a path that
  // differs from the request's as soon as a key holds a space or a non-ASCII byte.
  const std::string url = escape_for_parse(url_text);
  S3Headers headers;
  if (content_type) {
    headers["content-type"] = *content_type;
  }
  // A request without a body is signed with the hash of the empty string, as the signature scheme
  // expects for GET and HEAD.
  const std::string payload_hash = crypto::hex_lower(crypto::sha256(body ? *body : std::string()));
  // The content type is already in `headers`, so it is covered by the signature. The error from
  // signing is a finished AppError and travels in that arm of the variant; send_signed passes it
  // on unchanged.
  if (auto signed_ok = sign_s3_request(method, url, headers, payload_hash, conn,
                                       std::chrono::system_clock::now());
      !signed_ok) {
    return std::unexpected(std::move(signed_ok.error()));
  }
  proxy::HttpClientRequest req;
  req.method = std::move(method);
  req.url = url;
  req.timeout = timeout;
  req.body = std::move(body);
  for (auto& [name, value] : headers) {
    // Signing leaves an unsendable value out of its canonical text, so its signature would not
    // match such a header. Refusing the request here means it is never sent; the error names the
    // header but not its value.
    if (!proxy::is_visible_header_value(value)) {
      return std::unexpected(proxy::SendError{proxy::SendFailure::InvalidHeader,
                                              fmt::format("invalid header value: {}", name)});
    }
    req.headers.push_back({name, std::move(value)});
  }
  return req;
}

// Sends one prepared request; a preparation failure becomes the operation's error.
awaitable<Result<proxy::UpstreamResponse>> send_signed(const S3Client& client, const Op& op,
                                                       std::string method, std::string url,
                                                       const S3Connection& conn,
                                                       std::shared_ptr<const std::string> body,
                                                       std::optional<std::string> content_type,
                                                       std::chrono::milliseconds timeout,
                                                       std::optional<std::chrono::milliseconds> head_wait) {
  using Out = Result<proxy::UpstreamResponse>;
  // `url` is passed without being moved because the error texts below still need it.
  auto req = prepare(std::move(method), url, conn, std::move(body), std::move(content_type), timeout);
  if (!req) {
    if (auto* e = std::get_if<AppError>(&req.error())) {
      co_return Out(fail(std::move(*e)));
    }
    co_return Out(fail(request_error(op, std::get<proxy::SendError>(req.error()), url)));
  }
  // The deadline is set after hashing and signing, so time spent on those does not count against
  // the wait for the response head.
  if (head_wait) {
    req->head_deadline = std::chrono::steady_clock::now() + *head_wait;
  }
  auto sent = co_await client.http.send(std::move(*req));
  if (!sent) {
    // Only a missed head deadline gets the "no data received" text; other send failures, including
    // the overall timeout, go through request_error.
    if (sent.error().failure == proxy::SendFailure::HeadDeadline) {
      co_return Out(fail(timeout_error(op.key, op.zh, op.en)));
    }
    co_return Out(fail(request_error(op, sent.error(), url)));
  }
  co_return Out(std::move(*sent));
}

}  // namespace

S3Connection s3_connection_from_settings(const settings::S3SyncSettings& settings) {
  return {settings.access_key_id, settings.secret_access_key, settings.region, settings.bucket,
          settings.endpoint};
}

std::string s3_bucket_base_url(const S3Connection& conn, const core::ServiceEndpoints& endpoints) {
  const std::string& endpoint = conn.endpoint;
  // An endpoint that names the AWS domain is treated like an empty one: the URL is rebuilt from
  // bucket and region, and the endpoint's own scheme, host and port are ignored.
  if (endpoint.empty() || endpoint.find(endpoints.aws_s3_domain) != std::string::npos) {
    return fmt::format("https://{}.s3.{}.{}", conn.bucket, conn.region, endpoints.aws_s3_domain);
  }
  std::string_view scheme = "https";
  std::string_view rest = endpoint;
  if (rest.starts_with("http://")) {
    scheme = "http";
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  }
  // Trailing slashes go before the bucket is joined on. The endpoint text "host:9000/" with bucket
  // "b" ends as "host:9000/b" under https, the scheme used when none is given.
  while (rest.ends_with('/')) {
    rest.remove_suffix(1);
  }
  // The port is cut off and the case folded for the suffix test only; the URL itself is built from
  // `rest`, which keeps both.
  const std::string host = core::ascii_lower(rest.substr(0, rest.find(':')));
  const bool virtual_hosted =
      std::any_of(endpoints.s3_virtual_host_suffixes.begin(),
                  endpoints.s3_virtual_host_suffixes.end(),
                  [&](const std::string& suffix) { return host.ends_with(suffix); });
  if (virtual_hosted) {
    // The user may have entered the endpoint with the bucket already in front, and adding it again
    // would name a host that does not exist.
    if (core::ascii_lower(rest).starts_with(core::ascii_lower(conn.bucket) + ".")) {
      return fmt::format("{}://{}", scheme, rest);
    }
    return fmt::format("{}://{}.{}", scheme, conn.bucket, rest);
  }
  return fmt::format("{}://{}/{}", scheme, rest, conn.bucket);
}

std::string s3_bucket_url(const S3Connection& conn, const core::ServiceEndpoints& endpoints) {
  return s3_bucket_base_url(conn, endpoints) + "/";
}

std::string s3_object_url(const S3Connection& conn, const core::ServiceEndpoints& endpoints,
                          std::string_view key) {
  // Every leading slash is removed, so "//a/b" and "a/b" lead to the same URL. The key is not
  // escaped here; prepare does that for the whole URL.
  while (key.starts_with('/')) {
    key.remove_prefix(1);
  }
  return s3_bucket_base_url(conn, endpoints) + "/" + std::string(key);
}

std::string s3_uri_encode(std::string_view text, bool encode_slash) {
  std::string out;
  for (const char c : text) {
    // Without the unsigned cast, bytes above 0x7F could be negative where char is signed and would
    // not format as two hex digits. Each byte of a UTF-8 character is encoded on its own, so "é"
    // becomes %C3%A9.
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved || (c == '/' && !encode_slash)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

Status sign_s3_request(std::string_view method, std::string_view url, S3Headers& headers,
                       std::string_view payload_hash, const S3Connection& conn,
                       std::chrono::system_clock::time_point now) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    const std::string why = parsed.error().message();
    return fail(localized("s3.url.invalid", fmt::format("S3 URL 无效: {}", why),
                          fmt::format("Invalid S3 URL: {}", why)));
  }
  if (parsed->encoded_host().empty()) {
    return fail(localized("s3.url.invalid", "S3 URL 无效: empty host", "Invalid S3 URL: empty host"));
  }
  // Both stamps come from the same `now`, so the day in the credential scope cannot differ from
  // the day in x-amz-date around midnight.
  const std::string amz_date = format_utc(now, "%Y%m%dT%H%M%SZ");
  const std::string date_stamp = format_utc(now, "%Y%m%d");
  // Host names compare without case; the signed value is the lower-cased one the request
  // also carries.
  std::string host = core::ascii_lower(parsed->encoded_host());
  const std::string scheme = core::ascii_lower(parsed->scheme());
  // The port is signed only when it is not the scheme's default: https with 443 signs the bare
  // host, while port 9000 signs "host:9000".
  if (parsed->has_port() && !default_port(scheme, parsed->port())) {
    host += ':';
    host += parsed->port();
  }
  // These three must be in the map before the loop below, which signs whatever the map holds at
  // that moment. The map's order gives the sorted names that both lists need.
  headers["host"] = host;
  headers["x-amz-date"] = amz_date;
  headers["x-amz-content-sha256"] = std::string(payload_hash);

  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name;
    canonical_headers += ':';
    if (proxy::is_visible_header_value(value)) {
      canonical_headers += trim_header_value(value);
    }
    canonical_headers += '\n';
    if (!signed_headers.empty()) {
      signed_headers += ';';
    }
    signed_headers += name;
  }
  // The path is used in its encoded form and not encoded a second time; an empty path is signed as
  // "/".
  const std::string path = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  // Method, path, query, headers, signed names and body hash are each set on their own lines.
  // `canonical_headers` already ends in a newline, so the one in the format produces the blank
  // line required before the signed names.
  const std::string canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, path,
                  canonical_query(parsed->has_query() ? parsed->encoded_query() : ""),
                  canonical_headers, signed_headers, payload_hash);
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", date_stamp, conn.region);
  const std::string to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope,
                  crypto::hex_lower(crypto::sha256(canonical_request)));
  // Each HMAC result is the key for the next step, so the order of date, region, service and
  // terminator is fixed and must agree with `scope`. The result is valid for that day and region
  // only.
  auto k_date = crypto::hmac_sha256("AWS4" + conn.secret_access_key, date_stamp);
  auto k_region = crypto::hmac_sha256(k_date, conn.region);
  auto k_service = crypto::hmac_sha256(k_region, "s3");
  auto k_signing = crypto::hmac_sha256(k_service, "aws4_request");
  const std::string signature = crypto::hex_lower(crypto::hmac_sha256(k_signing, to_sign));
  // Added after the signature is computed, so this header is not among the signed ones. A map
  // reused for a second signing would still hold it and sign it too.
  headers["authorization"] =
      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                  conn.access_key_id, scope, signed_headers, signature);
  return {};
}

// Leaves out user info, query and fragment. The operations pass the unescaped URL, so a key with a
// space fails to parse and takes the fallback, which shows the text up to the first "?".
std::string s3_display_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return std::string(url.substr(0, url.find('?')));
  }
  std::string out = fmt::format("{}://{}", parsed->scheme(), parsed->encoded_host());
  if (parsed->has_port() && !default_port(core::ascii_lower(parsed->scheme()), parsed->port())) {
    out += ':';
    out += parsed->port();
  }
  out += parsed->encoded_path();
  return out;
}

awaitable<Result<std::optional<S3Object>>> s3_get_object(const S3Client& client, S3Connection conn,
                                                         std::string key, std::uint64_t max_bytes) {
  using Out = Result<std::optional<S3Object>>;
  const std::string url = s3_object_url(conn, client.endpoints, key);
  // The size is not known before the answer arrives, so the total time is based on the largest
  // body allowed.
  auto sent = co_await send_signed(client, kGet, "GET", url, conn, nullptr, std::nullopt,
                                   transfer_timeout(max_bytes), client.head_wait);
  if (!sent) {
    co_return Out(fail(std::move(sent.error())));
  }
  proxy::UpstreamResponse& resp = *sent;
  // A missing object is a success with an empty optional, which lets callers tell "nothing there"
  // from a failed request.
  if (resp.status == 404) {
    co_return Out(std::nullopt);
  }
  if (!is_success(resp.status)) {
    co_return Out(fail(status_error(kGet, resp.status, url)));
  }
  // Rejects an announced oversize before any of the body is read. The header may be absent, so
  // read_body_bounded applies the same limit to the bytes that actually arrive.
  if (auto length = announced_content_length(resp.headers); length && *length > max_bytes) {
    co_return Out(fail(too_large_error(max_bytes, url)));
  }
  S3Object out;
  out.etag = usable_etag(resp.headers);
  auto body = co_await read_body_bounded(std::move(resp.body), max_bytes, client.piece_wait);
  if (!body) {
    // A stalled read and a broken one share an error key but differ in text; too many bytes gives
    // the same error as an oversized announcement.
    switch (body.error().kind) {
      case BodyReadError::Kind::TooLarge:
        co_return Out(fail(too_large_error(max_bytes, url)));
      case BodyReadError::Kind::Stalled:
        co_return Out(fail(timeout_error("s3.response_read_failed", "读取响应", "response read")));
      case BodyReadError::Kind::Failed:
        break;
    }
    const std::string& why = body.error().text;
    co_return Out(fail(localized("s3.response_read_failed", fmt::format("读取 S3 响应失败: {}", why),
                                 fmt::format("Failed to read S3 response: {}", why))));
  }
  out.bytes = std::move(*body);
  co_return Out(std::move(out));
}

awaitable<Status> s3_put_object(const S3Client& client, S3Connection conn, std::string key,
                                std::string body, std::string content_type) {
  const std::string url = s3_object_url(conn, client.endpoints, key);
  auto shared = std::make_shared<const std::string>(std::move(body));
  // The size has to be read before `shared` is moved into the call, after which the pointer is
  // null.
  const auto timeout = transfer_timeout(shared->size());
  // No head wait is given, so an upload is bounded by its total timeout alone; the server may stay
  // silent until it has the whole body.
  auto sent = co_await send_signed(client, kPut, "PUT", url, conn, std::move(shared),
                                   std::move(content_type), timeout, std::nullopt);
  if (!sent) {
    co_return fail(std::move(sent.error()));
  }
  if (!is_success(sent->status)) {
    co_return fail(status_error(kPut, sent->status, url));
  }
  co_return Status{};
}

awaitable<Result<std::optional<std::string>>> s3_head_object(const S3Client& client,
                                                             S3Connection conn, std::string key) {
  using Out = Result<std::optional<std::string>>;
  const std::string url = s3_object_url(conn, client.endpoints, key);
  auto sent = co_await send_signed(client, kHead, "HEAD", url, conn, nullptr, std::nullopt,
                                   kShortRequest, std::nullopt);
  if (!sent) {
    co_return Out(fail(std::move(sent.error())));
  }
  if (sent->status == 404) {
    co_return Out(std::nullopt);
  }
  if (!is_success(sent->status)) {
    co_return Out(fail(status_error(kHead, sent->status, url)));
  }
  // An object without a usable etag looks the same to the caller as a missing one.
  co_return Out(usable_etag(sent->headers));
}

awaitable<Status> s3_head_bucket(const S3Client& client, S3Connection conn) {
  const std::string url = s3_bucket_url(conn, client.endpoints);
  auto sent = co_await send_signed(client, kHeadBucket, "HEAD", url, conn, nullptr, std::nullopt,
                                   kShortRequest, std::nullopt);
  if (!sent) {
    co_return fail(std::move(sent.error()));
  }
  // Unlike the object operations, a 404 here is an error, because it means the bucket itself was
  // not found.
  if (!is_success(sent->status)) {
    co_return fail(status_error(kHeadBucket, sent->status, url));
  }
  co_return Status{};
}

}  // namespace tallowby::services::sync
