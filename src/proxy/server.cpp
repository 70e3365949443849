#include "proxy/server.hpp"

#include "proxy/copilot_auto_session.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/connection_close.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/runtime.hpp"
#include "platform/descriptor_limit.hpp"
#include "proxy/body_budget.hpp"
#include "proxy/browser_guard.hpp"
#include "proxy/error_response.hpp"
#include "proxy/handlers/intake.hpp"
#include "proxy/http_client.hpp"
#include "proxy/outbound_clients.hpp"
#include "proxy/provider_router.hpp"
#include "proxy/raw_client/chunked.hpp"
#include "proxy/raw_client/raw_client.hpp"
#include "proxy/raw_client/request.hpp"
#include "proxy/remote_access.hpp"
#include "proxy/response_head.hpp"
#include "proxy/routes.hpp"
#include "proxy/usage/logger.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "tallowby_lib::proxy::server";
constexpr std::string_view kGuardTarget = "tallowby_lib::proxy::browser_guard";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;
// Room for a request's first bytes: its head, and what fits of its body (a body of known length
// is read straight into its string). Taken when the bytes arrive and given back once the request
// is read, so a connection waiting on its upstream or for its next request holds no read room.
constexpr std::size_t kFirstRead = 16 * 1024;

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace proxy_server_detail {

// A first-read room given back is kept for the next request on the same thread, one at most: a
// block of this size is past the allocator's thread cache, and every request takes one and
// gives it back once it is read.
struct SpareReadRoom {
  SpareReadRoom() = default;
  SpareReadRoom(const SpareReadRoom&) = delete;
  SpareReadRoom& operator=(const SpareReadRoom&) = delete;
  ~SpareReadRoom() {
    if (block != nullptr) {
      std::allocator<char>().deallocate(block, kFirstRead);
    }
  }
  char* block = nullptr;
};

}  // namespace proxy_server_detail

namespace {

using proxy_server_detail::SpareReadRoom;

SpareReadRoom& spare_read_room() {
  thread_local SpareReadRoom room;
  return room;
}

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace proxy_server_detail {

// The connection buffer's allocator: first-read rooms come from and go back to the thread's
// spare; anything else is allocated as usual.
template <class T>
struct ReadRoomAllocator {
  using value_type = T;
  ReadRoomAllocator() = default;
  template <class U>
  explicit ReadRoomAllocator(const ReadRoomAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if constexpr (std::is_same_v<T, char>) {
      if (n == kFirstRead) {
        if (char* kept = std::exchange(spare_read_room().block, nullptr)) {
          return kept;
        }
      }
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if constexpr (std::is_same_v<T, char>) {
      if (n == kFirstRead) {
        SpareReadRoom& spare = spare_read_room();
        if (spare.block == nullptr) {
          spare.block = p;
          return;
        }
      }
    }
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const ReadRoomAllocator&, const ReadRoomAllocator&) { return true; }
};

}  // namespace proxy_server_detail

namespace {

using proxy_server_detail::ReadRoomAllocator;

using ReadBuffer = beast::basic_flat_buffer<ReadRoomAllocator<char>>;

// Parses what `buf` holds into `parser` without waiting: the head (when the parser is not
// eager), or as much of the body as its buffer takes. Consumes what was parsed. An error other
// than wanting more bytes or more body room is left in `ec`.
template <class Parser>
void parse_buffered(Parser& parser, ReadBuffer& buf, boost::system::error_code& ec) {
  while (buf.size() > 0 && !parser.is_done()) {
    const std::size_t used = parser.put(buf.data(), ec);
    buf.consume(used);
    if (ec == http::error::need_more || ec == http::error::need_buffer) {
      ec = {};
      return;
    }
    if (ec || used == 0 || (!parser.eager() && parser.is_header_done())) {
      return;
    }
  }
}

// Moves `parts` past the first `n` bytes.
template <std::size_t N>
void consume(std::array<asio::const_buffer, N>& parts, std::size_t n) {
  for (asio::const_buffer& b : parts) {
    const std::size_t k = std::min(n, b.size());
    b += k;
    n -= k;
  }
}

void log_connection_error(const boost::system::error_code& ec) {
  TLOG_DEBUG(kTarget, "[{}] connection error: {}", "SRV-006", ec.message());
}

// Writes what the socket takes of `parts` at once (the socket is in non-blocking mode: it never
// waits) and moves `parts` past it. True when all of it went out, false when the socket failed
// (its error is logged); none when the rest is to be awaited (write_rest). Most answers and chunks
// go out here, without a coroutine.
template <std::size_t N>
std::optional<bool> write_at_once(beast::tcp_stream& stream,
                                  std::array<asio::const_buffer, N>& parts) {
  boost::system::error_code ec;
  consume(parts, stream.socket().write_some(parts, ec));
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    log_connection_error(ec);
    return false;
  }
  if (asio::buffer_size(parts) == 0) {
    return true;
  }
  return std::nullopt;
}

// Writes the rest of `parts`, all of it within `stall`; false when the socket failed (its error
// is logged). Each step takes the buffers as they are: asio::async_write would carry a 64-buffer
// window of them through each step, copied on every hand-over.
template <std::size_t N>
awaitable<bool> write_rest(beast::tcp_stream& stream, std::array<asio::const_buffer, N> parts,
                           std::chrono::steady_clock::duration stall) {
  stream.expires_after(stall);
  while (asio::buffer_size(parts) != 0) {
    auto [ec, n] = co_await stream.async_write_some(parts, kTuple);
    if (ec) {
      log_connection_error(ec);
      co_return false;
    }
    consume(parts, n);
  }
  co_return true;
}

// Fills `body` from `filled` on with what the socket brings, counting each byte in `filled` as it
// comes. The socket is non-blocking: what it holds is taken at once, in as few reads as the room
// allows, and it is awaited only when it holds nothing (within the stream's expiry).
awaitable<boost::system::error_code> read_rest_of_body(beast::tcp_stream& stream, std::string& body,
                                                       std::size_t& filled) {
  boost::system::error_code ec;
  while (filled < body.size()) {
    const asio::mutable_buffer room(body.data() + filled, body.size() - filled);
    const std::size_t n = stream.socket().read_some(room, ec);
    if (!ec) {
      filled += n;
      continue;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      break;
    }
    auto [wait_ec, got] = co_await stream.async_read_some(room, kTuple);
    ec = wait_ec;
    if (ec) {
      break;
    }
    filled += got;
  }
  co_return filled == body.size() ? boost::system::error_code() : ec;
}

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace proxy_server_detail {

// How a chunked body's read ended: the socket failed (`ec`), or the body is refused (`failure`,
// answered with `status` when that is not the error's own).
struct ChunkedRead {
  boost::system::error_code ec;
  std::optional<ProxyError> failure;
  std::uint16_t status = 0;
};

}  // namespace proxy_server_detail

namespace {

using proxy_server_detail::ChunkedRead;

// Reads a chunked body into `body`, through `room`: what `buf` holds first, then the socket, each
// wait within `stall`. The framing is checked as it comes: a size that is not plain hex digits,
// data longer than its size or without its line end, is the client's fault (400); trailers past
// their bounds are 431, and are never held beyond them. Every byte of data counts against `limit`
// (a chunk that announces more is 413 at once) and `reservation`. What follows the body stays in
// `buf`.
awaitable<ChunkedRead> read_chunked_body(beast::tcp_stream& stream, ReadBuffer& buf,
                                         std::vector<char>& room, std::string& body,
                                         std::uint64_t limit, BodyBudget::Reservation& reservation,
                                         std::chrono::steady_clock::duration stall) {
  ChunkedRead out;
  raw_client::ChunkedDecoder decoder;
  room.resize(kReadChunk);
  while (!decoder.done()) {
    if (buf.size() == 0) {
      stream.expires_after(stall);
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(kReadChunk), kTuple);
      buf.commit(n);
      if (ec) {
        out.ec = ec;
        break;
      }
      continue;
    }
    const raw_client::ChunkedDecoder::Step step = decoder.decode(
        std::string_view(static_cast<const char*>(buf.data().data()), buf.size()), room.data(),
        room.size());
    buf.consume(step.used);
    if (!decoder.error().empty()) {
      out.failure = ProxyError::with_text(
          ProxyErrorKind::InvalidRequest,
          fmt::format("Failed to read request body: {}", decoder.error()));
      out.status = decoder.over_limit() ? 431 : 400;
      break;
    }
    // A chunk announcing more than the bound is refused at its size line, as a Content-Length
    // over it is, rather than after waiting for data that could never be taken.
    if (body.size() + step.produced > limit ||
        decoder.data_ahead() > limit - (body.size() + step.produced)) {
      out.failure = ProxyError::request_body_too_large(limit);
      break;
    }
    if (body.size() + step.produced > reservation.bytes() &&
        !reservation.grow(body.size() + step.produced - reservation.bytes())) {
      out.failure = ProxyError::internal(std::string(kBodyBudgetExhausted));
      break;
    }
    body.append(room.data(), step.produced);
  }
  co_return out;
}

// A head that breaks the message syntax: a bad request line or header line, two Content-Length
// values, a bad Transfer-Encoding. Where its body ends cannot be known, so it is answered 400
// and the connection closes.
bool malformed_head(const boost::system::error_code& ec) {
  using E = http::error;
  for (E e : {E::bad_line_ending, E::bad_method, E::bad_target, E::bad_version, E::bad_field,
              E::bad_value, E::bad_content_length, E::bad_transfer_encoding, E::bad_obs_fold,
              E::multiple_content_length}) {
    if (ec == e) {
      return true;
    }
  }
  return false;
}

// RFC 9112 section 3.2: a request with more than one Host is refused.
bool repeats_host(const HeaderList& headers) {
  int hosts = 0;
  for (const auto& [name, value] : headers) {
    hosts += beast::iequals(name, "host") ? 1 : 0;
  }
  return hosts > 1;
}

// A body read that failed because the client went away, or after which the socket is closed (a
// time-out closes it): no answer can reach the client.
bool client_gone(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == http::error::partial_message || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe ||
         ec == asio::error::not_connected || ec == beast::error::timeout;
}

// An answer refusing a request with `status`: the proxy's error body for an invalid request.
ClientResponse refusal(std::uint16_t status, std::string text) {
  ClientResponse res =
      proxy_error_response(ProxyError::with_text(ProxyErrorKind::InvalidRequest, std::move(text)));
  res.status = status;
  return res;
}

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
    v.remove_prefix(1);
  }
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
    v.remove_suffix(1);
  }
  return v;
}

