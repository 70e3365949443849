#pragma once
// The raw HTTP/1.1 upstream client: writes the request head itself (the tool's header case and
// order kept), reuses warm connections from the upstream pool, crosses HTTP or HTTPS outbound
// proxies by a CONNECT tunnel with Basic credentials, and falls back to the standard client
// when a direct attempt fails before the request fully left. Asio and OpenSSL stay in the .cpp.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "proxy/raw_client/request.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::runtime {
class Runtime;
}

namespace tallowby::proxy {
class HttpClient;
class UpstreamPool;
}  // namespace tallowby::proxy

namespace tallowby::proxy::raw_client {

// The trust anchors of the raw client (and, by its file, of the standard client): Debian's CA
// bundle stands for the built-in web roots plus the system store. Authorities may be added
// (tests add one made at test time); verification is never switched off. The set is built on
// its first use.
class TlsRoots {
 public:
  TlsRoots();
  ~TlsRoots();
  TlsRoots(const TlsRoots&) = delete;
  TlsRoots& operator=(const TlsRoots&) = delete;
  // The process-wide set, loaded on first use.
  static TlsRoots& shared();
  // A set holding only the given PEM authority (tests).
  static std::unique_ptr<TlsRoots> only(std::string_view pem);
  // Adds the certificates of a PEM text (one that does not parse is skipped); false when none was
  // added.
  bool add_authority(std::string_view pem);
  std::size_t system_count() const;
  // The native context (SSL_CTX*), for the .cpp files that build TLS streams.
  void* native() const;
  // Makes `ssl_ctx` (an SSL_CTX*, e.g. the standard client's) verify against this set.
  static void install_store(const TlsRoots& roots, void* ssl_ctx);

 private:
  struct SystemBundle {};
  explicit TlsRoots(SystemBundle);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct RawRequest {
  std::string method = "GET";
  std::string url;  // absolute
  HeaderList headers;
  // The tool's header names as written (shared by the requests of its connection).
  std::shared_ptr<const OriginalHeaderCases> cases;
  std::shared_ptr<const std::string> body;  // may be null
  // Shown in the debug line in place of the target (query secrets removed by the caller).
  std::string log_url;
  // Bounds the whole attempt up to the response head.
  std::chrono::milliseconds timeout{600'000};
  // The caller bounds the whole send by a deadline of its own that ends no later than `timeout`:
  // the attempt then needs no timer of its own.
  bool bounded_by_caller = false;
  std::optional<std::string> proxy_url;
};

// A test hook that replaces the direct TCP connect; an error text fails the connect.
using ConnectHook =
    std::function<std::optional<std::string>(std::string_view host, std::uint16_t port)>;

struct RawClientContext {
  runtime::Runtime& rt;
  UpstreamPool& pool;
  TlsRoots& roots;
  HttpClient* fallback = nullptr;  // the standard client; null: no fallback
  ConnectHook connect_hook;
};

// Sends and waits for the head; the body is read as the caller pulls it, and the connection goes
// back to the pool at the body's end when the upstream allows keep-alive.
awaitable<ProxyResult<UpstreamResponse>> send_upstream_request(RawClientContext& ctx,
                                                               RawRequest request);

// The process-wide pool, its reaper on `rt`.
UpstreamPool& global_upstream_pool();

}  // namespace tallowby::proxy::raw_client
