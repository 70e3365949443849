#include "proxy/http_client.hpp"

#include <curl/curl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/deadline.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/runtime.hpp"
#include "proxy/outbound_clients.hpp"
#include "proxy/raw_client/raw_client.hpp"

namespace tallowby::proxy {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tallowby_lib::proxy::http_client";
// The most body bytes one read takes, and one piece handed to the reader holds (but for the
// first piece of a body whose announced length fits the window: it is made to hold all of it).
// One byte short of 32 KiB: a string's terminator (and curl's byte after its read buffer) then
// keeps the block in the allocator's 32 KiB class instead of its 40 KiB one.
constexpr std::size_t kMergedPiece = 32 * 1024 - 1;
// The room a new piece starts with.
constexpr std::size_t kPieceRoom = 8 * 1024;
// curl's upload buffer for each handle (its default, 64 KiB).
constexpr long kUploadBuffer = 64 * 1024;

using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The pieces of a body waiting for its reader, oldest first. A vector with a read position: a
// deque would allocate its map and a first block with every transfer, before any piece came.
// Taken pieces are dropped once they are half of what it holds, so a stream that never lets the
// queue run dry does not grow it without bound.
class PieceQueue {
 public:
  bool empty() const { return first_ == pieces_.size(); }
  std::size_t size() const { return pieces_.size() - first_; }
  std::string& back() { return pieces_.back(); }
  const std::string& front() const { return pieces_[first_]; }
  void push_back(std::string piece) { pieces_.push_back(std::move(piece)); }
  std::string take_front() {
    std::string out = std::move(pieces_[first_++]);
    if (first_ == pieces_.size()) {
      pieces_.clear();
      first_ = 0;
    } else if (first_ * 2 >= pieces_.size()) {
      pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(first_));
      first_ = 0;
    }
    return out;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t first_ = 0;
};

// curl takes its read buffer (its size and one byte) when a transfer starts and frees it when
// the transfer ends, and the upload buffer of a body sent in steps likewise. Blocks that large
// are past the allocator's per-thread cache: each one is a trip to its shared arena, under its
// lock. An I/O lane keeps the last one of each size that curl gave back there for its next
// transfer, so a lane holds at most one block of each while it has no transfer using it.
struct CurlBlockSpare {
  std::size_t size;
  void* kept = nullptr;   // given back on this thread, for the next block of `size`
  void* given = nullptr;  // the last block of `size` handed to curl on this thread
};
struct CurlLaneSpares {
  CurlBlockSpare blocks[2];
  bool closed;  // the thread is ending: nothing more is kept
};
constinit thread_local CurlLaneSpares t_curl_spares{
    {{kMergedPiece + 1}, {static_cast<std::size_t>(kUploadBuffer)}}, false};
// Frees the kept blocks when the thread ends; made on the thread's first kept block.
struct CurlLaneSparesRelease {
  ~CurlLaneSparesRelease() {
    t_curl_spares.closed = true;
    for (CurlBlockSpare& b : t_curl_spares.blocks) {
      std::free(std::exchange(b.kept, nullptr));
    }
  }
};
thread_local CurlLaneSparesRelease t_curl_spares_release;

CurlBlockSpare* lane_spare_for(std::size_t size) {
  for (CurlBlockSpare& b : t_curl_spares.blocks) {
    if (b.size == size) {
      return t_curl_spares.closed || runtime::current_lane() == nullptr ? nullptr : &b;
    }
  }
  return nullptr;
}

void* curl_block_malloc(std::size_t size) {
  CurlBlockSpare* b = lane_spare_for(size);
  if (b == nullptr) {
    return std::malloc(size);
  }
  void* p = b->kept != nullptr ? std::exchange(b->kept, nullptr) : std::malloc(size);
  b->given = p;
  return p;
}

void curl_block_free(void* p) {
  if (p == nullptr) {
    return;
  }
  for (CurlBlockSpare& b : t_curl_spares.blocks) {
    if (p != b.given) {
      continue;
    }
    b.given = nullptr;
    // The block may have been freed on another thread and its address come back as another
    // one: only a block of about the size is kept.
    const std::size_t usable = malloc_usable_size(p);
    if (b.kept == nullptr && !t_curl_spares.closed && runtime::current_lane() != nullptr &&
        usable >= b.size && usable <= b.size + b.size / 4) {
      (void)&t_curl_spares_release;
      b.kept = p;
      return;
    }
    break;
  }
  std::free(p);
}

// curl's growing buffers (a request's head and small body, formatted text) start at 32 bytes and
// double each time they are full: a 2 KB request's buffer is moved seven times on its way. A small
// block that grows is given this much room at once (a new block and a copy: cheaper than the
// allocator's realloc of a block past its thread cache), and a block that still fits stays where
// it is.
constexpr std::size_t kGrowRoom = 4096;

void* curl_block_realloc(void* p, std::size_t size) {
  if (p == nullptr) {
    return std::realloc(p, size);
  }
  for (CurlBlockSpare& b : t_curl_spares.blocks) {
    if (p == b.given) {
      b.given = nullptr;
    }
  }
  if (size != 0 && size <= kGrowRoom) {
    const std::size_t usable = malloc_usable_size(p);
    if (usable < size) {
      void* grown = std::malloc(kGrowRoom);
      if (grown != nullptr) {
        std::memcpy(grown, p, usable);
        std::free(p);
      }
      return grown;
    }
    if (usable < 2 * kGrowRoom) {
      return p;
    }
  }
  return std::realloc(p, size);
}

char* curl_block_strdup(const char* s) { return ::strdup(s); }

void* curl_block_calloc(std::size_t n, std::size_t size) { return std::calloc(n, size); }

void global_init() {
  static std::once_flag once;
  // When curl was set up before (another part of the program used it first), it keeps its own
  // allocation functions.
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, &curl_block_malloc, &curl_block_free,
                         &curl_block_realloc, &curl_block_strdup, &curl_block_calloc);
  });
}