// The request's transfer codings as the proxy can take them: none, or "chunked" alone (empty
// list elements aside). A coding it cannot undo (gzip, say) is 501: its bytes would reach the
// upstream as if they were plain. A list it cannot read (a quoted "chunked", a stray character)
// or a coding after "chunked" is 400: where the body ends cannot be known (RFC 9112 section 6.3).
// So is a list the head's parser read otherwise (`parsed_chunked`): the body is read as it says.
std::optional<ClientResponse> transfer_coding_refusal(const HeaderList& headers,
                                                      bool parsed_chunked) {
  std::optional<ClientResponse> unsupported;
  bool chunked = false;
  for (const auto& [name, value] : headers) {
    if (!beast::iequals(name, "transfer-encoding")) {
      continue;
    }
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view element = trim_blanks(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (element.empty()) {
        continue;
      }
      const std::string_view coding = trim_blanks(element.substr(0, element.find(';')));
      if (coding.empty() || !std::all_of(coding.begin(), coding.end(), is_token_char)) {
        return refusal(400, fmt::format("malformed Transfer-Encoding: {}", value));
      }
      if (chunked) {
        return refusal(400, fmt::format("Transfer-Encoding with a coding after chunked: {}", value));
      }
      if (beast::iequals(coding, "chunked")) {
        if (coding.size() != element.size()) {
          return refusal(400, fmt::format("malformed Transfer-Encoding: {}", value));
        }
        chunked = true;
      } else if (!unsupported) {
        unsupported = refusal(501, fmt::format("unsupported transfer coding: {}", coding));
      }
    }
  }
  if (!unsupported && chunked != parsed_chunked) {
    return refusal(400, "malformed Transfer-Encoding");
  }
  return unsupported;
}

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The head of an answer whose body is `text` (cleared first when the status carries no body on
// the wire, whatever it was given).
std::string text_answer_head(const ClientResponse& res, std::string& text, bool keep_alive,
                             unsigned version) {
  const bool bodiless =
      (res.status >= 100 && res.status < 200) || res.status == 204 || res.status == 304;
  if (bodiless) {
    text.clear();
  }
  return encode_response_head(res.status, version, res.headers, keep_alive, text.size());
}

std::int64_t ticks(std::chrono::steady_clock::time_point t) {
  return std::max<std::int64_t>(t.time_since_epoch().count(), 1);  // 0 stands for "not waiting"
}
std::int64_t ticks_now() { return ticks(std::chrono::steady_clock::now()); }

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace proxy_server_detail {

// One accepted connection, as the connection cap sees it.
struct HeldConnection {
  HeldConnection(tcp::socket s, std::uint64_t i) : stream(std::move(s)), id(i) {}
  beast::tcp_stream stream;  // used on its lane only
  const std::uint64_t id;
  // Since when (steady-clock ticks) the connection waits without a request in hand: for the
  // first bytes of one (the connection's first, or its next), or for the rest of a head whose
  // first bytes came (counted from them); 0 while a request is read past its head or served.
  // Set on the lane, read by the accept loop when it needs room.
  std::atomic<std::int64_t> waiting_since{ticks_now()};
};

}  // namespace proxy_server_detail

namespace {

using proxy_server_detail::HeldConnection;

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace proxy_server_detail {

// The client's side of a request in flight: whether it is still there to take the answer.
struct ClientWatch {
  asio::cancellation_signal signal;  // cancels the route; emitted on the lane
  bool finished = false;             // the route ended (lane only)
  bool gone = false;                 // the client left (lane only)
  // The answer's first bytes, sent once the client ended its sending (lane only).
  std::string probe;
  bool probed = false;
};

}  // namespace proxy_server_detail

namespace {

using proxy_server_detail::ClientWatch;

// Looks at `socket` without taking anything from it: the connection broke, and then the route
// is cancelled; otherwise, unless the client sent more (its next request), it is looked at again
// when the socket next becomes readable. An edge that came before the wait was set would not wake
// it, hence the look first.
// A client whose end closed may have shut its sending side only, and still wait for the answer,
// or have closed its socket and left. Only a write tells the two apart: the answer's first bytes
// (its status line's start, the same for every answer) go out now, and a closed socket answers
// them with a reset. The reset wakes the wait; past the client's end of data a read no longer
// reports it, the connection's state does.
void watch_client(tcp::socket& socket, const std::shared_ptr<ClientWatch>& watch) {
  const int fd = socket.native_handle();
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    return;
  }
  bool waits = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  if (n == 0 && !watch->probed) {
    ssize_t sent = 0;
    do {
      sent = ::send(fd, watch->probe.data(), watch->probe.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    // A socket that takes no bytes now, or only some of them, is taken as gone.
    watch->probed = sent == static_cast<ssize_t>(watch->probe.size());
  }
  if (n == 0 && watch->probed) {
    tcp_info info{};
    socklen_t size = sizeof info;
    waits = ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
            info.tcpi_state != TCP_CLOSE;
  }
  if (waits) {
    socket.async_wait(tcp::socket::wait_read,
                      [&socket, watch](const boost::system::error_code& ec) {
                        // A cancelled wait may come after the socket went: it is not touched.
                        if (!ec && !watch->finished) {
                          watch_client(socket, watch);
                        }
                      });
    return;
  }
  watch->gone = true;
  watch->signal.emit(asio::cancellation_type::terminal);
}

// Runs the route while the client waits for its answer: a client that leaves first cancels it,
// and with it the upstream request (which might otherwise run for many minutes). None when the
// client left. `probe` is how the answer's head will begin; `probed` says whether it went out
// already (the client ended its sending: the answer then ends the connection).
awaitable<std::optional<ProxyResult<ClientResponse>>> route_while_client_waits(
    tcp::socket& socket, awaitable<ProxyResult<ClientResponse>> route, std::string_view probe,
    bool& probed) {
  auto watch = std::make_shared<ClientWatch>();
  watch->probe = std::string(probe);
  std::optional<ProxyResult<ClientResponse>> out;
  auto task = [](awaitable<ProxyResult<ClientResponse>> r,
                 std::optional<ProxyResult<ClientResponse>>& into) -> awaitable<void> {
    into.emplace(co_await std::move(r));
  };
  watch_client(socket, watch);
  probed = watch->probed;
  if (watch->gone) {
    co_return std::nullopt;  // nobody would take the answer: the route never starts
  }
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto running = task(std::move(route), out);
  auto [fault] = co_await asio::co_spawn(
      ex, std::move(running),
      asio::bind_cancellation_slot(watch->signal.slot(), asio::as_tuple(asio::use_awaitable)));
  // A wait still armed is left to end by itself: it ends when the client's next bytes come, in
  // the same turn as the read queued behind it, which then needs no attempt of its own that would
  // find the socket empty; and a close ends both. Finished, it touches nothing.
  watch->finished = true;
  probed = watch->probed;
  if (watch->gone) {
    co_return std::nullopt;
  }
  if (fault) {
    std::rethrow_exception(fault);
  }
  co_return out;
}

}  // namespace

ProxyResult<ListenEndpoint> parse_listen_address(std::string_view text, std::uint16_t port) {
  std::string_view t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) {
    t.remove_prefix(1);
  }
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) {
    t.remove_suffix(1);
  }
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
    t = t.substr(1, t.size() - 2);
  }
  if (beast::iequals(t, "localhost")) {
    return ListenEndpoint{"127.0.0.1", port};
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(t), ec);
  if (ec) {
    return std::unexpected(
        ProxyError::with_text(ProxyErrorKind::BindFailed, "无效的地址: invalid IP address syntax"));
  }
  return ListenEndpoint{addr.to_string(), port};
}

