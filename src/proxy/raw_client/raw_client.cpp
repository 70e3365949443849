#include "proxy/raw_client/raw_client.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/deadline.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "proxy/http_client.hpp"
#include "proxy/raw_client/chunked.hpp"
#include "proxy/upstream_pool.hpp"
#include "proxy/url_parts.hpp"

namespace tallowby::proxy::raw_client {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "tallowby_lib::proxy::raw_client";
constexpr std::string_view kPoolTarget = "tallowby_lib::proxy::upstream_pool";
constexpr std::string_view kBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::size_t kReadChunk = 32 * 1024;
constexpr std::size_t kPieceSlack = 256;

// A byte stream of one layer: TCP, or TLS over a lower layer. The reads and writes hand back the
// layer's own operation: a frame of their own would only wrap it.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer b) = 0;
  virtual awaitable<std::tuple<error_code, std::size_t>> write(
      std::vector<asio::const_buffer> bufs) = 0;
  virtual awaitable<void> shutdown() = 0;
  virtual tcp::socket& socket() = 0;
  virtual bool tls_pending() { return false; }
  // Moves the connection onto `ex` (an idle connection only: nothing may be pending).
  virtual void rebind(const asio::any_io_executor& ex) = 0;
};

class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket s) : s_(std::move(s)) {}
  awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer b) override {
    return s_.async_read_some(b, asio::as_tuple(asio::use_awaitable));
  }
  // The operation keeps its own copy of the buffer list.
  awaitable<std::tuple<error_code, std::size_t>> write(
      std::vector<asio::const_buffer> bufs) override {
    return asio::async_write(s_, bufs, asio::as_tuple(asio::use_awaitable));
  }
  awaitable<void> shutdown() override {
    error_code ec;
    s_.shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  tcp::socket& socket() override { return s_; }
  void rebind(const asio::any_io_executor& ex) override {
    if (s_.get_executor() == ex) return;
    error_code ec;
    const auto protocol = s_.local_endpoint(ec).protocol();
    if (ec) return;  // a broken socket fails on its own executor
    const auto fd = s_.release(ec);
    if (ec) return;
    s_ = tcp::socket(ex, protocol, fd);
  }

 private:
  tcp::socket s_;
};

// Lets a TLS layer run over any Stream (TLS to the target inside TLS to a proxy).
class StreamAdapter {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = StreamAdapter;
  StreamAdapter(std::unique_ptr<Stream> inner, executor_type ex)
      : inner_(std::move(inner)), ex_(std::move(ex)) {}
  executor_type get_executor() { return ex_; }
  StreamAdapter& lowest_layer() { return *this; }
  Stream& inner() { return *inner_; }
  void rebind(const executor_type& ex) {
    inner_->rebind(ex);
    ex_ = ex;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) {
          // The TLS operation's cancellation (the request given up) reaches the read below.
          auto slot = asio::get_associated_cancellation_slot(handler);
          asio::co_spawn(
              ex_, inner_->read_some(b),
              asio::bind_cancellation_slot(
                  slot, [h = std::move(handler)](std::exception_ptr,
                                                 std::tuple<error_code, std::size_t> r) mutable {
                    std::move(h)(std::get<0>(r), std::get<1>(r));
                  }));
        },
        token, first_buffer(buffers));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer b) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          asio::co_spawn(
              ex_, inner_->write({b}),
              asio::bind_cancellation_slot(
                  slot, [h = std::move(handler)](std::exception_ptr,
                                                 std::tuple<error_code, std::size_t> r) mutable {
                    std::move(h)(std::get<0>(r), std::get<1>(r));
                  }));
        },
        token, asio::const_buffer(first_buffer(buffers)));
  }

 private:
  template <class Buffers>
  static auto first_buffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (asio::buffer_size(*it) > 0) return *it;
    }
    return *asio::buffer_sequence_begin(buffers);
  }
  std::unique_ptr<Stream> inner_;
  executor_type ex_;
};