// Puts the shared root set's store into the TLS context libcurl made for a connection, in
// place of the bundle it loaded.
CURLcode use_shared_roots(CURL*, void* ssl_ctx, void* roots) {
  raw_client::TlsRoots::install_store(*static_cast<const raw_client::TlsRoots*>(roots), ssl_ctx);
  return CURLE_OK;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

bool url_has_forbidden_bytes(std::string_view url) {
#if defined(__SSE2__)
  // Sixteen bytes at a time (a request's URL is looked at on several steps of its way), the last
  // block ending with the URL and overlapping the one before.
  if (url.size() >= 16) {
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7F);
    const auto block_has = [&](std::size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(url.data() + at));
      const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, space), v);  // v <= 0x20, unsigned
      return _mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(v, del))) != 0;
    };
    for (std::size_t i = 0; i + 16 < url.size(); i += 16) {
      if (block_has(i)) {
        return true;
      }
    }
    return block_has(url.size() - 16);
  }
#endif
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) {
      return true;
    }
  }
  return false;
}

ProxyError map_send_error(const SendError& e, std::chrono::seconds head_wait) {
  switch (e.failure) {
    case SendFailure::InvalidUrl:
    case SendFailure::InvalidHeader:
      return ProxyError::config(e.text);
    case SendFailure::HeadDeadline:
      return ProxyError::timeout(
          fmt::format("流式响应首包超时: {}s（上游未返回响应头）", head_wait.count()));
    case SendFailure::Timeout:
      return ProxyError::timeout(fmt::format("上游请求超时: {}", e.text));
    case SendFailure::ConnectionRefused:
    case SendFailure::Connect:
      return ProxyError::forward_failed(fmt::format("上游连接失败: {}", e.text));
    case SendFailure::ClosedBeforeAnswer:
    case SendFailure::Other:
      break;
  }
  return ProxyError::forward_failed(fmt::format("上游请求发送失败: {}", e.text));
}

namespace {

// The environment's proxies, read when a client that follows the system proxy is built.
struct SystemProxyEnv {
  std::string http;
  std::string https;
  std::string all;
  std::string no_proxy;
};

std::string env_first(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (const char* v = std::getenv(n); v != nullptr && *v != '\0') {
      return v;
    }
  }
  return {};
}

SystemProxyEnv read_system_proxy_env() {
  return SystemProxyEnv{env_first({"HTTP_PROXY", "http_proxy"}),
                        env_first({"HTTPS_PROXY", "https_proxy"}),
                        env_first({"ALL_PROXY", "all_proxy"}), env_first({"NO_PROXY", "no_proxy"})};
}

std::string proxy_for_target(const HttpClientOptions& o, const SystemProxyEnv& env,
                             std::string_view url) {
  if (!o.proxy.empty() || !o.system_proxy) {
    return o.proxy;
  }
  const bool https = url.starts_with("https://") || url.starts_with("HTTPS://");
  const std::string& own = https ? env.https : env.http;
  return own.empty() ? env.all : own;
}

// A URL as curl's parser leaves it, shared by the transfers that send to it: curl then skips its
// own parse of the text on each transfer.
struct ParsedUrl {
  explicit ParsedUrl(std::string url) : text(std::move(url)), handle(curl_url()) {}
  ~ParsedUrl() { curl_url_cleanup(handle); }
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;
  std::string text;
  CURLU* handle;
};

// The header lines curl sends for a request: the request's own headers, then the empty ones
// that keep curl's defaults from going out. curl only reads them, so the transfers that send the
// same headers share one list (a road sends the same ones again and again).
struct CurlHeaders {
  CurlHeaders() = default;
  CurlHeaders(const CurlHeaders&) = delete;
  CurlHeaders& operator=(const CurlHeaders&) = delete;
  ~CurlHeaders() { curl_slist_free_all(list); }

  // The line curl is given for `h`.
  static bool is_line_of(std::string_view line, const Header& h) {
    const std::string_view separator = h.value.empty() ? ";" : ": ";
    return line.size() == h.name.size() + separator.size() + h.value.size() &&
           line.starts_with(h.name) && line.substr(h.name.size(), separator.size()) == separator &&
           line.ends_with(h.value);
  }