struct ProxyServer::Impl : std::enable_shared_from_this<ProxyServer::Impl> {
  Impl(ProxyServerConfig c, runtime::Runtime& r) : config(std::move(c)), rt(r) {}

  ProxyServerConfig config;
  runtime::Runtime& rt;
  ProxyState state;

  std::mutex slot_mu;  // guards the members below
  bool running = false;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<std::promise<void>> loop_done;
  core::fs::Path access_token_file;

  // Connections held at once. Each takes a descriptor, most a second one upstream: without a
  // cap idle clients could take every descriptor the process has.
  std::size_t max_connections = 0;
  std::mutex conns_mu;                                           // guards the members below
  std::map<std::uint64_t, std::weak_ptr<HeldConnection>> conns;  // by id, so oldest first
  std::uint64_t next_conn = 1;

  awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acc,
                              std::shared_ptr<std::promise<void>> done,
                              std::shared_ptr<ListenerRegistration> registration);
  // Holds a new connection, closing the one that has waited longest without a request in hand
  // when the cap is reached; none when the cap is reached and every connection is inside a
  // request.
  std::shared_ptr<HeldConnection> admit(tcp::socket socket);
  // Closes the connection that has waited longest for a request or the rest of its head (an
  // idle one, or one trickling its head in, holds its place no longer than the other); false
  // when none waits.
  bool close_longest_waiting();
  void forget(std::uint64_t id);
  // Serves one connection until it ends, then closes it. A fault while serving it closes it
  // alone, with a log line.
  awaitable<void> serve(std::shared_ptr<HeldConnection> conn);
  // Serves the requests of `conn` in turn; true when the last answer went out over request bytes
  // never read (they are drained before the close).
  awaitable<bool> serve_requests(HeldConnection& conn, ProxyRequest base);
  // An answer whose body is a stream, written chunk by chunk as it comes. The first
  // `head_sent_early` bytes of its head are on the wire already.
  awaitable<bool> write_streamed_response(beast::tcp_stream& stream, ClientResponse res,
                                          bool keep_alive, unsigned version,
                                          std::size_t head_sent_early);
};