class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<Stream> inner, asio::any_io_executor ex, ssl::context& ctx)
      : s_(StreamAdapter(std::move(inner), std::move(ex)), ctx) {}
  ssl::stream<StreamAdapter>& tls() { return s_; }
  awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer b) override {
    return s_.async_read_some(b, asio::as_tuple(asio::use_awaitable));
  }
  // The operation keeps its own copy of the buffer list.
  awaitable<std::tuple<error_code, std::size_t>> write(
      std::vector<asio::const_buffer> bufs) override {
    return asio::async_write(s_, bufs, asio::as_tuple(asio::use_awaitable));
  }
  awaitable<void> shutdown() override {
    co_await s_.async_shutdown(asio::as_tuple(asio::use_awaitable));
    co_await s_.next_layer().inner().shutdown();
  }
  tcp::socket& socket() override { return s_.next_layer().inner().socket(); }
  void rebind(const asio::any_io_executor& ex) override { s_.next_layer().rebind(ex); }
  bool tls_pending() override {
    return SSL_pending(s_.native_handle()) > 0 || s_.next_layer().inner().tls_pending();
  }

 private:
  ssl::stream<StreamAdapter> s_;
};

struct RawConnection final : PooledConnection {
  std::unique_ptr<Stream> stream;
  std::string buffer;     // read beyond what the parser took, from `start` on
  std::size_t start = 0;  // what the parser took of `buffer` before that
  std::size_t read_from = 0;  // where the read under way writes into `buffer`

  std::string_view unread() const { return std::string_view(buffer).substr(start); }
  bool has_unread() const { return start < buffer.size(); }
  // The parser took `n` more bytes. They are dropped from the front only before the next read:
  // a stream read in large pieces and parsed in small ones is not moved along each time.
  void consume(std::size_t n) {
    start += n;
    if (start >= buffer.size()) {
      buffer.clear();
      start = 0;
    }
  }

  // Reads what the stream has onto the end of `buffer` (no intermediate copy); once it is done,
  // keep_read(n) keeps the `n` bytes it read. The read is tried at once: waiting for the socket
  // to be readable first would cost a peek and a change of the socket's poll registration on
  // every answer. Not a coroutine: the stream's read is handed back as it is.
  awaitable<std::tuple<error_code, std::size_t>> read_more() {
    if (start > 0) {
      buffer.erase(0, start);
      start = 0;
    }
    read_from = buffer.size();
    // Room for the read, not filled first: the read writes it.
    buffer.resize_and_overwrite(read_from + kReadChunk,
                                [](char*, std::size_t size) { return size; });
    return stream->read_some(asio::buffer(buffer.data() + read_from, kReadChunk));
  }
  void keep_read(std::size_t n) { buffer.resize(read_from + n); }

  ProbeVerdict probe() override {
    if (has_unread() || stream->tls_pending()) return ProbeVerdict::PendingBytes;
    // A peek that never waits, by its flags: switching the socket to non-blocking and back
    // would cost two more system calls on every checkout.
    char byte = 0;
    ssize_t n = 0;
    do {
      n = ::recv(stream->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ProbeVerdict::Idle;
    if (n == 0) return ProbeVerdict::Closed;
    if (n < 0) return ProbeVerdict::ReadError;
    return ProbeVerdict::PendingBytes;
  }
};

void close_connection(asio::any_io_executor ex, std::unique_ptr<PooledConnection> conn) {
  if (!conn) return;
  asio::co_spawn(
      ex,
      [conn = std::move(conn)]() mutable -> awaitable<void> {
        auto* raw = static_cast<RawConnection*>(conn.get());
        asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(5));
        co_await (raw->stream->shutdown() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
      },
      asio::detached);
}

void close_all(asio::any_io_executor ex, UpstreamPool::Discarded discarded) {
  for (auto& c : discarded) close_connection(ex, std::move(c));
}

void start_reaper(asio::any_io_executor ex, UpstreamPool& pool) {
  asio::co_spawn(
      ex,
      [&pool, ex]() -> awaitable<void> {
        while (true) {
          asio::steady_timer t(ex, pool.reaper_interval());
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          bool empty = false;
          close_all(ex, pool.purge_expired(PoolClock::now(), empty));
          if (empty) co_return;
        }
      },
      asio::detached);
}

ssl::context& context_of(TlsRoots& roots) { return *static_cast<ssl::context*>(roots.native()); }

// Fails with the text to report, or gives the TLS stream after its handshake.
awaitable<std::expected<std::unique_ptr<Stream>, std::string>> tls_handshake(
    std::unique_ptr<Stream> inner, std::string_view host, TlsRoots& roots, bool to_proxy) {
  auto ex = co_await asio::this_coro::executor;
  auto tls = std::make_unique<TlsStream>(std::move(inner), ex, context_of(roots));
  SSL* ssl_handle = tls->tls().native_handle();
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  bool name_ok = true;
  if (ec) {
    name_ok = SSL_set_tlsext_host_name(ssl_handle, std::string(host).c_str()) == 1 &&
              SSL_set1_host(ssl_handle, std::string(host).c_str()) == 1;
  } else {
    name_ok =
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), address.to_string().c_str()) == 1;
  }
  if (!name_ok || host.empty()) {
    co_return std::unexpected((to_proxy ? "Invalid proxy server name: " : "Invalid server name: ") +
                              std::string(host));
  }
  tls->tls().set_verify_mode(ssl::verify_peer);
  auto [hec] = co_await tls->tls().async_handshake(ssl::stream_base::client,
                                                   asio::as_tuple(asio::use_awaitable));
  if (hec) {
    co_return std::unexpected(
        (to_proxy ? "Proxy TLS handshake failed: " : "TLS handshake failed: ") + hec.message());
  }
  co_return std::unique_ptr<Stream>(std::move(tls));
}