  // Whether a request names Accept, Content-Type and Expect itself (curl's own values are kept
  // back for the ones it does not).
  struct Named {
    bool accept = false;
    bool type = false;
    bool expect = false;
    bool operator==(const Named&) const = default;
  };
  static Named named_in(const HeaderList& headers) {
    Named n;
    for (const auto& h : headers) {
      n.accept |= core::ascii_iequals(h.name, "accept");
      n.type |= core::ascii_iequals(h.name, "content-type");
      n.expect |= core::ascii_iequals(h.name, "expect");
    }
    return n;
  }

  // Whether these are the lines of `headers` (which name `n`) sent with a body or without one:
  // the same lines of their own, and so the same lines after them.
  bool made_of(const HeaderList& headers, const Named& n, bool body) const {
    if (body != sends_body || headers.size() != given || !(n == named)) {
      return false;
    }
    const curl_slist* node = list;
    for (const Header& h : headers) {
      if (node == nullptr || !is_line_of(node->data, h)) {
        return false;
      }
      node = node->next;
    }
    return true;
  }

  curl_slist* list = nullptr;
  std::size_t given = 0;  // the request's own lines, first in `list`
  Named named;
  bool sends_body = false;
};

// One request in flight. The fields under `mu` are shared between the engine's executor (curl's
// callbacks) and the reader of the response.
struct Transfer {
  explicit Transfer(const asio::any_io_executor& ex) : wake(ex, 1) {}

  CURL* easy = nullptr;  // driven on the engine's executor while in `Engine::transfers`
  std::shared_ptr<const CurlHeaders> header_lines;  // kept alive for curl
  std::shared_ptr<const std::string> body;
  std::string proxy;  // kept alive for curl
  std::shared_ptr<const ParsedUrl> url;  // kept alive for curl; null: curl parses the text
  std::size_t window = 0;
  // curl follows redirects for this client: a redirect's head is not the answer.
  bool follows_redirects = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  // The head being read, touched by curl's callbacks only; handed over below once complete.
  std::uint16_t head_status = 0;
  HeaderList head_lines;
  // Room for the body's first piece: its announced length when the window holds it (and the
  // body is no event stream), so that a body the reader takes whole arrives in one piece it can
  // keep; 0 once that piece is made.
  std::size_t first_piece_room = 0;
  // The announced length is all the body brings (no transfer coding: curl hands over no byte
  // past it), so the first piece needs no room beyond it.
  bool first_piece_whole = false;

  std::mutex mu;  // guards the fields below
  std::uint16_t status = 0;
  HeaderList headers;
  bool head_ready = false;
  PieceQueue chunks;
  std::size_t queued = 0;
  bool paused = false;
  bool done = false;
  std::optional<SendError> error;

  WakeChannel wake;  // signalled whenever the fields above change

  void signal() { wake.try_send(boost::system::error_code{}); }
};

// What every engine of one client reads: fixed when the client is built.
struct ClientConfig {
  HttpClientOptions options;
  SystemProxyEnv system_env;
};

// One curl multi handle with its connection cache, driven on one serial executor: a strand of the
// shared I/O context, or the single thread of one I/O lane itself (no strand there: the lane is
// serial already). A request is served by the engine of the lane it runs on, so curl's socket and
// timer callbacks, the response head and every body chunk reach the request without a hand-off
// between threads.
struct Engine : std::enable_shared_from_this<Engine> {
  // One of curl's sockets, registered with the reactor from its first wait until curl closes it:
  // a kept-alive connection keeps its registration between transfers.
  struct Socket {
    explicit Socket(const asio::any_io_executor& ex, curl_socket_t fd) : sd(ex, fd) {}
    asio::posix::stream_descriptor sd;
    int what = 0;  // CURL_POLL_*; 0 while curl waits for nothing on it
    bool reading = false;
    bool writing = false;
    bool closed = false;
  };

  Engine(std::shared_ptr<const ClientConfig> cfg, asio::any_io_executor ex, bool single_threaded,
         long idle_connections)
      : config(std::move(cfg)),
        options(config->options),
        system_env(config->system_env),
        io(ex),
        serial(single_threaded ? std::move(ex) : asio::any_io_executor(asio::make_strand(ex))),
        on_lane(single_threaded),
        timer(serial),
        max_idle(idle_connections) {
    global_init();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    for (const std::string& entry : options.resolve) {
      resolve_list = curl_slist_append(resolve_list, entry.c_str());
    }
    keep_idle_connections();
  }

  ~Engine() {
    for (auto& [easy, t] : transfers) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    for (CURL* e : spare) {
      discard(e);
    }
    curl_multi_cleanup(multi);  // closes the kept connections through on_close
    for (auto& [fd, s] : sockets) {
      drop_registration(*s, false);
    }
    curl_slist_free_all(resolve_list);
  }

  // A handle for the next transfer: a finished one when there is one, else a new one with the
  // options every transfer of this engine shares.
  CURL* take_handle() {
    {
      std::lock_guard lock(spare_mu);
      if (!spare.empty()) {
        CURL* e = spare.back();
        spare.pop_back();
        return e;
      }
    }
    CURL* e = curl_easy_init();
    if (e != nullptr) {
      set_fixed_options(e);
    }
    return e;
  }