ProxyServer::ProxyServer(ProxyServerConfig config, database::Database db, runtime::Runtime& rt,
                         ProxyServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(config), rt)) {
  auto shared = std::make_shared<ProxyShared>(std::move(db));
  shared->home = std::move(options.home);
  shared->rt = &rt;
  shared->client = options.client ? std::move(options.client) : std::make_shared<HttpClient>(rt);
  shared->budget = options.budget != nullptr ? options.budget : &process_body_budget();
  shared->limits = options.limits;
  impl_->max_connections = options.limits.max_connections.value_or(
      platform::connection_cap(platform::Listener::Proxy, platform::descriptor_limit()));
  shared->router = std::make_shared<ProviderRouter>(shared->db);
  shared->outbound = std::move(options.outbound);
  shared->failover_switch = std::move(options.failover_switch);
  shared->stack_routes = std::move(options.stack_routes);
  shared->maker_api_hosts = std::move(options.maker_api_hosts);
  shared->codex_upstream_hosts = std::move(options.codex_upstream_hosts);
  shared->chatgpt_backend = std::move(options.chatgpt_backend);
  shared->vendor_bases = std::move(options.vendor_bases);
  shared->opencode_domain = std::move(options.opencode_domain);
  shared->managed_accounts = std::move(options.managed_accounts);
  shared->copilot_auto_sessions = std::make_shared<CopilotAutoSessionCache>();
  shared->usage_writer = std::make_shared<usage::UsageWriter>(
      shared->db,
      [&rt](std::function<void()> job) { asio::post(rt.blocking_pool(), std::move(job)); });
  if (options.raw) {
    shared->raw = std::move(options.raw);
  } else {
    // The standard client the raw client falls back to: direct, verifying against the same
    // roots as the raw connections.
    raw_client::TlsRoots& roots = raw_client::TlsRoots::shared();
    HttpClientOptions standard;
    standard.tls_roots = &roots;
    auto client = std::make_shared<HttpClient>(rt, standard);
    auto* ctx = new raw_client::RawClientContext{
        rt, raw_client::global_upstream_pool(), roots, client.get(), {}};
    shared->raw = std::shared_ptr<raw_client::RawClientContext>(
        ctx, [client = std::move(client)](raw_client::RawClientContext* c) { delete c; });
  }
  impl_->access_token_file = options.access_token_file.empty()
                                 ? shared->home / std::string(kAccessTokenFileName)
                                 : std::move(options.access_token_file);
  shared->listen = ListenSettings{impl_->config.listen_address, impl_->config.listen_port,
                                  impl_->config.enable_logging};
  impl_->state = std::move(shared);
}

ProxyServer::~ProxyServer() {
  std::lock_guard lock(impl_->slot_mu);
  if (impl_->acceptor) {
    asio::post(impl_->acceptor->get_executor(), [acc = impl_->acceptor] {
      boost::system::error_code ec;
      acc->close(ec);
    });
  }
}

const ProxyState& ProxyServer::state() const { return impl_->state; }