awaitable<std::expected<tcp::socket, error_code>> tcp_connect(std::string_view host,
                                                              std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(std::string(host), std::to_string(port),
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(rec);
  tcp::socket s(ex);
  auto [cec, ep] = co_await asio::async_connect(s, results, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return std::unexpected(cec);
  s.set_option(tcp::no_delay(true));
  co_return std::move(s);
}

struct Target {
  std::string scheme;
  std::string host;     // as written (IPv6 in brackets)
  std::string address;  // for the resolver
  std::uint16_t port = 0;
};

awaitable<std::expected<std::unique_ptr<Stream>, ProxyError>> open_tunnel(
    const Target& target, std::string_view proxy_url, TlsRoots& roots) {
  auto fail = [](std::string t) {
    return std::unexpected(ProxyError::forward_failed(std::move(t)));
  };
  if (target.host.find_first_of("\r\n") != std::string::npos) {
    co_return fail(std::string("Invalid target host for CONNECT"));
  }
  auto parsed = boost::urls::parse_uri(proxy_url);
  if (!parsed) co_return fail(fmt::format("Invalid proxy URL: {}", parsed.error().message()));
  std::string proxy_host = parsed->host_address();
  if (proxy_host.empty()) co_return fail(std::string("Proxy URL has no host"));
  bool https = parsed->scheme_id() == boost::urls::scheme::https;
  std::uint16_t proxy_port =
      parsed->has_port() ? parsed->port_number() : static_cast<std::uint16_t>(https ? 443 : 80);
  std::string auth;
  if (parsed->has_userinfo()) {
    std::string joined = percent_decode_lossy(parsed->encoded_user()) + ":" +
                         percent_decode_lossy(parsed->encoded_password());
    auth = "Proxy-Authorization: Basic " + basic_proxy_credentials(joined) + "\r\n";
  }
  auto sock = co_await tcp_connect(proxy_host, proxy_port);
  if (!sock) co_return fail(fmt::format("Proxy TCP connect failed: {}", sock.error().message()));
  std::unique_ptr<Stream> stream = std::make_unique<TcpStream>(std::move(*sock));
  if (https) {
    auto tls = co_await tls_handshake(std::move(stream), proxy_host, roots, true);
    if (!tls) co_return fail(tls.error());
    stream = std::move(*tls);
  }
  std::string authority = fmt::format("{}:{}", target.host, target.port);
  std::string request =
      fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n{1}\r\n", authority, auth);
  std::vector<asio::const_buffer> request_bufs{asio::buffer(request)};
  auto [wec, wn] = co_await stream->write(std::move(request_bufs));
  if (wec) co_return fail(fmt::format("CONNECT write failed: {}", wec.message()));
  ConnectLineReader reader;
  ConnectAnswer answer;
  std::string buf(4096, '\0');
  while (true) {
    auto line = reader.next_line();
    if (!line) co_return std::unexpected(line.error());
    if (!*line && !reader.eof()) {
      auto [rec, n] = co_await stream->read_some(asio::buffer(buf));
      if (rec && rec != asio::error::eof) {
        co_return fail(fmt::format("CONNECT read failed: {}", rec.message()));
      }
      std::string_view got;
      if (!rec) got = std::string_view(buf.data(), n);
      reader.feed(got);
      continue;
    }
    auto done = answer.line(*line);
    if (!done) co_return std::unexpected(done.error());
    if (*done) break;
  }
  TLOG_DEBUG(kTarget, "[RawClient] CONNECT tunnel established via {}:{} -> {}:{}", proxy_host,
             proxy_port, target.host, target.port);
  co_return std::move(stream);
}

struct Failure {
  ProxyError error;
  FailStage stage = FailStage::Setup;
  bool any_written = false;
};

awaitable<std::expected<std::unique_ptr<RawConnection>, Failure>> open_connection(
    RawClientContext& ctx, const Target& target, const std::optional<std::string>& proxy) {
  auto fail = [](std::string t) {
    return std::unexpected(Failure{ProxyError::forward_failed(std::move(t))});
  };
  std::unique_ptr<Stream> stream;
  if (proxy) {
    auto t = co_await open_tunnel(target, *proxy, ctx.roots);
    if (!t) co_return std::unexpected(Failure{t.error()});
    stream = std::move(*t);
  } else {
    if (ctx.connect_hook) {
      if (auto err = ctx.connect_hook(target.host, target.port)) {
        co_return fail(fmt::format("TCP connect failed: {}", *err));
      }
    }
    auto sock = co_await tcp_connect(target.address, target.port);
    if (!sock) co_return fail(fmt::format("TCP connect failed: {}", sock.error().message()));
    stream = std::make_unique<TcpStream>(std::move(*sock));
  }
  if (target.scheme == "https") {
    auto tls = co_await tls_handshake(std::move(stream), target.address, ctx.roots, false);
    if (!tls) co_return fail(tls.error());
    stream = std::move(*tls);
  }
  auto conn = std::make_unique<RawConnection>();
  conn->stream = std::move(stream);
  co_return std::move(conn);
}

using Parser = http::response_parser<http::buffer_body>;

// What the body reader owns once the head was read.
struct Exchange {
  asio::any_io_executor ex;
  UpstreamPool* pool = nullptr;
  UpstreamPoolKey key;
  std::unique_ptr<RawConnection> conn;
  std::unique_ptr<Parser> parser;
  // A chunked body is decoded here, past the parser, which read the head.
  std::optional<ChunkedDecoder> chunked;
  std::uint64_t allowance = kUnbounded;
  bool eof_seen = false;  // the upstream ended the connection under the body

  ~Exchange() {
    if (conn) close_connection(ex, std::move(conn));  // body not read to its end
  }
  void finish() {
    bool reusable = !eof_seen && allowance > 0 && !conn->has_unread();
    if (!reusable) {
      TLOG_DEBUG(kPoolTarget, "[UpstreamPool] upstream connection closed instead of pooled: {}",
                 eof_seen         ? "I/O error or EOF on the connection"
                 : allowance == 0 ? "the exchange does not allow keep-alive"
                                  : "bytes left over after the response");
    }
    if (reusable) {
      // An idle connection keeps no read room: the next exchange takes its own.
      std::string().swap(conn->buffer);
      conn->start = 0;
    }
    bool reaper = false;
    close_all(ex,
              pool->checkin(key, std::move(conn), reusable, allowance, PoolClock::now(), reaper));
    if (reaper) start_reaper(ex, *pool);
  }

  // Parses what the connection has read into `out`'s room: the bytes of the body it produced
  // (from the front of `out`), and the bytes taken; a parse error in `ec`.
  std::size_t parse_into(std::string& out, std::size_t& used, error_code& ec) {
    auto& body = parser->get().body();
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    const std::string_view unread = conn->unread();
    used = parser->put(asio::buffer(unread.data(), unread.size()), ec);
    conn->consume(used);
    if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
    return out.size() - body.size;
  }

  // A piece of read room for the body, with a little more: a stream's first piece may get a
  // longer model name written into it, in place.
  static void take_room(std::string& out, std::size_t piece) {
    out.reserve(piece + kPieceSlack);
    out.resize_and_overwrite(piece, [](char*, std::size_t size) { return size; });
  }

  // A body error: the connection is not kept.
  BodyItem failed(std::string why) {
    allowance = 0;
    return BodyItem(std::unexpected(std::move(why)));
  }

  // The next piece of a chunked body, as `next` gives it.
  awaitable<std::optional<BodyItem>> next_chunked() {
    if (!conn) co_return std::nullopt;
    std::string out;
    while (true) {
      if (chunked->done()) {
        finish();
        co_return std::nullopt;
      }
      if (conn->has_unread()) {
        if (out.empty()) take_room(out, kReadChunk);
        const ChunkedDecoder::Step step = chunked->decode(conn->unread(), out.data(), out.size());
        conn->consume(step.used);
        if (!chunked->error().empty()) {
          co_return failed(fmt::format("Response body parse failed: {}", chunked->error()));
        }
        if (step.produced > 0) {
          out.resize(step.produced);
          co_return BodyItem(std::move(out));
        }
        if (chunked->done()) continue;
      }
      auto [ec, n] = co_await conn->read_more();
      conn->keep_read(n);
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        co_return failed("Response body ended early: partial message");
      }
      if (ec) {
        co_return failed(fmt::format("Response body read failed: {}", ec.message()));
      }
    }
  }

  // The next body chunk, nothing at the end, or the error text (a chunked body: next_chunked).
  awaitable<std::optional<BodyItem>> next() {
    if (!conn) co_return std::nullopt;
    // Taken once there are bytes to parse, so that waiting for them holds no piece.
    std::string out;
    while (true) {
      if (parser->is_done()) {
        finish();
        co_return std::nullopt;
      }
      std::size_t used = 0;
      if (conn->has_unread()) {
        if (out.empty()) {
          // A small answer of known length gets a piece of its own size, not a whole read chunk.
          std::size_t piece = kReadChunk;
          if (auto left = parser->content_length_remaining(); left && *left > 0 && *left < piece) {
            piece = static_cast<std::size_t>(*left);
          }
          take_room(out, piece);
        }
        error_code ec;
        const std::size_t produced = parse_into(out, used, ec);
        if (ec) {
          co_return failed(fmt::format("Response body parse failed: {}", ec.message()));
        }
        if (produced > 0) {
          out.resize(produced);
          co_return BodyItem(std::move(out));
        }
        if (parser->is_done()) continue;
      }
      if (used == 0 || !conn->has_unread()) {
        auto [ec, n] = co_await conn->read_more();
        conn->keep_read(n);
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
          allowance = 0;
          eof_seen = true;
          error_code pec;
          parser->put_eof(pec);
          if (pec) co_return failed(fmt::format("Response body ended early: {}", pec.message()));
          continue;
        }
        if (ec) {
          co_return failed(fmt::format("Response body read failed: {}", ec.message()));
        }
      }
    }
  }
};

