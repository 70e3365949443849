#pragma once
// The sync's S3 client: bucket and object URLs (AWS virtual-hosted, three providers'
// virtual-hosted domains, path-style for any other endpoint), Signature Version 4 over
// core/crypto's SHA-256 and HMAC, and the four operations (GET, PUT and HEAD of an object, HEAD
// of the bucket) with the texts and hints users see. The object keys are the callers'. Callers:
// the S3 settings commands and the upload, download and remote-info flows.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/result.hpp"
#include "settings/settings.hpp"

namespace tallowby::core {
struct ServiceEndpoints;
}
namespace tallowby::proxy {
class HttpClient;
}

namespace tallowby::services::sync {

struct S3Connection {
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;
  std::string bucket;
  std::string endpoint;
};
S3Connection s3_connection_from_settings(const settings::S3SyncSettings& settings);

struct S3Client {
  ::tallowby::proxy::HttpClient& http;
  const core::ServiceEndpoints& endpoints;
  std::chrono::milliseconds head_wait{std::chrono::seconds(120)};
  std::chrono::milliseconds piece_wait{std::chrono::seconds(120)};
};

// ---- addressing and signing --------------------------------------------------------------

// Without a trailing "/".
std::string s3_bucket_base_url(const S3Connection& conn, const core::ServiceEndpoints& endpoints);
std::string s3_bucket_url(const S3Connection& conn, const core::ServiceEndpoints& endpoints);
// The base URL, "/", and the key without its leading "/".
std::string s3_object_url(const S3Connection& conn, const core::ServiceEndpoints& endpoints,
                          std::string_view key);

// Unreserved bytes kept ("/" too unless `encode_slash`), every other byte as %XX.
std::string s3_uri_encode(std::string_view text, bool encode_slash);

// Header names in lower case; sorted, as the canonical request wants them.
using S3Headers = std::map<std::string, std::string>;
// Adds host, x-amz-date, x-amz-content-sha256 and authorization to `headers`. `url` is a URL as
// the client sends it (parsed, path serialised); fails when it does not parse.
Status sign_s3_request(std::string_view method, std::string_view url, S3Headers& headers,
                       std::string_view payload_hash, const S3Connection& conn,
                       std::chrono::system_clock::time_point now);

// The URL as messages show it: scheme, host, a non-default port and the path.
std::string s3_display_url(std::string_view url);

// ---- operations --------------------------------------------------------------------------

struct S3Object {
  std::string bytes;
  std::optional<std::string> etag;
};
// None on 404.
awaitable<Result<std::optional<S3Object>>> s3_get_object(const S3Client& client, S3Connection conn,
                                                         std::string key, std::uint64_t max_bytes);
awaitable<Status> s3_put_object(const S3Client& client, S3Connection conn, std::string key,
                                std::string body, std::string content_type);
// None on 404 or without a usable etag.
awaitable<Result<std::optional<std::string>>> s3_head_object(const S3Client& client,
                                                             S3Connection conn, std::string key);
// HEAD of the bucket: the connection test.
awaitable<Status> s3_head_bucket(const S3Client& client, S3Connection conn);

}  // namespace tallowby::services::sync