  // A finished transfer's handle is kept as it is for the next transfers (a few of them): each
  // transfer sets every option that differs between transfers, so neither a new handle nor a
  // reset one is needed.
  void give_back(CURL* e) {
    {
      std::lock_guard lock(spare_mu);
      if (spare.size() < kSpareHandles) {
        spare.push_back(e);
        return;
      }
    }
    discard(e);
  }

  static void discard(CURL* e) {
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);  // the last transfer's buffer is gone
    curl_easy_cleanup(e);
  }

  std::shared_ptr<const ClientConfig> config;
  const HttpClientOptions& options;
  const SystemProxyEnv& system_env;
  asio::any_io_executor io;      // the context the engine's requests run on
  asio::any_io_executor serial;  // where curl is driven: the lane, or a strand of `io`
  bool on_lane;                  // `io` is one lane's single thread
  asio::steady_timer timer;
  long max_idle;  // idle connections this engine keeps for reuse
  // On `serial`: curl's pending time-out, and whether `timer` has a wait outstanding.
  std::optional<std::chrono::steady_clock::time_point> due;
  bool timer_waiting = false;
  // On `serial`: a transfer is being added, and curl asked to be driven right away meanwhile.
  bool starting = false;
  bool run_now = false;
  CURLM* multi = nullptr;
  // The fixed addresses of `options.resolve`, shared by every handle; freed after the handles.
  curl_slist* resolve_list = nullptr;
  // Touched only on `serial`.
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
  // Handles of finished transfers; taken by callers on any thread, given back on `serial`.
  static constexpr std::size_t kSpareHandles = 4;
  std::mutex spare_mu;
  std::vector<CURL*> spare;
  // The URL sent last, parsed (a road sends to one URL again and again); callers on any thread.
  std::mutex url_mu;
  std::shared_ptr<const ParsedUrl> last_url;
  // The header lines sent last, likewise.
  std::mutex header_lines_mu;
  std::shared_ptr<const CurlHeaders> last_header_lines;

  // `url` parsed the way curl parses the text it is given; null when that parser refuses it,
  // so that curl reports the refusal itself.
  std::shared_ptr<const ParsedUrl> parse_url(const std::string& url) {
    {
      std::lock_guard lock(url_mu);
      if (last_url && last_url->text == url) {
        return last_url;
      }
    }
    auto parsed = std::make_shared<ParsedUrl>(url);
    if (parsed->handle == nullptr ||
        curl_url_set(parsed->handle, CURLUPART_URL, url.c_str(),
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      return nullptr;
    }
    std::lock_guard lock(url_mu);
    last_url = parsed;
    return parsed;
  }

  // curl's cache limit counts the connections in use as well: keep room for every transfer in
  // flight plus the idle ones, so a burst of parallel requests does not close a connection each
  // time one of them ends. On `serial`.
  void keep_idle_connections() {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(transfers.size()) + std::max(1L, max_idle));
  }

  // On `serial`: a prepared transfer starts. curl asks to be driven at once when a handle is
  // added; that first step runs here instead of in a handler of its own.
  void start(const std::shared_ptr<Transfer>& t) {
    transfers.emplace(t->easy, t);
    keep_idle_connections();
    starting = true;
    curl_multi_add_handle(multi, t->easy);
    starting = false;
    if (std::exchange(run_now, false)) {
      action(CURL_SOCKET_TIMEOUT, 0);
    }
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Engine*>(userp);
    auto it = self->sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      // The connection is idle (or about to be closed): stop waiting on it. Its registration
      // stays until curl closes the socket (on_close).
      if (it != self->sockets.end()) {
        it->second->what = 0;
      }
      return 0;
    }
    if (it == self->sockets.end()) {
      it = self->sockets.emplace(fd, std::make_shared<Socket>(self->serial, fd)).first;
    }
    it->second->what = what;
    self->arm(fd, it->second);
    return 0;
  }

  // curl opens and closes its sockets here, so a registration lives exactly as long as its
  // socket and the socket is closed once, by whoever owns the registration.
  static curl_socket_t on_open(void* userp, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
    if (fd != CURL_SOCKET_BAD) {
      // A registration under this number would belong to a socket closed behind our back.
      static_cast<Engine*>(userp)->forget(fd, false);
    }
    return fd;
  }

  static int on_close(void* userp, curl_socket_t fd) {
    auto* self = static_cast<Engine*>(userp);
    if (self->forget(fd, true)) {
      return 0;
    }
    return ::close(fd);
  }

  // Drops the registration of `fd`, closing the socket with it when `close_socket`; false when
  // there was none.
  bool forget(curl_socket_t fd, bool close_socket) {
    auto it = sockets.find(fd);
    if (it == sockets.end()) {
      return false;
    }
    drop_registration(*it->second, close_socket);
    sockets.erase(it);
    return true;
  }

  static void drop_registration(Socket& s, bool close_socket) {
    s.closed = true;
    boost::system::error_code ec;
    if (close_socket) {
      s.sd.close(ec);  // cancels the waits, leaves the reactor and closes the socket
    } else {
      s.sd.cancel(ec);
      s.sd.release();
    }
  }

  void arm(curl_socket_t fd, const std::shared_ptr<Socket>& s) {
    if ((s->what & CURL_POLL_IN) != 0 && !s->reading) {
      s->reading = true;
      wait(fd, s, asio::posix::stream_descriptor::wait_read);
    }
    if ((s->what & CURL_POLL_OUT) != 0 && !s->writing) {
      s->writing = true;
      wait(fd, s, asio::posix::stream_descriptor::wait_write);
    }
  }

  // A wait outlives curl's interest when curl stops waiting on the socket meanwhile: it then
  // ends without driving curl.
  void wait(curl_socket_t fd, const std::shared_ptr<Socket>& s,
            asio::posix::stream_descriptor::wait_type type) {
    const bool in = type == asio::posix::stream_descriptor::wait_read;
    s->sd.async_wait(type, [weak = weak_from_this(), fd, s, in](boost::system::error_code ec) {
      (in ? s->reading : s->writing) = false;
      auto self = weak.lock();
      if (!self || s->closed || ec || (s->what & (in ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) {
        return;
      }
      self->action(fd, in ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
      if (!s->closed) {
        self->arm(fd, s);
      }
    });
  }

  // curl asks for one time-out at a time; -1 drops it. The asio timer is only re-armed when
  // the new time-out is earlier than the wait already pending: a later or dropped one is
  // checked when that wait ends, which spares a cancel (and its aborted handler) and a timer
  // syscall on almost every call.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Engine*>(userp);
    if (timeout_ms < 0) {
      self->due.reset();
      return 0;
    }
    if (timeout_ms == 0) {
      // "Now" (a new transfer, a resumed one): run right after the current work instead of a
      // round through the timer queue; a transfer being started runs at once (start).
      self->due.reset();
      if (self->starting) {
        self->run_now = true;
        return 0;
      }
      asio::post(self->serial, [weak = self->weak_from_this()] {
        if (auto me = weak.lock()) {
          me->action(CURL_SOCKET_TIMEOUT, 0);
        }
      });
      return 0;
    }
    self->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (self->timer_waiting && self->timer.expiry() <= *self->due) {
      return 0;
    }
    self->arm_timer(*self->due);
    return 0;
  }

  void arm_timer(std::chrono::steady_clock::time_point at) {
    timer.expires_at(at);  // cancels a pending wait
    timer_waiting = true;
    std::weak_ptr<Engine> weak = weak_from_this();
    timer.async_wait([weak](boost::system::error_code ec) {
      auto me = weak.lock();
      if (!me || ec) {
        return;  // replaced by a newer wait, or the client is going away
      }
      me->timer_waiting = false;
      if (!me->due) {
        return;
      }
      if (*me->due > std::chrono::steady_clock::now()) {
        me->arm_timer(*me->due);
        return;
      }
      me->due.reset();
      me->action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void action(curl_socket_t fd, int mask) {
    int running = 0;
    curl_multi_socket_action(multi, fd, mask, &running);
    drain_messages();
  }

  void drain_messages() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) {
        continue;
      }
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      auto it = transfers.find(easy);
      if (it == transfers.end()) {
        continue;
      }
      std::shared_ptr<Transfer> t = it->second;
      transfers.erase(it);
      long os_errno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
      curl_multi_remove_handle(multi, easy);
      give_back(easy);
      keep_idle_connections();
      std::lock_guard lock(t->mu);
      t->easy = nullptr;
      t->done = true;
      if (!t->head_ready) {
        hand_over_head(*t);  // what came of a head that never completed
      }
      if (code != CURLE_OK) {
        t->error = SendError{classify(code, os_errno), t->errbuf[0] != '\0'
                                                           ? std::string(t->errbuf)
                                                           : std::string(curl_easy_strerror(code))};
      }
      t->signal();
    }
  }

  static SendFailure classify(CURLcode code, long os_errno) {
    switch (code) {
      case CURLE_COULDNT_CONNECT:
        return os_errno == ECONNREFUSED ? SendFailure::ConnectionRefused : SendFailure::Connect;
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
        return SendFailure::Connect;
      case CURLE_OPERATION_TIMEDOUT:
        return SendFailure::Timeout;
      case CURLE_GOT_NOTHING:
        return SendFailure::ClosedBeforeAnswer;
      default:
        return SendFailure::Other;
    }
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      t->head_lines.clear();
      t->head_lines.reserve(16);
      t->head_status = 0;
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        int code = 0;
        for (char c : line.substr(sp + 1, 3)) {
          code = code * 10 + (c - '0');
        }
        t->head_status = static_cast<std::uint16_t>(code);
      }
      return size * n;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.empty()) {
      const bool followed =
          t->follows_redirects &&
          (t->head_status == 301 || t->head_status == 302 || t->head_status == 303 ||
           t->head_status == 307 || t->head_status == 308) &&
          header_value(t->head_lines, "location").has_value();
      if (t->head_status >= 200 && !followed) {
        let_go_of_sent_body(*t);
        // An event stream is read event by event, not whole: its pieces stay small.
        if (auto announced = announced_body_length(t->head_lines);
            announced && *announced <= t->window && !is_event_stream(t->head_lines)) {
          t->first_piece_room = static_cast<std::size_t>(*announced);
          t->first_piece_whole = !header_value(t->head_lines, "transfer-encoding").has_value();
        }
        std::lock_guard lock(t->mu);
        hand_over_head(*t);
        t->head_ready = true;
        t->signal();
      }
      return size * n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      t->head_lines.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
    }
    return size * n;
  }

  // The answer's head has come and curl has taken every byte of the body: it reads the body
  // again only to resend it before an answer (a dead kept-alive connection) or after a redirect
  // it follows, so the transfer need not hold it while the answer is read. Whoever else keeps
  // it (the caller, the bytes kept for a retry) still has it.
  static void let_go_of_sent_body(Transfer& t) {
    if (!t.body || t.easy == nullptr) {
      return;
    }
    curl_off_t sent = 0;
    if (curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK &&
        sent >= static_cast<curl_off_t>(t.body->size())) {
      t.body.reset();
    }
  }

  // Under `t.mu`: the head read so far becomes the response's.
  static void hand_over_head(Transfer& t) {
    t.status = t.head_status;
    t.headers = std::move(t.head_lines);
    t.head_lines.clear();
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t len = size * n;
    std::lock_guard lock(t->mu);
    if (!t->chunks.empty() && t->queued + len > t->window) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->head_ready = true;
    // Bytes the reader has not taken yet join the last piece: the reader then forwards what
    // arrived together in one write.
    if (!t->chunks.empty() &&
        t->chunks.back().size() + len <= std::max(kMergedPiece, t->chunks.back().capacity())) {
      t->chunks.back().append(data, len);
    } else {
      // With room for the next reads: a piece made to the size of the first would be copied
      // again at once by the second. A large first read is most of a burst: room for a whole
      // piece then. A body that is all in its announced length gets that room alone.
      const std::size_t announced = std::exchange(t->first_piece_room, 0);
      const bool whole = std::exchange(t->first_piece_whole, false) && announced >= len;
      std::string piece;
      piece.reserve(whole ? announced
                          : std::max({len, len >= kPieceRoom ? kMergedPiece : kPieceRoom, announced}));
      piece.append(data, len);
      t->chunks.push_back(std::move(piece));
    }
    t->queued += len;
    t->signal();
    return len;
  }

  // On `serial`: the reader caught up with a paused transfer.
  void resume(const std::shared_ptr<Transfer>& t) {
    if (t->easy != nullptr && transfers.contains(t->easy)) {
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
      action(CURL_SOCKET_TIMEOUT, 0);
    }
  }

  // On `serial`: the reader went away.
  void abandon(const std::shared_ptr<Transfer>& t) {
    CURL* easy = t->easy;
    if (easy == nullptr || !transfers.contains(easy)) {
      return;
    }
    transfers.erase(easy);
    curl_multi_remove_handle(multi, easy);
    give_back(easy);
    keep_idle_connections();
    std::lock_guard lock(t->mu);
    t->easy = nullptr;
    t->done = true;
  }

  // Releases the transfer when the reader is done with it.
  struct ReaderHandle {
    std::shared_ptr<Engine> client;
    std::shared_ptr<Transfer> transfer;
    bool error_given = false;
    ~ReaderHandle() {
      {
        std::lock_guard lock(transfer->mu);
        if (transfer->done) {  // curl is already through with it: nothing to abandon
          return;
        }
      }
      asio::post(client->serial, [c = client, t = transfer] { c->abandon(t); });
    }
  };

  // The options every transfer of this engine shares, set once per handle.
  void set_fixed_options(CURL* e) const {
    if (options.https_only) {
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // An answer that arrived together is read in one call, not in 16 KiB steps.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kMergedPiece));
    // A body of 64 KiB or more is copied through the handle's upload buffer, which stays with the
    // transfer while the answer is awaited and read; each buffer's worth is one send and one more
    // round of the lane's event loop. On a 200 KB body to a plain HTTP upstream, 64 KiB in place
    // of curl's smallest, 16 KiB, took the sends from 14 to 5 and some 45 system calls (sends,
    // epoll and futex calls) and 40k instructions off each request, about 5% of its CPU, and
    // 32 connections sending such bodies peaked 1-1.5 MiB higher. 256 KiB (one send) saved
    // little more for 7-8 MiB more of that peak.
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    if (options.tls_roots != nullptr) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &use_shared_roots);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, options.tls_roots);
    }
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.tcp_keepalive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.tcp_keepalive.count()));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
    if (options.max_redirects > 0) {
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, options.max_redirects);
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::on_header);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_write);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    if (resolve_list != nullptr) {
      curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_list);
    }
  }

  // Sets every option that differs between transfers, the unused ones back to curl's defaults:
  // the handle may come from an earlier transfer.
  std::optional<SendError> prepare(Transfer& t, const HttpClientRequest& req) {
    CURL* e = take_handle();
    if (e == nullptr) {
      return SendError{SendFailure::Other, "curl_easy_init failed"};
    }
    t.easy = e;
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    // curl connects to and asks for what the parsed URL says; the text stays the transfer's
    // URL (and is what curl parses itself when there is no parsed one).
    t.url = parse_url(req.url);
    curl_easy_setopt(e, CURLOPT_CURLU, t.url ? t.url->handle : nullptr);
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    t.proxy = proxy_for_target(options, system_env, req.url);
    curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.c_str());
    // Without a proxy the exceptions do not matter; "" spares curl reading them from the
    // environment on every transfer.
    const char* no_proxy = nullptr;
    if (t.proxy.empty()) {
      no_proxy = "";
    } else if (!system_env.no_proxy.empty() && options.proxy.empty()) {
      no_proxy = system_env.no_proxy.c_str();
    }
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy);
    const auto total = req.timeout.count() > 0 ? req.timeout : options.total_timeout;
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));

    // The method: the body options of an earlier transfer are cleared before the method is set
    // (setting POSTFIELDS makes it a POST).
    bool sends_body = false;
    const bool get = req.method == "GET" && (!req.body || req.body->empty());
    if (get || req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      if (!get) {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      }
    } else {
      sends_body = true;
      static const std::string kEmpty;
      const std::string& body = req.body ? *req.body : kEmpty;
      curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST,
                       req.method != "POST" ? req.method.c_str() : nullptr);
    }
    t.header_lines = header_lines(req.headers, sends_body);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_lines->list);
    return std::nullopt;
  }

  // The lines of `headers`: the ones the last request sent when they are the same, else new ones
  // (kept for the next request).
  std::shared_ptr<const CurlHeaders> header_lines(const HeaderList& headers, bool sends_body) {
    const CurlHeaders::Named named = CurlHeaders::named_in(headers);
    {
      std::lock_guard lock(header_lines_mu);
      if (last_header_lines && last_header_lines->made_of(headers, named, sends_body)) {
        return last_header_lines;
      }
    }
    auto made = std::make_shared<CurlHeaders>();
    made->given = headers.size();
    made->named = named;
    made->sends_body = sends_body;
    std::string line;
    for (const auto& h : headers) {
      line.assign(h.name);
      line += h.value.empty() ? ";" : ": ";
      line += h.value;
      made->list = curl_slist_append(made->list, line.c_str());
    }
    // curl's own defaults would otherwise reach the upstream.
    if (!named.accept) {
      made->list = curl_slist_append(made->list, "Accept:");
    }
    if (sends_body && !named.type) {
      made->list = curl_slist_append(made->list, "Content-Type:");
    }
    if (!named.expect) {
      made->list = curl_slist_append(made->list, "Expect:");
    }
    std::lock_guard lock(header_lines_mu);
    last_header_lines = made;
    return made;
  }
};

}  // namespace