// Writes the request and reads the head; the connection then belongs to the returned exchange.
awaitable<std::expected<UpstreamResponse, Failure>> write_and_read(
    RawClientContext& ctx, std::unique_ptr<RawConnection> conn, const UpstreamPoolKey& key,
    const std::string& head, const std::shared_ptr<const std::string>& body,
    std::string_view method, bool close_requested) {
  std::vector<asio::const_buffer> bufs{asio::buffer(head)};
  if (body && !body->empty()) bufs.push_back(asio::buffer(*body));
  auto [wec, written] = co_await conn->stream->write(std::move(bufs));
  if (wec) {
    co_return std::unexpected(
        Failure{ProxyError::forward_failed(fmt::format("Write failed: {}", wec.message())),
                FailStage::Write, written > 0});
  }
  auto exchange = std::make_shared<Exchange>();
  exchange->ex = ctx.rt.io_executor();
  exchange->pool = &ctx.pool;
  exchange->key = key;
  exchange->allowance = close_requested ? 0 : kUnbounded;
  bool any_byte = false;
  while (true) {
    exchange->parser = std::make_unique<Parser>();
    Parser& p = *exchange->parser;
    p.header_limit(64 * 1024);
    p.body_limit(boost::none);
    if (method == "HEAD") p.skip(true);
    while (!p.is_header_done()) {
      if (conn->has_unread()) {
        error_code ec;
        const std::string_view unread = conn->unread();
        std::size_t used = p.put(asio::buffer(unread.data(), unread.size()), ec);
        conn->consume(used);
        if (ec && ec != http::error::need_more) {
          co_return std::unexpected(Failure{
              ProxyError::forward_failed(fmt::format("Response parse failed: {}", ec.message())),
              FailStage::AfterFirstByte, true});
        }
        if (p.is_header_done()) break;
      }
      auto [rec, n] = co_await conn->read_more();
      conn->keep_read(n);
      if (rec) {
        co_return std::unexpected(Failure{
            ProxyError::forward_failed(fmt::format("Response parse failed: {}", rec.message())),
            any_byte ? FailStage::AfterFirstByte : FailStage::BeforeFirstByte, true});
      }
      any_byte = any_byte || n > 0;
    }
    unsigned status = p.get().result_int();
    if (status == 101) {
      // No request asks for a protocol change: what follows is not an answer the tool can read,
      // and the connection is not HTTP any more.
      co_return std::unexpected(
          Failure{ProxyError::forward_failed("Upstream answered 101 Switching Protocols"),
                  FailStage::AfterFirstByte, true});
    }
    if (status >= 100 && status < 200) continue;  // interim answer
    break;
  }
  UpstreamResponse response;
  const auto& msg = exchange->parser->get();
  response.status = static_cast<std::uint16_t>(msg.result_int());
  response.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& f : msg) {
    response.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  }
  exchange->allowance = track_response(exchange->allowance,
                                       {response.status, msg.version(), &response.headers}, method);
  exchange->conn = std::move(conn);
  // A body of announced length that came whole with the head is handed over in memory: the
  // connection goes back to the pool now and the caller waits on no stream.
  Parser& parser = *exchange->parser;
  const auto length = parser.content_length();
  if (!parser.is_done() && !parser.chunked() && length &&
      exchange->conn->unread().size() >= *length) {
    std::string bytes;
    exchange->take_room(bytes, static_cast<std::size_t>(*length));
    error_code ec;
    std::size_t used = 0;
    const std::size_t produced = exchange->parse_into(bytes, used, ec);
    if (!ec && parser.is_done() && produced == bytes.size()) {
      exchange->finish();
      response.body.buffered = std::move(bytes);
      co_return std::move(response);
    }
    exchange->allowance = 0;
    co_return std::unexpected(Failure{
        ProxyError::forward_failed(fmt::format("Response body parse failed: {}",
                                               ec ? ec.message() : std::string("incomplete"))),
        FailStage::AfterFirstByte, true});
  }
  if (!parser.is_done() && parser.chunked()) {
    exchange->chunked.emplace();
  }
  response.body.stream = [exchange]() {
    return exchange->chunked ? exchange->next_chunked() : exchange->next();
  };
  co_return std::move(response);
}

