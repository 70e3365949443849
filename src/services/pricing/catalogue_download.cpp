/*
 * Fetches the model catalogue in a single GET and hands it back as text. The response passes
 * through fixed stages: status, announced length, chunked read, optional decompression, UTF-8
 * repair. A failure at any stage before the last ends the coroutine with a message naming the
 * catalogue, so callers get no partial text.
 */
#include "services/pricing/catalogue_download.hpp"

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "proxy/content_encoding.hpp"
#include "proxy/http_client.hpp"
#include "proxy/response_head.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::services::pricing {
namespace {

AppError too_large(std::uint64_t bytes) {
  return AppError::message(fmt::format("{} response too large: {} bytes (max {})", kCatalogueName,
                                       bytes, kMaxCatalogueBytes));
}

}  // namespace

awaitable<Result<std::string>> download_model_catalogue(tallowby::proxy::HttpClient& client,
                                                        std::string origin) {
  tallowby::proxy::HttpClientRequest request;
  request.method = "GET";
  request.url = origin + "/api.json";
  request.headers.push_back({"Accept-Encoding", "gzip"});
  request.timeout = kCatalogueTimeout;
  auto sent = co_await client.send(std::move(request));
  if (!sent) {
    co_return fail(AppError::message(
        fmt::format("Request to {} failed: {}", kCatalogueName, sent.error().text)));
  }
  if (sent->status < 200 || sent->status > 299) {
    co_return fail(AppError::message(fmt::format(
        "{} returned HTTP {}", kCatalogueName, tallowby::proxy::status_with_reason(sent->status))));
  }
  const std::optional<std::string> encoding = tallowby::proxy::content_encoding_of(sent->headers);
  // Refuses an oversized answer before any of its body is read. An answer without a length goes on
  // to the loop, which counts for itself.
  if (auto announced = tallowby::proxy::announced_body_length(sent->headers);
      announced && *announced > kMaxCatalogueBytes) {
    co_return fail(too_large(*announced));
  }
  // Chunk by chunk, so that an answer without a length is refused at the bound, not after it.
  tallowby::proxy::ByteStream stream = tallowby::proxy::upstream_body_stream(std::move(sent->body));
  std::string raw;
  for (;;) {
    std::optional<tallowby::proxy::BodyItem> item = co_await stream();
    // An empty optional marks the end of the stream, whereas an item holding an error means that
    // the transfer broke off.
    if (!item) {
      break;
    }
    if (!*item) {
      co_return fail(AppError::message(
          fmt::format("Failed to read {} response: {}", kCatalogueName, item->error())));
    }
    // Tested before appending, so raw does not grow past the bound.
    if (raw.size() + (*item)->size() > kMaxCatalogueBytes) {
      co_return fail(too_large(raw.size()));
    }
    raw += **item;
  }
  if (encoding) {
    // The bound is passed again because a small compressed body can expand far beyond it. An empty
    // outer result means the encoding is not supported; an inner error means that decoding failed.
    auto decoded = tallowby::proxy::decode_content_encoding(*encoding, raw, kMaxCatalogueBytes);
    if (!decoded) {
      co_return fail(AppError::message(
          fmt::format("Unsupported {} content-encoding: {}", kCatalogueName, *encoding)));
    }
    if (!*decoded) {
      co_return fail(AppError::message(fmt::format("Failed to decompress {} response: {}",
                                                   kCatalogueName, decoded->error().display())));
    }
    raw = std::move(**decoded);
  }
  co_return core::utf8_lossy(raw);
}

}  // namespace tallowby::services::pricing