// The client: its configuration, an engine on the shared I/O context for callers off the lanes,
// and one engine per I/O lane, made when a request first runs there.
struct HttpClient::Impl {
  Impl(runtime::Runtime& runtime, HttpClientOptions opts) : rt(runtime) {
    auto cfg = std::make_shared<ClientConfig>();
    cfg->system_env = opts.system_proxy ? read_system_proxy_env() : SystemProxyEnv{};
    cfg->options = std::move(opts);
    config = std::move(cfg);
    shared = std::make_shared<Engine>(config, rt.io_executor(), false,
                                      config->options.max_idle_connections);
  }

  // The engine for a request running on `ex`.
  std::shared_ptr<Engine> engine_for(const asio::any_io_executor& ex) {
    const auto lane = rt.lane_index(ex);
    if (!lane) {
      return shared;
    }
    std::lock_guard lock(mu);
    if (lanes.size() <= *lane) {
      lanes.resize(*lane + 1);
    }
    auto& engine = lanes[*lane];
    if (!engine) {
      // Each lane keeps the client's idle allowance: the connections of a lane serve only the
      // tools' connections on that lane, and a burst on one lane must not close them.
      engine = std::make_shared<Engine>(config, ex, true, config->options.max_idle_connections);
    }
    return engine;
  }