struct RawAttemptError {
  ProxyError error;
  bool fallback = false;
};

awaitable<std::expected<UpstreamResponse, RawAttemptError>> raw_attempt(RawClientContext& ctx,
                                                                        const RawRequest& req) {
  const std::shared_ptr<const UrlParts> uri = url_parts(req.url);
  bool via_proxy = req.proxy_url.has_value();
  if (!uri->is_uri || uri->host_address.empty()) {
    co_return std::unexpected(
        RawAttemptError{ProxyError::forward_failed("URI has no host"), !via_proxy});
  }
  Target target;
  target.scheme = uri->has_scheme ? uri->scheme : "https";
  target.host = uri->encoded_host_and_port.substr(
      0, uri->encoded_host_and_port.size() - (uri->has_port ? uri->port.size() + 1 : 0));
  target.address = uri->host_address;
  target.port = uri->has_port ? uri->port_number
                              : static_cast<std::uint16_t>(target.scheme == "https" ? 443 : 80);
  const std::string_view path =
      uri->encoded_target.empty() ? std::string_view("/") : std::string_view(uri->encoded_target);
  const std::size_t body_size = req.body ? req.body->size() : 0;
  const std::string head =
      encode_raw_request_head(req.method, path, req.headers, req.cases.get(), body_size);
  UpstreamPoolKey key = upstream_pool_key(
      target.scheme, target.host, target.port,
      req.proxy_url ? std::optional<std::string_view>(*req.proxy_url) : std::nullopt);
  const bool close_requested = connection_close_requested(req.headers);
  auto ex = ctx.rt.io_executor();

  UpstreamPool::Discarded discarded;
  std::unique_ptr<PooledConnection> idle = ctx.pool.checkout(key, PoolClock::now(), discarded);
  close_all(ex, std::move(discarded));
  bool reused = idle != nullptr;
  if (reused) {
    // A connection opened by a task on another thread joins this one's: its reads and writes
    // then complete here without a hand-off.
    static_cast<RawConnection*>(idle.get())->stream->rebind(co_await asio::this_coro::executor);
  }
  TLOG_DEBUG(kPoolTarget, "[UpstreamPool] upstream connection: {}",
             reused ? "reused idle connection" : "opened new connection (none idle)");
  std::unique_ptr<RawConnection> conn(static_cast<RawConnection*>(idle.release()));
  for (int round = 0;; ++round) {
    Failure failure;
    if (!conn) {
      auto opened = co_await open_connection(ctx, target, req.proxy_url);
      if (opened) {
        conn = std::move(*opened);
      } else {
        failure = std::move(opened.error());
      }
    }
    if (conn) {
      auto r = co_await write_and_read(ctx, std::move(conn), key, head, req.body, req.method,
                                       close_requested);
      if (r) co_return std::move(*r);
      failure = std::move(r.error());
    }
    Resend decision = resend_decision(failure.stage, reused, via_proxy, failure.any_written);
    if (round == 0 && decision == Resend::RetryNewConnection) {
      TLOG_DEBUG(kPoolTarget, "[UpstreamPool] retrying on a new raw connection: {}",
                 failure.error.display());
      reused = false;
      continue;
    }
    co_return std::unexpected(
        RawAttemptError{std::move(failure.error), round == 0 && decision == Resend::Fallback});
  }
}

