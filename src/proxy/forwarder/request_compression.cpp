#include "proxy/forwarder/request_compression.hpp"

#include <zstd.h>

#include <boost/url/parse.hpp>

#include "core/log.hpp"
#include "core/unicode.hpp"

namespace tallowby::proxy::forwarder {
namespace {
constexpr std::string_view kTarget = "tallowby_lib::proxy::forwarder::send";
constexpr std::size_t kMinBody = 32768;
}  // namespace

bool compress_request_body(std::string_view url, HeaderList& headers, std::string& body,
                           std::span<const std::string> hosts) {
  if (body.size() < kMinBody) return false;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::https) return false;
  const std::string host = core::ascii_lower(parsed->encoded_host());
  if (std::ranges::none_of(hosts,
                           [&](const std::string& h) { return core::ascii_lower(h) == host; })) {
    return false;
  }
  if (header_value(headers, "content-encoding")) return false;
  auto type = header_value(headers, "content-type");
  if (!type || !is_visible_header_value(*type) ||
      core::ascii_lower(*type).find("application/json") == std::string::npos) {
    return false;
  }
  std::string packed(ZSTD_compressBound(body.size()), '\0');
  std::size_t n = ZSTD_compress(packed.data(), packed.size(), body.data(), body.size(), 3);
  if (ZSTD_isError(n) || n >= body.size()) return false;
  packed.resize(n);
  TLOG_DEBUG(kTarget, "[Forwarder] Quillmark zstd request compression: {} -> {} bytes ({:.1f}%)",
             body.size(), n, static_cast<double>(n) * 100.0 / static_cast<double>(body.size()));
  body = std::move(packed);
  remove_header(headers, "content-encoding");
  remove_header(headers, "content-length");
  headers.push_back({"content-encoding", "zstd"});
  return true;
}

}  // namespace tallowby::proxy::forwarder