  runtime::Runtime& rt;
  std::shared_ptr<const ClientConfig> config;
  std::shared_ptr<Engine> shared;
  std::mutex mu;  // guards `lanes`
  std::vector<std::shared_ptr<Engine>> lanes;
};

HttpClient::HttpClient(runtime::Runtime& rt, HttpClientOptions options)
    : impl_(std::make_shared<Impl>(rt, std::move(options))) {}

HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return impl_->config->options; }

awaitable<std::expected<UpstreamResponse, SendError>> HttpClient::send(HttpClientRequest request) {
  co_return co_await send_held(request);
}

awaitable<std::expected<UpstreamResponse, SendError>> HttpClient::send_held(
    const HttpClientRequest& request) {
  using Out = std::expected<UpstreamResponse, SendError>;
  if (impl_->config->options.https_only && !request.url.starts_with("https://")) {
    co_return Out(std::unexpected(SendError{SendFailure::InvalidUrl, "URL scheme is not allowed"}));
  }
  if (url_has_forbidden_bytes(request.url)) {
    co_return Out(std::unexpected(SendError{
        SendFailure::InvalidUrl, "upstream URL contains control characters or white space"}));
  }
  for (const auto& h : request.headers) {
    if (has_line_break(h.name) || has_line_break(h.value) || h.name.empty()) {
      co_return Out(std::unexpected(
          SendError{SendFailure::InvalidHeader, fmt::format("invalid header: {}", h.name)}));
    }
  }
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Engine> impl = impl_->engine_for(ex);
  auto transfer = std::make_shared<Transfer>(impl->io);
  transfer->window = impl->options.stream_window;
  transfer->follows_redirects = impl->options.max_redirects > 0;
  transfer->body = request.body;
  if (auto err = impl->prepare(*transfer, request)) {
    co_return Out(std::unexpected(std::move(*err)));
  }
  // Made in place: a temporary handle would abandon the transfer when it went.
  auto handle = std::make_shared<Engine::ReaderHandle>(impl, transfer);
  if (impl->on_lane) {
    impl->start(transfer);  // the request runs on the lane that drives its engine
  } else {
    asio::post(impl->serial, [impl, transfer] { impl->start(transfer); });
  }

  while (true) {
    {
      std::lock_guard lock(transfer->mu);
      if (transfer->head_ready) {
        break;
      }
      if (transfer->done) {
        if (transfer->error) {
          co_return Out(std::unexpected(*transfer->error));
        }
        break;
      }
    }
    if (request.head_deadline) {
      auto woken = transfer->wake.async_receive(asio::as_tuple(asio::use_awaitable));
      auto r = co_await runtime::within(*request.head_deadline, std::move(woken));
      if (!r) {
        co_return Out(std::unexpected(
            SendError{SendFailure::HeadDeadline, "response head deadline elapsed"}));
      }
      if (auto [ec] = *r; ec) {  // the caller gave up
        co_return Out(std::unexpected(SendError{SendFailure::Other, ec.message()}));
      }
    } else {
      auto [ec] = co_await transfer->wake.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) {  // the caller gave up
        co_return Out(std::unexpected(SendError{SendFailure::Other, ec.message()}));
      }
    }
  }

  UpstreamResponse response;
  {
    std::lock_guard lock(transfer->mu);
    response.status = transfer->status;
    // Taken, not copied: whatever curl reports after the head (trailers) never reached the
    // caller either.
    response.headers = std::move(transfer->headers);
    // A transfer already through, its body in one piece (an answer that came whole with its
    // head): the body is handed over in memory, where its readers take it without a wait.
    if (transfer->done && !transfer->error && transfer->chunks.size() == 1 &&
        !transfer->chunks.front().empty()) {
      response.body.buffered = transfer->chunks.take_front();
      co_return Out(std::move(response));
    }
  }
  response.body.stream = [handle]() -> awaitable<std::optional<BodyItem>> {
    Transfer& t = *handle->transfer;
    while (true) {
      bool resume = false;
      std::optional<std::string> chunk;
      {
        std::lock_guard lock(t.mu);
        if (!t.chunks.empty()) {
          chunk = t.chunks.take_front();
          t.queued -= chunk->size();
          if (t.paused && t.queued <= t.window / 2) {
            t.paused = false;
            resume = true;
          }
        } else if (t.done) {
          if (t.error && !handle->error_given) {
            handle->error_given = true;
            co_return BodyItem(std::unexpected(t.error->text));
          }
          co_return std::nullopt;
        }
      }
      if (resume) {
        asio::post(handle->client->serial,
                   [c = handle->client, tr = handle->transfer] { c->resume(tr); });
      }
      if (chunk) {
        co_return BodyItem(std::move(*chunk));
      }
      auto [ec] = co_await t.wake.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) {  // the reader gave up
        co_return BodyItem(std::unexpected(ec.message()));
      }
    }
  };
  co_return Out(std::move(response));
}