std::string whole_seconds(std::chrono::milliseconds t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t).count());
}

awaitable<ProxyResult<UpstreamResponse>> standard_road(RawClientContext& ctx,
                                                       const RawRequest& req) {
  if (!ctx.fallback)
    co_return std::unexpected(ProxyError::forward_failed("上游请求失败: no standard client"));
  HttpClientRequest r;
  r.method = req.method;
  r.url = req.url;
  r.headers = req.headers;
  r.body = req.body;
  // The time-out bounds the wait for the head only: libcurl's whole-transfer limit would also
  // cut a long stream after its head arrived.
  r.timeout = std::chrono::hours(24);
  r.head_deadline = std::chrono::steady_clock::now() + req.timeout;
  auto sent = co_await ctx.fallback->send(std::move(r));
  if (sent) co_return std::move(*sent);
  if (sent.error().failure == SendFailure::Timeout ||
      sent.error().failure == SendFailure::HeadDeadline) {
    co_return std::unexpected(
        ProxyError::timeout(fmt::format("请求超时: {}s", whole_seconds(req.timeout))));
  }
  co_return std::unexpected(
      ProxyError::forward_failed(fmt::format("上游请求失败: {}", sent.error().text)));
}

// The certificates of a PEM text, block by block: one that does not parse is skipped and the
// ones after it still count.
std::size_t add_pem_certificates(X509_STORE* store, BIO* bio) {
  std::size_t added = 0;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  while (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    const std::string_view kind(name);
    if (kind == "CERTIFICATE" || kind == "TRUSTED CERTIFICATE") {
      const unsigned char* at = data;
      X509* cert = kind == "CERTIFICATE" ? d2i_X509(nullptr, &at, len)
                                         : d2i_X509_AUX(nullptr, &at, len);
      if (cert != nullptr) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return added;
}

std::size_t load_bundle(X509_STORE* store, std::string_view path) {
  BIO* bio = BIO_new_file(std::string(path).c_str(), "r");
  if (!bio) return 0;
  const std::size_t added = add_pem_certificates(store, bio);
  BIO_free(bio);
  return added;
}

}  // namespace

struct TlsRoots::Impl {
  explicit Impl(bool system_bundle) : with_bundle(system_bundle) {}

  // The context and its roots, made when first asked for: a process whose upstreams are all
  // plain http never parses the bundle.
  struct Loaded {
    ssl::context ctx{ssl::context::tls_client};
    std::size_t system = 0;
  };
  Loaded& loaded() {
    std::call_once(once, [this] {
      auto l = std::make_unique<Loaded>();
      SSL_CTX_set_min_proto_version(l->ctx.native_handle(), TLS1_2_VERSION);
      l->ctx.set_verify_mode(ssl::verify_peer);
      if (with_bundle) {
        l->system = load_bundle(SSL_CTX_get_cert_store(l->ctx.native_handle()), kBundle);
        TLOG_DEBUG(kTarget, "[RawClient] added {} system root certificates", l->system);
      }
      made = std::move(l);
    });
    return *made;
  }

  const bool with_bundle;
  std::once_flag once;
  std::unique_ptr<Loaded> made;
};

TlsRoots::TlsRoots() : impl_(std::make_unique<Impl>(false)) {}
TlsRoots::TlsRoots(SystemBundle) : impl_(std::make_unique<Impl>(true)) {}
TlsRoots::~TlsRoots() = default;

TlsRoots& TlsRoots::shared() {
  static auto* roots = new TlsRoots(SystemBundle{});
  return *roots;
}

std::unique_ptr<TlsRoots> TlsRoots::only(std::string_view pem) {
  auto r = std::make_unique<TlsRoots>();
  r->add_authority(pem);
  return r;
}

bool TlsRoots::add_authority(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  const std::size_t added =
      add_pem_certificates(SSL_CTX_get_cert_store(impl_->loaded().ctx.native_handle()), bio);
  BIO_free(bio);
  return added > 0;
}

std::size_t TlsRoots::system_count() const { return impl_->loaded().system; }

void TlsRoots::install_store(const TlsRoots& roots, void* ssl_ctx) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx),
                          SSL_CTX_get_cert_store(roots.impl_->loaded().ctx.native_handle()));
}
void* TlsRoots::native() const { return &impl_->loaded().ctx; }