ProxyResult<ProxyServerInfo> ProxyServer::start() {
  {
    std::lock_guard lock(impl_->slot_mu);
    if (impl_->running) {
      return std::unexpected(ProxyError::of(ProxyErrorKind::AlreadyRunning));
    }
  }
  auto ep = parse_listen_address(impl_->config.listen_address, impl_->config.listen_port);
  if (!ep) {
    return std::unexpected(std::move(ep.error()));
  }
  auto addr = asio::ip::make_address(ep->ip);
  // Any machine that can reach a network listener could spend the user's keys: such clients
  // must present the access token, made here on the first start on such an address.
  std::string token;
  if (!is_loopback_listen_address(impl_->config.listen_address)) {
    auto made = load_or_create_access_token(impl_->access_token_file);
    if (!made) {
      return std::unexpected(ProxyError::with_text(
          ProxyErrorKind::BindFailed,
          fmt::format("proxy access token unavailable: {}", made.error().display())));
    }
    token = std::move(*made);
  }
  auto acc = std::make_shared<tcp::acceptor>(asio::make_strand(impl_->rt.io()));
  boost::system::error_code ec;
  tcp::endpoint endpoint(addr, ep->port);
  acc->open(endpoint.protocol(), ec);
  if (!ec) {
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    acc->bind(endpoint, ec);
  }
  if (!ec) {
    acc->listen(asio::socket_base::max_listen_connections, ec);
  }
  tcp::endpoint local;
  if (!ec) {
    local = acc->local_endpoint(ec);
  }
  if (ec) {
    return std::unexpected(ProxyError::with_text(ProxyErrorKind::BindFailed, ec.message()));
  }
  const std::string shown = local.address().is_v6()
                                ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                : fmt::format("{}:{}", local.address().to_string(), local.port());
  TLOG_INFO(kTarget, "[{}] 代理服务器启动于 {}", "SRV-001", shown);
  auto done = std::make_shared<std::promise<void>>();
  {
    std::lock_guard lock(impl_->slot_mu);
    if (impl_->running) {
      return std::unexpected(ProxyError::of(ProxyErrorKind::AlreadyRunning));
    }
    impl_->running = true;
    impl_->acceptor = acc;
    impl_->loop_done = done;
  }
  {
    std::lock_guard lock(impl_->state->mu);
    impl_->state->status.running = true;
    impl_->state->status.address = impl_->config.listen_address;
    impl_->state->status.port = local.port();
    impl_->state->listen.port = local.port();
    impl_->state->started = std::chrono::steady_clock::now();
    impl_->state->access_token = std::move(token);
  }
  std::shared_ptr<ListenerRegistration> registration;
  if (impl_->state->outbound) {
    impl_->state->outbound->set_local_proxy_port(local.port());
    registration = std::make_shared<ListenerRegistration>(
        impl_->state->outbound->register_listener(impl_->config.listen_address, local.port()));
  }
  // A loop that ends by an exception hands it to the stop waiting for it; the server then no
  // longer listens.
  auto ended = [state = impl_->state, done](std::exception_ptr e) {
    if (!e) {
      return;
    }
    {
      std::lock_guard lock(state->mu);
      state->status.running = false;
      state->started.reset();
    }
    done->set_exception(std::move(e));
  };
  asio::co_spawn(acc->get_executor(), impl_->accept_loop(acc, done, std::move(registration)),
                 std::move(ended));
  return ProxyServerInfo{
      impl_->config.listen_address, local.port(),
      core::format_rfc3339_utc(std::chrono::system_clock::now(), core::UtcSuffix::PlusZero)};
}

ProxyResult<void> ProxyServer::stop() {
  std::shared_ptr<tcp::acceptor> acc;
  std::shared_ptr<std::promise<void>> done;
  {
    std::lock_guard lock(impl_->slot_mu);
    if (!impl_->running) {
      return std::unexpected(ProxyError::of(ProxyErrorKind::NotRunning));
    }
    impl_->running = false;
    acc = std::exchange(impl_->acceptor, nullptr);
    done = std::exchange(impl_->loop_done, nullptr);
  }
  asio::post(acc->get_executor(), [acc] {
    boost::system::error_code ec;
    acc->close(ec);
  });
  std::future<void> ended = done->get_future();
  if (ended.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    TLOG_WARN(kTarget, "[{}] 代理服务器停止超时（5秒），强制继续", "SRV-003");
    return std::unexpected(ProxyError::of(ProxyErrorKind::StopTimeout));
  }
  std::optional<std::string> loop_failure;
  try {
    ended.get();
  } catch (const std::exception& e) {
    loop_failure = e.what();
  } catch (...) {
    loop_failure = "unknown exception";
  }
  // The rows of the requests answered so far are in the database when stop returns.
  if (!impl_->state->usage_writer->flush()) {
    TLOG_WARN(kTarget, "[ProxyServer] usage rows still being written after the stop wait");
  }
  if (impl_->state->router) {
    impl_->state->router->flush_pending_health_blocking();
  }
  if (loop_failure) {
    TLOG_WARN(kTarget, "[{}] 代理服务器任务异常终止: {}", "SRV-004", *loop_failure);
    return std::unexpected(ProxyError::with_text(ProxyErrorKind::StopFailed, *loop_failure));
  }
  TLOG_INFO(kTarget, "[{}] 代理服务器已完全停止", "SRV-002");
  return {};
}

ProxyStatus ProxyServer::status() const {
  std::lock_guard lock(impl_->state->mu);
  ProxyStatus s = impl_->state->status;
  if (impl_->state->started) {
    s.uptime_seconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::steady_clock::now() - *impl_->state->started)
                                       .count());
  }
  s.active_targets.clear();
  for (const auto& [app, target] : impl_->state->active_targets) {
    s.active_targets.push_back(target);
  }
  return s;
}