awaitable<ProxyResult<UpstreamResponse>> send_pooled(HttpClient& client, PooledSend request,
                                                     OutboundClients* outbound) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  if (request.auto_model_deadline && *request.auto_model_deadline <= now) {
    co_return std::unexpected(ProxyError::timeout("Copilot Auto request deadline elapsed"));
  }
  const seconds base =
      request.non_streaming_timeout.count() != 0 ? request.non_streaming_timeout : seconds(600);
  std::optional<steady_clock::time_point> head_deadline;
  if (request.is_streaming) {
    const seconds first = request.streaming_first_byte_timeout.count() != 0
                              ? request.streaming_first_byte_timeout
                              : base;
    head_deadline = now + first;
    if (request.auto_model_deadline && *request.auto_model_deadline < *head_deadline) {
      head_deadline = request.auto_model_deadline;
    }
  } else {
    head_deadline = request.auto_model_deadline;
  }
  const auto effective = head_deadline ? duration_cast<seconds>(*head_deadline - now) : base;

  HttpClientRequest req;
  req.method = std::move(request.method);
  req.url = std::move(request.url);
  req.headers = std::move(request.headers);
  req.body = std::move(request.body);
  if (request.is_streaming) {
    req.timeout = hours(24);
    req.head_deadline = head_deadline;
  } else if (request.auto_model_deadline) {
    req.timeout =
        std::max(milliseconds(1), duration_cast<milliseconds>(*request.auto_model_deadline - now));
  } else if (request.non_streaming_timeout.count() != 0) {
    req.timeout = request.non_streaming_timeout;
  }
  auto sent = co_await send_outbound(outbound, client, std::move(req));
  if (!sent) {
    co_return std::unexpected(map_send_error(sent.error(), effective));
  }
  co_return std::move(*sent);
}

}  // namespace tallowby::proxy