UpstreamPool& global_upstream_pool() {
  static auto* pool = new UpstreamPool();
  return *pool;
}

awaitable<ProxyResult<UpstreamResponse>> send_upstream_request(RawClientContext& ctx,
                                                               RawRequest request) {
  TLOG_DEBUG(kTarget,
             "[RawClient] Sending request: target={}, header_count={}, has_host={}, "
             "has_original_cases={}, proxy={}",
             request.log_url, request.headers.size(),
             header_value(request.headers, "host").has_value(),
             request.cases && !request.cases->empty(), request.proxy_url ? "Some" : "None");
  std::string target(request.url);
  if (auto p = target.find("://"); p != std::string::npos) {
    auto slash = target.find('/', p + 3);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  if (auto bad = check_request_head(request.method, target, request.headers)) {
    co_return std::unexpected(*bad);
  }
  if (request.cases && !request.cases->empty()) {
    std::optional<std::expected<UpstreamResponse, RawAttemptError>> outcome;
    if (request.bounded_by_caller) {
      outcome = co_await raw_attempt(ctx, request);
    } else {
      auto attempt = raw_attempt(ctx, request);
      outcome = co_await runtime::within(request.timeout, std::move(attempt));
    }
    if (!outcome) {
      co_return std::unexpected(
          ProxyError::timeout(fmt::format("请求超时: {}s", whole_seconds(request.timeout))));
    }
    auto& r = *outcome;
    if (r) co_return std::move(*r);
    if (!r.error().fallback || !ctx.fallback) {
      co_return std::unexpected(std::move(r.error().error));
    }
    TLOG_WARN(kTarget, "[RawClient] raw write failed, sending through the standard client: {}",
              r.error().error.display());
  }
  co_return co_await standard_road(ctx, request);
}

}  // namespace tallowby::proxy::raw_client