awaitable<void> ProxyServer::Impl::accept_loop(std::shared_ptr<tcp::acceptor> acc,
                                               std::shared_ptr<std::promise<void>> done,
                                               std::shared_ptr<ListenerRegistration> registration) {
  auto self = shared_from_this();
  // A failure that repeats every pause (out of descriptors, say) is logged once a second.
  std::optional<std::chrono::steady_clock::time_point> last_failure_logged;
  // After a failure the connections waiting in the backlog are taken without waiting for the
  // listener to become readable: it already was, and says so again only when another client
  // comes. Such takes never wait (non-blocking), so the loop stays cancellable.
  bool retrying = false;
  {
    boost::system::error_code ignored;
    acc->non_blocking(true, ignored);
  }
  // Each connection lives on one single-threaded lane: reading the request, the upstream
  // exchange and writing the answer run on one thread, without a hand-off per step.
  while (acc->is_open()) {
    const asio::any_io_executor lane = rt.lane_executor();
    boost::system::error_code ec;
    tcp::socket socket(lane);
    if (retrying) {
      socket = acc->accept(lane, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        retrying = false;  // the backlog is empty: wait for the next client
        continue;
      }
    } else {
      std::tie(ec, socket) = co_await acc->async_accept(lane, kTuple);
    }
    if (ec) {
      if (!acc->is_open() || ec == asio::error::operation_aborted) {
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (!last_failure_logged || now - *last_failure_logged >= std::chrono::seconds(1)) {
        TLOG_ERROR(kTarget, "[{}] accept 失败: {}", "SRV-005", ec.message());
        last_failure_logged = now;
      }
      // Out of descriptors: an idle connection gives its own back.
      if (ec == asio::error::no_descriptors ||
          ec == boost::system::errc::too_many_files_open_in_system) {
        close_longest_waiting();
      }
      retrying = true;
      asio::steady_timer pause(acc->get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto conn = admit(std::move(socket));
    if (!conn) {
      continue;
    }
    asio::co_spawn(conn->stream.get_executor(), self->serve(conn), [](std::exception_ptr e) {
      if (e) {
        TLOG_ERROR(kTarget, "[ProxyServer] connection task failed: {}",
                   runtime::exception_text(e));
      }
    });
  }
  {
    std::lock_guard lock(state->mu);
    state->status.running = false;
    state->started.reset();
  }
  registration.reset();
  done->set_value();
}

std::shared_ptr<HeldConnection> ProxyServer::Impl::admit(tcp::socket socket) {
  std::shared_ptr<HeldConnection> conn;
  {
    std::lock_guard lock(conns_mu);
    if (conns.size() >= max_connections) {
      // A task that ended by a fault left its entry behind.
      std::erase_if(conns, [](const auto& entry) { return entry.second.expired(); });
    }
    if (conns.size() < max_connections) {
      conn = std::make_shared<HeldConnection>(std::move(socket), next_conn++);
      conns.emplace(conn->id, conn);
      return conn;
    }
  }
  // A connection trickling its head in holds its place no longer than one that is idle: slow
  // senders cannot keep every newcomer out.
  if (!close_longest_waiting()) {
    // Every held connection is in the middle of a request: the new one waits for none.
    TLOG_DEBUG(kTarget, "[ProxyServer] connection cap {} reached, none idle: closed the new one",
               max_connections);
    boost::system::error_code ignored;
    socket.close(ignored);
    return nullptr;
  }
  std::lock_guard lock(conns_mu);
  conn = std::make_shared<HeldConnection>(std::move(socket), next_conn++);
  conns.emplace(conn->id, conn);
  return conn;
}

bool ProxyServer::Impl::close_longest_waiting() {
  std::shared_ptr<HeldConnection> longest;
  std::int64_t since = 0;
  {
    std::lock_guard lock(conns_mu);
    for (auto it = conns.begin(); it != conns.end();) {
      auto c = it->second.lock();
      if (!c) {
        it = conns.erase(it);
        continue;
      }
      const std::int64_t t = c->waiting_since.load(std::memory_order_acquire);
      if (t != 0 && (!longest || t < since)) {
        longest = std::move(c);
        since = t;
      }
      ++it;
    }
    if (!longest) {
      return false;
    }
    conns.erase(longest->id);
  }
  TLOG_DEBUG(kTarget, "[ProxyServer] connection cap {} reached: closing the one waiting longest",
             max_connections);
  asio::post(longest->stream.get_executor(), [self = shared_from_this(), longest] {
    if (longest->waiting_since.load(std::memory_order_acquire) == 0) {
      // A request came whole meanwhile: it is served, and counted again.
      std::lock_guard lock(self->conns_mu);
      self->conns.emplace(longest->id, longest);
      return;
    }
    // The wait for its request (or the rest of its head) ends with the close, and its task
    // with it.
    longest->stream.close();
  });
  return true;
}

void ProxyServer::Impl::forget(std::uint64_t id) {
  std::lock_guard lock(conns_mu);
  conns.erase(id);
}

awaitable<bool> ProxyServer::Impl::write_streamed_response(beast::tcp_stream& stream,
                                                           ClientResponse res, bool keep_alive,
                                                           unsigned version,
                                                           std::size_t head_sent_early) {
  const auto stall = state->limits.stalled_inside_request;
  ByteStream body = std::move(std::get<ByteStream>(res.body));
  const std::function<bool()> ends_next = std::move(res.body_ends_next);
  const std::string head =
      encode_response_head(res.status, version, res.headers, keep_alive, std::nullopt)
          .substr(head_sent_early);
  // The head goes out with the first chunk (or with the end of an empty body): the tool learns
  // nothing from a streamed head alone, and one write wakes it once instead of twice.
  bool head_sent = false;
  // An item taken before the chunk in hand was written (the body said it would end there).
  std::optional<std::optional<BodyItem>> ahead;
  for (;;) {
    // No socket operation runs while the upstream is awaited: its own time-outs apply there.
    stream.expires_never();
    std::optional<BodyItem> item;
    if (ahead) {
      item = std::move(*ahead);
      ahead.reset();
    } else {
      item = co_await body();
    }
    if (!item) {
      break;
    }
    if (!*item) {
      // A stream that fails after it started is broken off; the tool sees a truncated answer.
      TLOG_DEBUG(kTarget, "[ProxyServer] streamed answer broken off: {}", item->error());
      if (!head_sent) {
        std::array<asio::const_buffer, 1> head_part{asio::buffer(head)};
        if (!write_at_once(stream, head_part)) {
          co_await write_rest(stream, head_part, stall);
        }
      }
      co_return false;
    }
    if ((*item)->empty()) {
      continue;
    }
    // A body that ends right after this chunk: its end goes out in the same write.
    bool last = false;
    if (ends_next && ends_next()) {
      ahead.emplace(co_await body());
      last = !*ahead;
    }
    std::array<char, 20> size_line;  // "<hex>\r\n"
    const char* const size_end = fmt::format_to(size_line.data(), "{:x}\r\n", (*item)->size());
    std::array<asio::const_buffer, 5> chunk{
        asio::buffer(head_sent ? std::string_view() : std::string_view(head)),
        asio::buffer(size_line.data(), static_cast<std::size_t>(size_end - size_line.data())),
        asio::buffer(**item), asio::buffer(kCrlf),
        asio::buffer(last ? kLastChunk : std::string_view())};
    head_sent = true;
    std::optional<bool> written = write_at_once(stream, chunk);
    if (!written) {
      written = co_await write_rest(stream, chunk, stall);
    }
    if (!*written || last) {
      co_return *written;
    }
  }
  std::array<asio::const_buffer, 2> last{
      asio::buffer(head_sent ? std::string_view() : std::string_view(head)),
      asio::buffer(kLastChunk)};
  std::optional<bool> written = write_at_once(stream, last);
  if (!written) {
    written = co_await write_rest(stream, last, stall);
  }
  co_return *written;
}

awaitable<void> ProxyServer::Impl::serve(std::shared_ptr<HeldConnection> conn) {
  auto self = shared_from_this();
  beast::tcp_stream& stream = conn->stream;
  ProxyRequest base;
  {
    boost::system::error_code ec;
    auto peer = stream.socket().remote_endpoint(ec);
    if (!ec) {
      base.peer_address = peer.address().to_string();
    }
    auto local = stream.socket().local_endpoint(ec);
    if (!ec) {
      base.local_address = local.address().to_string();
    }
  }
  const std::string peer = base.peer_address;
  bool body_left_unread = false;
  std::exception_ptr fault;
  try {
    body_left_unread = co_await serve_requests(*conn, std::move(base));
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) {
    // Whatever one connection brings (a request no parser bound foresaw, say) ends it alone.
    TLOG_ERROR(kTarget, "[ProxyServer] connection from {} closed after a fault: {}", peer,
               runtime::exception_text(fault));
  } else if (body_left_unread) {
    co_await core::drain_before_close(stream);
  }
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
  forget(conn->id);
}

awaitable<bool> ProxyServer::Impl::serve_requests(HeldConnection& held, ProxyRequest base) {
  HeldConnection* const conn = &held;
  beast::tcp_stream& stream = conn->stream;
  {
    // Answers go out in several writes (head, chunks); Nagle would hold each for an ACK.
    boost::system::error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
    // Writes send what the socket takes at once without waiting (write_at_once).
    stream.socket().non_blocking(true, ignored);
  }
  const ServerLimits limits = state->limits;
  ReadBuffer buf;
  std::vector<char> chunk;        // bodies of unknown length, read in pieces
  bool body_left_unread = false;  // the last answer went out over request bytes never read
  for (;;) {
    // Between requests: wait for the next one's first bytes, at most the idle limit (a
    // connection that never sent anything, the shorter first wait).
    if (buf.size() == 0) {
      // A new connection has waited since it was accepted (the accept loop's order, which the
      // cap's choice of the longest waiting keeps); a kept one, since its last answer.
      if (conn->waiting_since.load(std::memory_order_acquire) == 0) {
        conn->waiting_since.store(ticks_now(), std::memory_order_release);
      }
      stream.expires_after(base.header_cases ? limits.idle_between_requests
                                             : limits.first_request_wait);
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(kFirstRead), kTuple);
      conn->waiting_since.store(0, std::memory_order_release);
      if (ec) {
        break;
      }
      buf.commit(n);
      if (!base.header_cases) {
        // The connection's first bytes: the tool's header names as written.
        base.header_cases = std::make_shared<const raw_client::OriginalHeaderCases>(
            raw_client::capture_header_cases(
                std::string_view(static_cast<const char*>(buf.data().data()), buf.size())));
        TLOG_DEBUG(kTarget, "[ProxyServer] Peeked {} bytes, captured {} header casings", n,
                   base.header_cases->size());
      }
    }
    const auto head_began = std::chrono::steady_clock::now();
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);
    // A head that came whole is parsed here; the socket is awaited only for the rest of one,
    // which must come whole within its own wait from the first byte.
    boost::system::error_code head_ec;
    parse_buffered(parser, buf, head_ec);
    if (!head_ec && !parser.is_header_done()) {
      conn->waiting_since.store(ticks(head_began), std::memory_order_release);
      stream.expires_at(head_began +
                        std::min(limits.whole_head_wait, limits.stalled_inside_request));
      auto [ec, n] = co_await http::async_read_header(stream, buf, parser, kTuple);
      conn->waiting_since.store(0, std::memory_order_release);
      head_ec = ec;
    }
    if (head_ec) {
      if (head_ec != beast::error::timeout && head_ec != http::error::end_of_stream) {
        log_connection_error(head_ec);
      }
      const bool too_large = head_ec == http::error::header_limit;
      if (malformed_head(head_ec) || too_large) {
        TLOG_WARN(kGuardTarget, "[ProxyServer] rejected a malformed request head: {}",
                  head_ec.message());
        ClientResponse refused = refusal(too_large ? 431 : 400, head_ec.message());
        std::string& text = std::get<std::string>(refused.body);
        const std::string answer_head = text_answer_head(refused, text, false, 11);
        std::array<asio::const_buffer, 2> parts{asio::buffer(answer_head), asio::buffer(text)};
        std::optional<bool> written = write_at_once(stream, parts);
        if (!written) {
          written = co_await write_rest(stream, parts, limits.stalled_inside_request);
        }
        body_left_unread = *written;
      }
      break;
    }
    auto& head = parser.get();
    ProxyRequest req = base;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.path = req.target.substr(0, req.target.find('?'));
    req.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
    for (const auto& f : head) {
      req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
    const unsigned version = head.version();
    bool keep_alive = head.keep_alive();

    std::string listen_address;
    std::string token;
    {
      std::lock_guard lock(state->mu);
      listen_address = state->listen.address;
      token = state->access_token;
    }
    ConnectionInfo conn{req.peer_address, req.local_address};
    ClientResponse res;
    RouteMatch route;
    bool answered = false;
    std::optional<std::string_view> reason;
    if (auto refused = transfer_coding_refusal(req.headers, parser.chunked())) {
      TLOG_WARN(kGuardTarget, "[ProxyServer] rejected {} {}: {}", req.method, req.path,
                refused->status == 501 ? "a transfer coding it cannot undo"
                                       : "a malformed Transfer-Encoding");
      res = std::move(*refused);
      keep_alive = false;
      answered = true;
    } else if (repeats_host(req.headers)) {
      TLOG_WARN(kGuardTarget, "[ProxyServer] rejected {} {}: more than one Host header", req.method,
                req.path);
      res = proxy_error_response(
          ProxyError::with_text(ProxyErrorKind::InvalidRequest, "more than one Host header"));
      keep_alive = false;
      answered = true;
    } else {
      reason = check_remote_access(listen_address, conn, req.headers, token);
    }
    // The user's client host matters only for a Host that is neither local nor an address,
    // so the settings are read only then.
    if (!answered && !reason) {
      reason = check_browser_request(req.path, req.headers, listen_address, conn, std::nullopt);
      if (reason && header_value(req.headers, "host") && !header_value(req.headers, "origin")) {
        reason = check_browser_request(req.path, req.headers, listen_address, conn,
                                       settings::proxy_client_host_setting());
      }
    }
    if (reason) {
      TLOG_WARN(kGuardTarget, "[ProxyServer] rejected {} {}: {}", req.method, req.path, *reason);
      res = json_response(403, browser_guard_body(*reason));
      answered = true;
    } else if (!answered) {
      route = match_route(req.method, req.path);
    }

    if (!answered && route.reads_body) {
      // The whole body is held in memory, so every byte counts against the shared budget. A
      // body the budget could never hold with its parse is too large, not a reason to retry.
      const std::uint64_t body_limit =
          std::min(limits.request_body_limit, parsed_body_ceiling(*state->budget));
      std::optional<BodyBudget::Reservation> reservation = state->budget->try_reserve(0);
      std::optional<ProxyError> failure;
      std::uint16_t failure_status = 0;  // the refusal's status, when not its error's own
      if (auto cl = parser.content_length(); cl && *cl > body_limit) {
        failure = ProxyError::request_body_too_large(body_limit);
      } else if (cl && !reservation->grow(*cl)) {
        failure = ProxyError::internal(std::string(kBodyBudgetExhausted));
      }
      // A body of known length is read straight into its string; a chunked one is decoded
      // through the connection's chunk buffer. A request with neither has no body.
      std::string body;
      const bool sized = parser.content_length().has_value() && !failure;
      if (sized) {
        // Every byte is read into it before it is looked at: no need to clear them first.
        body.resize_and_overwrite(static_cast<std::size_t>(*parser.content_length()),
                                  [](char*, std::size_t n) { return n; });
      }
      std::size_t filled = 0;
      // The read that failed, or the write of the interim answer.
      boost::system::error_code read_ec;
      bool continue_failed = false;
      if (!failure && !parser.is_done() &&
          beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream.expires_after(limits.stalled_inside_request);
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
        read_ec = cec;
        continue_failed = static_cast<bool>(cec);
      }
      if (!failure && !read_ec && parser.chunked()) {
        ChunkedRead chunked = co_await read_chunked_body(stream, buf, chunk, body, body_limit,
                                                         *reservation,
                                                         limits.stalled_inside_request);
        read_ec = chunked.ec;
        failure = std::move(chunked.failure);
        failure_status = chunked.status;
      }
      while (sized && !read_ec && !parser.is_done()) {
        const std::size_t room = body.size() - filled;
        parser.get().body().data = body.data() + filled;
        parser.get().body().size = room;
        // What the connection already read is taken first; the socket is awaited for the rest.
        boost::system::error_code ec;
        parser.eager(true);
        parse_buffered(parser, buf, ec);
        if (!ec && !parser.is_done() && buf.size() == 0) {
          // The connection's buffer is empty now: the rest goes from the socket straight into
          // the body, without the parser's copy and the buffer's steps.
          filled += room - parser.get().body().size;
          stream.expires_after(limits.stalled_inside_request);
          read_ec = co_await read_rest_of_body(stream, body, filled);
          break;
        }
        if (!ec && !parser.is_done() && parser.get().body().size > 0) {
          stream.expires_after(limits.stalled_inside_request);
          auto [rec, n] = co_await http::async_read(stream, buf, parser, kTuple);
          ec = rec == http::error::need_buffer ? boost::system::error_code() : rec;
        }
        if (ec) {
          read_ec = ec;
          break;
        }
        // The length was checked against the limit and reserved before the first byte.
        filled += room - parser.get().body().size;
      }
      if (read_ec) {
        log_connection_error(read_ec);
        if (continue_failed || client_gone(read_ec) || !stream.socket().is_open()) {
          break;
        }
        failure =
            ProxyError::internal(fmt::format("Failed to read request body: {}", read_ec.message()));
      }
      if (sized) {
        body.resize(filled);
      }
      if (failure) {
        if (failure->kind == ProxyErrorKind::InvalidRequest) {
          TLOG_WARN(kGuardTarget, "[ProxyServer] rejected {} {}: {}", req.method, req.path,
                    failure->message);
        }
        res = proxy_error_response(*failure);
        if (failure_status != 0) {
          res.status = failure_status;
        }
        keep_alive = false;  // the rest of the body is never read
        body_left_unread = true;
        answered = true;
      } else {
        req.body = std::move(body);
        req.body_reservation = std::make_shared<BodyBudget::Reservation>(std::move(*reservation));
      }
    } else if (!parser.is_done()) {
      // A body nobody reads would be taken for the next request.
      keep_alive = false;
      body_left_unread = true;
    }
    if (buf.size() == 0) {
      buf.shrink_to_fit();
    }
    std::vector<char>().swap(chunk);

    // The bytes of the answer's head already sent while the route ran.
    std::size_t head_sent_early = 0;
    if (!answered) {
      const std::string probe = fmt::format("HTTP/{}.{} ", version / 10, version % 10);
      bool probed = false;
      auto routed = co_await route_while_client_waits(
          stream.socket(), run_route(state, route, std::move(req)), probe, probed);
      if (!routed) {
        TLOG_DEBUG(kTarget, "[ProxyServer] client left before its answer: request cancelled");
        break;
      }
      if (probed) {
        // The client ended its sending: it waits for this answer and sends nothing more.
        head_sent_early = probe.size();
        keep_alive = false;
      }
      res = *routed ? std::move(**routed) : proxy_error_response(routed->error());
      if (res.status < 200) {
        // An interim status (an upstream's 101 Switching Protocols, say) is no answer: the
        // proxy asked for no protocol change, and the tool would wait past it for ever.
        TLOG_WARN(kTarget, "[ProxyServer] upstream answered {} as its final answer: 502 instead",
                  res.status);
        res = proxy_error_response(ProxyError::forward_failed(
            fmt::format("upstream answered {} as its final answer", res.status)));
      }
    }
    bool ok = false;
    if (auto* text = std::get_if<std::string>(&res.body)) {
      // A text answer is written from this frame: one that the socket takes at once needs no
      // frame of its own. Its hold goes with `res`, after the write.
      const std::string answer_head =
          text_answer_head(res, *text, keep_alive, version).substr(head_sent_early);
      std::array<asio::const_buffer, 2> parts{
          asio::buffer(answer_head),
          route.head_only ? asio::const_buffer() : asio::const_buffer(asio::buffer(*text))};
      std::optional<bool> written = write_at_once(stream, parts);
      if (!written) {
        written = co_await write_rest(stream, parts, limits.stalled_inside_request);
      }
      ok = *written;
    } else {
      ok = co_await write_streamed_response(stream, std::move(res), keep_alive, version,
                                            head_sent_early);
    }
    if (!ok || !keep_alive) {
      body_left_unread = body_left_unread && ok;
      break;
    }
  }
  co_return body_left_unread;
}

}  // namespace tallowby::proxy
