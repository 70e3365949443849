#include "shell/bridge.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/connection_close.hpp"
#include "core/fs.hpp"
#include "core/pool_arenas.hpp"
#include "core/json.hpp"
#include "core/language_tag.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/descriptor_limit.hpp"
#include "shell/application.hpp"
#include "shell/assets.hpp"

namespace tallowby::shell {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr const char* kBridgeLog = "tallowby_lib::shell::bridge";
// Reads take up to this much at once; a connection's buffer shrinks back to it after a
// larger header.
constexpr std::size_t kReadBufferBytes = std::size_t{64} << 10;
// After a body this large the freed heap is handed back to the system.
constexpr std::size_t kLargeBodyBytes = std::size_t{1} << 20;
constexpr std::string_view kInvokePrefix = "/ipc/invoke/";
constexpr std::string_view kEventsPath = "/ipc/events";
constexpr std::string_view kOpenUrlPath = "/ipc/open-url";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- small text helpers ----

// A JSON string literal holding `text`. Text that is not valid UTF-8 keeps its
// valid parts rather than losing the whole answer.
std::string json_string(std::string_view text) {
  json::Value v = std::string(text);
  try {
    return json::dump_compact(v);
  } catch (const std::exception&) {
    return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  }
}

Result<std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    return fail(AppError::message("failed to generate random bytes"));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : buf) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// The window a page belongs to; empty for anything that is not a page.
std::string_view page_label(std::string_view path) {
  if (path == "/" || path == "/index.html") {
    return kMainWindow;
  }
  if (path == "/tray-panel.html") {
    return kTrayPanelWindow;
  }
  return {};
}

std::string_view page_path(std::string_view label) {
  return label == kTrayPanelWindow ? "/tray-panel.html" : "/";
}

struct Target {
  std::string_view path;
  std::string_view query;
};

Target split_target(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) {
    return {target, {}};
  }
  return {target.substr(0, q), target.substr(q + 1)};
}

// Finds one query parameter; `rest` receives the query without it.
std::optional<std::string_view> take_query_param(std::string_view query, std::string_view key,
                                                 std::string* rest) {
  std::optional<std::string_view> found;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    if (name == key && !found) {
      found = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      continue;
    }
    if (rest != nullptr && !part.empty()) {
      if (!rest->empty()) {
        rest->push_back('&');
      }
      rest->append(part);
    }
  }
  return found;
}

std::optional<std::string> cookie_value(const Request& req, std::string_view name) {
  for (const auto& field : req.base()) {
    if (field.name() != http::field::cookie) {
      continue;
    }
    std::string_view header = field.value();
    while (!header.empty()) {
      auto semi = header.find(';');
      std::string_view part = trim(header.substr(0, semi));
      header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
      auto eq = part.find('=');
      if (eq != std::string_view::npos && trim(part.substr(0, eq)) == name) {
        return std::string(trim(part.substr(eq + 1)));
      }
    }
  }
  return std::nullopt;
}

std::string media_type(std::string_view content_type) {
  std::string out(trim(content_type.substr(0, content_type.find(';'))));
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

Response make_response(http::status status, std::string body,
                       std::string_view content_type = "application/json") {
  Response res{status, 11};
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  return res;
}

Response json_text_response(http::status status, std::string_view text) {
  return make_response(status, json_string(text));
}

// The answer to a chunked body whose read the parser ended: 431 when its trailers outgrew the
// bytes the bridge holds for them, 400 when its framing is broken (a chunk line outgrowing them
// included), as the proxy answers them. None for a connection that failed or ended, which no
// answer reaches. `unread` is what the parser left in the buffer: on an overflow, the chunk
// line it waited to complete, after the line end of the data before it.
std::optional<Response> chunked_body_refusal(const beast::error_code& ec, std::string_view unread) {
  if (ec == http::error::buffer_overflow || ec == http::error::header_limit) {
    if (unread.starts_with("\r\n")) {
      unread.remove_prefix(2);
    }
    const std::string_view digits =
        unread.substr(0, unread.find_first_not_of("0123456789abcdefABCDEF"));
    const bool last_chunk = !digits.empty() && digits.find_first_not_of('0') == digits.npos &&
                            unread.find("\r\n") != unread.npos;
    if (last_chunk) {
      return json_text_response(http::status::request_header_fields_too_large,
                                "request trailers too large");
    }
    return json_text_response(http::status::bad_request, "chunk line too long");
  }
  using E = http::error;
  for (E e : {E::bad_chunk, E::bad_chunk_extension, E::bad_field, E::bad_value,
              E::bad_line_ending, E::bad_obs_fold}) {
    if (ec == e) {
      return json_text_response(http::status::bad_request,
                                fmt::format("malformed request body: {}", ec.message()));
    }
  }
  return std::nullopt;
}

// The page a browser shows for an address whose one-time code is used up or expired (or for a
// page asked for without one): what to do instead of a bare refusal, in the interface language
// the browser asks for first (English when it asks for none of them). No script, nothing of the
// program's state.
struct ExpiredLinkText {
  std::string_view language;
  std::string_view title;
  std::string_view text;
};
constexpr std::array<ExpiredLinkText, 8> kExpiredLinkTexts = {{
    {"en", "This link has expired",
     "This link opens the interface once only, and it was already used or has expired. Run "
     "quillmark-tallowby again: it prints a new link to open in the browser."},
    {"zh", "链接已失效",
     "此链接只能打开一次，且已被使用或已过期。请再次运行 quillmark-tallowby："
     "它会打印一个新的链接，在浏览器中打开即可。"},
    {"zh-TW", "連結已失效",
     "此連結只能開啟一次，且已被使用或已過期。請再次執行 quillmark-tallowby："
     "它會印出一個新的連結，在瀏覽器中開啟即可。"},
    {"de", "Dieser Link ist abgelaufen",
     "Dieser Link öffnet die Oberfläche nur einmal und wurde bereits verwendet oder ist "
     "abgelaufen. Führen Sie quillmark-tallowby erneut aus: Es gibt einen neuen Link aus, den "
     "Sie im Browser öffnen."},
    {"ja", "このリンクは期限切れです",
     "このリンクでインターフェースを開けるのは一度だけで、すでに使用されたか期限が切れています。"
     "quillmark-tallowby をもう一度実行してください。ブラウザーで開く新しいリンクが表示されます。"},
    {"ko", "이 링크는 만료되었습니다",
     "이 링크로는 인터페이스를 한 번만 열 수 있으며, 이미 사용되었거나 만료되었습니다. "
     "quillmark-tallowby를 다시 실행하세요. 브라우저에서 열 새 링크가 출력됩니다."},
    {"ru", "Срок действия ссылки истёк",
     "Эта ссылка открывает интерфейс только один раз, и она уже использована или устарела. "
     "Запустите quillmark-tallowby снова: программа выведет новую ссылку, которую нужно открыть "
     "в браузере."},
    {"tr", "Bu bağlantının süresi doldu",
     "Bu bağlantı arayüzü yalnızca bir kez açar ve zaten kullanıldı ya da süresi doldu. "
     "quillmark-tallowby'ı yeniden çalıştırın: tarayıcıda açmanız için yeni bir bağlantı "
     "yazdırır."},
}};

Response expired_link_page(const Request& req) {
  const std::string_view wanted =
      core::interface_language_of_accept_language(req[http::field::accept_language]).value_or("en");
  const ExpiredLinkText* page = &kExpiredLinkTexts[0];
  for (const ExpiredLinkText& t : kExpiredLinkTexts) {
    if (t.language == wanted) {
      page = &t;
    }
  }
  // The document's language as the interface writes it ("zh-CN" for Simplified Chinese).
  const std::string_view lang = page->language == "zh" ? "zh-CN" : page->language;
  Response res = make_response(
      http::status::unauthorized,
      fmt::format("<!doctype html><html lang=\"{}\"><head><meta charset=\"utf-8\">"
                  "<title>{}</title></head><body><h1>{}</h1><p>{}</p></body></html>",
                  lang, page->title, page->title, page->text),
      "text/html; charset=utf-8");
  res.set("Content-Security-Policy", "default-src 'none'");
  return res;
}

// ---- one answer of one call, awaited by the connection ----

struct Answer {
  http::status status = http::status::ok;
  std::string body;
  std::string_view content_type = "application/json";
};

class AnswerSlot {
 public:
  // The first answer wins; later ones are ignored.
  void set(http::status status, std::string body,
           std::string_view content_type = "application/json") {
    std::move_only_function<void()> waiter;
    {
      std::lock_guard lk(mu_);
      if (answer_) {
        return;
      }
      answer_ = Answer{status, std::move(body), content_type};
      waiter = std::move(waiter_);
    }
    if (waiter) {
      waiter();
    }
  }

  asio::awaitable<Answer> wait() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          auto resume = [h = std::move(handler)]() mutable {
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, std::move(h));
          };
          std::unique_lock lk(mu_);
          if (answer_) {
            lk.unlock();
            resume();
            return;
          }
          waiter_ = std::move(resume);
        },
        asio::use_awaitable);
    std::lock_guard lk(mu_);
    co_return std::move(*answer_);
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::optional<Answer> answer_;
  std::move_only_function<void()> waiter_;
};

// ---- connections and event streams ----

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;  // used on its own strand only
  // Set once a request on it passed the access check; such a connection is
  // never closed to make room for another.
  std::atomic<bool> let_in{false};
};

void close_conn(const std::shared_ptr<Conn>& c) {
  asio::post(c->stream.get_executor(), [c] {
    beast::error_code ec;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    c->stream.close();
  });
}

// One view's event stream. Frames are queued from any thread; the stream's
// coroutine writes them on the connection's strand.
struct EventStream : std::enable_shared_from_this<EventStream> {
  EventStream(std::string l, asio::any_io_executor e)
      : label(std::move(l)), ex(std::move(e)), timer(ex) {}

  void push(std::string_view frame) {
    {
      std::lock_guard lk(mu);
      if (closed) {
        return;
      }
      queue.append(frame);
    }
    wake();
  }
  void close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    wake();
  }
  void wake() {
    asio::post(ex, [self = shared_from_this()] { self->timer.cancel(); });
  }

  const std::string label;
  const asio::any_io_executor ex;  // the connection's strand
  asio::steady_timer timer;        // strand only
  std::array<char, 512> sink{};    // strand only: bytes the client sends are dropped
  std::mutex mu;                   // guards queue and closed
  std::string queue;
  bool closed = false;
};

}  // namespace

struct Bridge::Impl : std::enable_shared_from_this<Impl> {
  Impl(Application& a, std::shared_ptr<Application> ap, InvokeHandler h, BridgeOptions o)
      : app(a),
        app_ptr(std::move(ap)),
        rt(a.runtime()),
        handler(std::move(h)),
        opts(std::move(o)),
        accept_strand(asio::make_strand(rt.io())),
        acceptor(accept_strand) {}

  // Who a request is from, or the reply that ends it.
  struct Access {
    std::optional<Response> reply;
    std::string label;
    bool bearer = false;
  };

  Access check_access(const Request& req, const Target& target);
  asio::awaitable<void> accept_loop();
  // Serves one connection until it ends, then closes it. A fault while serving it closes it
  // alone, with a log line.
  asio::awaitable<void> serve(std::shared_ptr<Conn> conn, std::uint64_t id);
  asio::awaitable<void> serve_requests(const std::shared_ptr<Conn>& conn);
  asio::awaitable<Response> route(Request& req, const Target& target, const Access& access);
  asio::awaitable<Response> invoke(Request& req, std::string command, const std::string& label);
  asio::awaitable<void> event_stream(std::shared_ptr<Conn> conn, std::string label);
  std::string issue_url(std::string_view label);
  // Logs the first command a window's page sends: the sign that its view runs the interface.
  void note_first_page_call(const std::string& label, std::string_view command) {
    {
      std::lock_guard lk(calling_mu);
      if (!calling_pages.insert(label).second) {
        return;
      }
    }
    TLOG_INFO(kBridgeLog, "first command from the page of window {}: {}", label, command);
  }
  std::mutex calling_mu;  // guards calling_pages
  std::set<std::string> calling_pages;
  std::chrono::steady_clock::time_point now() const {
    return opts.clock ? opts.clock() : std::chrono::steady_clock::now();
  }
  // Holds a new connection; false when it has to go at once.
  bool admit(std::uint64_t id, const std::shared_ptr<Conn>& conn);
  void on_event(std::string_view label, const EventMessage& msg);
  void stop();

  Application& app;
  std::shared_ptr<Application> app_ptr;
  runtime::Runtime& rt;
  InvokeHandler handler;
  BridgeOptions opts;
  asio::strand<asio::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;  // used on accept_strand only, once serving
  std::uint16_t port = 0;
  std::string origin, origin_alt, host, host_alt, token;
  fs::path bridge_file;
  std::uint64_t subscription = 0;
  std::atomic<bool> stopped{false};
  std::size_t max_connections = 0;  // set at start

  struct Session {
    std::string label;
    std::chrono::steady_clock::time_point last_used;
  };
  mutable std::mutex mu;  // guards the fields below
  // Unused bootstrap code -> when it was issued.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> codes;
  std::unordered_map<std::string, Session> sessions;   // by cookie value
  std::map<std::uint64_t, std::weak_ptr<Conn>> conns;  // by id, so oldest first
  std::uint64_t next_conn = 1;
  std::vector<std::shared_ptr<EventStream>> streams;
};

Bridge::Impl::Access Bridge::Impl::check_access(const Request& req, const Target& target) {
  Access acc;
  if (req.count(http::field::host) > 1) {
    // Checking one of several would let a proxy or a client act on another.
    acc.reply = json_text_response(http::status::bad_request, "more than one Host header");
    return acc;
  }
  std::string_view req_host = req[http::field::host];
  if (req_host != host && req_host != host_alt) {
    acc.reply = json_text_response(http::status::forbidden, "host not allowed");
    return acc;
  }
  if (auto it = req.find(http::field::origin); it != req.end()) {
    if (it->value() != origin && it->value() != origin_alt) {
      acc.reply = json_text_response(http::status::forbidden, "origin not allowed");
      return acc;
    }
  }
  auto unauthorized = [&] {
    acc.reply = json_text_response(http::status::unauthorized, "missing or invalid bridge secret");
    return acc;
  };

  if (auto it = req.find(http::field::authorization); it != req.end()) {
    std::string_view value = it->value();
    constexpr std::string_view kBearer = "Bearer ";
    if (value.starts_with(kBearer) && same_secret(trim(value.substr(kBearer.size())), token)) {
      acc.label = kMainWindow;
      acc.bearer = true;
      return acc;
    }
    return unauthorized();
  }

  std::optional<std::string> session_label;
  if (auto sid = cookie_value(req, Bridge::kSessionCookie)) {
    std::lock_guard lk(mu);
    if (auto it = sessions.find(*sid); it != sessions.end()) {
      it->second.last_used = now();
      session_label = it->second.label;
    }
  }

  std::string_view page = page_label(target.path);
  if (req.method() == http::verb::get && !page.empty()) {
    std::string rest;
    if (auto code = take_query_param(target.query, "code", &rest)) {
      std::string location(target.path);
      if (!rest.empty()) {
        location += "?" + rest;
      }
      bool fresh = false;
      {
        std::lock_guard lk(mu);
        if (auto it = codes.find(std::string(*code)); it != codes.end()) {
          fresh = now() - it->second < opts.code_lifetime;
          codes.erase(it);
        }
      }
      if (fresh) {
        auto sid = random_hex(32);
        if (!sid) {
          acc.reply =
              json_text_response(http::status::internal_server_error, sid.error().display());
          return acc;
        }
        {
          std::lock_guard lk(mu);
          if (sessions.size() >= opts.max_sessions) {
            auto lru = std::min_element(sessions.begin(), sessions.end(), [](auto& a, auto& b) {
              return a.second.last_used < b.second.last_used;
            });
            sessions.erase(lru);
          }
          sessions.emplace(*sid, Session{std::string(page), now()});
        }
        Response res = make_response(http::status::see_other, "", "text/plain");
        res.set(http::field::location, location);
        res.set(http::field::set_cookie, fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/",
                                                     Bridge::kSessionCookie, *sid));
        acc.reply = std::move(res);
        return acc;
      }
      if (session_label) {
        // A used code on a page that is already signed in (reload, back button).
        Response res = make_response(http::status::see_other, "", "text/plain");
        res.set(http::field::location, location);
        acc.reply = std::move(res);
        return acc;
      }
      acc.reply = expired_link_page(req);
      return acc;
    }
    if (!session_label) {
      acc.reply = expired_link_page(req);
      return acc;
    }
  }

  if (session_label) {
    // A cross-site form or a no-cors fetch can only send the simple content types;
    // what a page of ours sends needs a preflight that a foreign page never passes.
    if (target.path.starts_with(kInvokePrefix) && req.method() == http::verb::post) {
      std::string type = media_type(req[http::field::content_type]);
      if (type != "application/json" && type != "application/octet-stream") {
        acc.reply = json_text_response(http::status::unsupported_media_type,
                                       "calls with a session cookie need Content-Type "
                                       "application/json");
        return acc;
      }
    }
    acc.label = *session_label;
    return acc;
  }
  return unauthorized();
}

std::string Bridge::Impl::issue_url(std::string_view label) {
  auto code = random_hex(32);
  if (!code) {
    TLOG_ERROR(kBridgeLog, "bootstrap code not issued: {}", code.error().display());
    return origin + std::string(page_path(label));
  }
  {
    std::lock_guard lk(mu);
    auto t = now();
    std::erase_if(codes, [&](const auto& c) { return t - c.second >= opts.code_lifetime; });
    if (!codes.empty() && codes.size() >= opts.max_codes) {
      codes.erase(std::min_element(codes.begin(), codes.end(),
                                   [](auto& a, auto& b) { return a.second < b.second; }));
    }
    codes.emplace(*code, t);
  }
  return fmt::format("{}{}?code={}", origin, page_path(label), *code);
}

void Bridge::Impl::on_event(std::string_view label, const EventMessage& msg) {
  std::vector<std::shared_ptr<EventStream>> targets;
  {
    std::lock_guard lk(mu);
    for (const auto& s : streams) {
      if (s->label == label) {
        targets.push_back(s);
      }
    }
  }
  if (targets.empty()) {
    return;
  }
  std::string data = "null";
  if (msg.payload) {
    try {
      data = json::dump_compact(*msg.payload);
    } catch (const std::exception& e) {
      TLOG_ERROR(kBridgeLog, "event {} not sent: {}", msg.name, e.what());
      return;
    }
  }
  std::string frame = fmt::format("event: {}\ndata: {}\n\n", msg.name, data);
  for (const auto& s : targets) {
    s->push(frame);
  }
}

asio::awaitable<void> Bridge::Impl::accept_loop() {
  auto self = shared_from_this();
  while (!stopped) {
    auto [ec, sock] =
        co_await acceptor.async_accept(asio::any_io_executor(asio::make_strand(rt.io())), kTuple);
    if (ec) {
      if (stopped || ec == asio::error::operation_aborted) {
        break;
      }
      TLOG_WARN(kBridgeLog, "accept failed: {}", ec.message());
      // Out of descriptors and the like: give the process a moment.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto conn = std::make_shared<Conn>(std::move(sock));
    std::uint64_t id = 0;
    {
      std::lock_guard lk(mu);
      id = next_conn++;
    }
    if (!admit(id, conn)) {
      beast::error_code ignored;
      conn->stream.socket().close(ignored);
      continue;
    }
    asio::co_spawn(
        conn->stream.get_executor(), [self, conn, id] { return self->serve(conn, id); },
        [](std::exception_ptr e) {
          if (e) {
            TLOG_ERROR(kBridgeLog, "bridge connection failed: {}", runtime::exception_text(e));
          }
        });
  }
}

bool Bridge::Impl::admit(std::uint64_t id, const std::shared_ptr<Conn>& conn) {
  std::shared_ptr<Conn> evicted;
  {
    std::lock_guard lk(mu);
    if (conns.size() >= max_connections) {
      // Whoever has not shown the secret yet makes room, oldest first: slow
      // senders without the secret can never lock out the interface.
      for (auto it = conns.begin(); it != conns.end(); ++it) {
        auto c = it->second.lock();
        if (c && !c->let_in) {
          evicted = std::move(c);
          conns.erase(it);
          break;
        }
      }
      if (!evicted) {
        return false;
      }
    }
    conns.emplace(id, conn);
  }
  if (evicted) {
    close_conn(evicted);
  }
  return true;
}

asio::awaitable<void> Bridge::Impl::serve(std::shared_ptr<Conn> conn, std::uint64_t id) {
  auto self = shared_from_this();
  if (stopped) {
    conn->stream.close();
  }
  std::exception_ptr fault;
  try {
    co_await serve_requests(conn);
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) {
    // Whatever one connection brings ends it alone.
    TLOG_ERROR(kBridgeLog, "bridge connection closed after a fault: {}",
               runtime::exception_text(fault));
  }
  beast::error_code ec;
  conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  conn->stream.close();
  std::lock_guard lk(mu);
  conns.erase(id);
}

asio::awaitable<void> Bridge::Impl::serve_requests(const std::shared_ptr<Conn>& conn) {
  // Bounded, so that what the parser holds unparsed (a head, a chunked body's trailers) never
  // grows past a head: past it the read fails, is answered, and the connection ends. The bound also keeps a
  // trailer line below what a header field may hold (the parser would throw on a longer one).
  beast::flat_buffer buf(std::max(opts.max_header_bytes, kReadBufferBytes));
  buf.reserve(kReadBufferBytes);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.max_header_bytes));
    parser.body_limit(opts.max_body_bytes);
    conn->stream.expires_after(opts.header_timeout);
    auto [hec, hn] = co_await http::async_read_header(conn->stream, buf, parser, kTuple);
    if (hec == http::error::body_limit || hec == http::error::header_limit) {
      // A declared length over the limit is caught with the header.
      bool body = hec == http::error::body_limit;
      Response res = json_text_response(
          body ? http::status::payload_too_large : http::status::request_header_fields_too_large,
          body ? "request body too large" : "request header too large");
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(conn->stream, res, kTuple);
      break;
    }
    if (hec) {
      break;
    }
    Target target = split_target(parser.get().target());
    Access access = check_access(parser.get(), target);
    if (access.reply) {
      // A refused request's body is never read, so the connection ends here.
      // A redirect of a body-less GET may keep it.
      Response res = std::move(*access.reply);
      bool keep =
          parser.is_done() && parser.get().keep_alive() && res.result() == http::status::see_other;
      res.keep_alive(keep);
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(conn->stream, res, kTuple);
      if (wec || !keep) {
        break;
      }
      continue;
    }
    conn->let_in = true;
    if (!parser.is_done()) {
      conn->stream.expires_after(opts.body_timeout);
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cec, cn] = co_await asio::async_write(conn->stream, asio::buffer(kContinue), kTuple);
        if (cec) {
          break;
        }
      }
      auto [bec, bn] = co_await http::async_read(conn->stream, buf, parser, kTuple);
      if (bec == http::error::body_limit) {
        Response res =
            json_text_response(http::status::payload_too_large, "request body too large");
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(conn->stream, res, kTuple);
        break;
      }
      if (bec) {
        // A refused body ends the connection; the client learns why first.
        if (auto refused = chunked_body_refusal(
                bec, std::string_view(static_cast<const char*>(buf.data().data()), buf.size()))) {
          refused->keep_alive(false);
          refused->prepare_payload();
          auto [wec, wn] = co_await http::async_write(conn->stream, *refused, kTuple);
          if (!wec) {
            co_await core::drain_before_close(conn->stream);
          }
        }
        break;
      }
    }
    conn->stream.expires_never();
    Request req = parser.release();
    if (target.path == kEventsPath && req.method() == http::verb::get) {
      co_await event_stream(conn, access.label);
      break;
    }
    bool large = req.body().size() >= kLargeBodyBytes;
    Response res = co_await route(req, split_target(req.target()), access);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    large = large || res.body().size() >= kLargeBodyBytes;
    auto [wec, wn] = co_await http::async_write(conn->stream, res, kTuple);
    const bool keep = !wec && res.keep_alive();
    if (large) {
      // The body, the answer and their copies are gone by now (the payload goes on the main
      // executor); the heap they grew would otherwise stay with the process.
      req = {};
      res = {};
      core::release_unused_pages();
    }
    if (buf.capacity() > kReadBufferBytes && buf.size() == 0) {
      buf.shrink_to_fit();
      buf.reserve(kReadBufferBytes);
    }
    if (!keep) {
      break;
    }
  }
}

asio::awaitable<Response> Bridge::Impl::route(Request& req, const Target& target,
                                              const Access& access) {
  if (target.path.starts_with(kInvokePrefix)) {
    if (req.method() != http::verb::post) {
      co_return json_text_response(http::status::method_not_allowed, "method not allowed");
    }
    auto command = assets::percent_decode(target.path.substr(kInvokePrefix.size()));
    if (!command) {
      co_return json_text_response(http::status::bad_request, "invalid command name");
    }
    if (!access.bearer) {
      note_first_page_call(access.label, *command);
    }
    co_return co_await invoke(req, std::move(*command), access.label);
  }
  if (req.method() != http::verb::get) {
    co_return json_text_response(http::status::method_not_allowed, "method not allowed");
  }
  if (target.path == kOpenUrlPath) {
    // Tools holding the secret ask here for a page URL to hand to a browser.
    if (!access.bearer) {
      co_return json_text_response(http::status::unauthorized, "missing or invalid bridge secret");
    }
    auto label = take_query_param(target.query, "label", nullptr).value_or(kMainWindow);
    if (label != kMainWindow && label != kTrayPanelWindow) {
      co_return json_text_response(http::status::bad_request, "unknown window");
    }
    json::Value body = json::Value::object();
    body["url"] = issue_url(label);
    co_return make_response(http::status::ok, json::dump_compact(body));
  }
  if (target.path == kEventsPath) {
    co_return json_text_response(http::status::method_not_allowed, "method not allowed");
  }
  // Stored files are brotli streams; a client that does not accept "br" (Chromium does not
  // offer it on plain http) gets them decompressed.
  const bool brotli_ok = assets::accepts_brotli(req[http::field::accept_encoding]);
  if (auto asset = assets::resolve(opts.assets.get(), opts.content_policy, target.path, brotli_ok,
                                   opts.asset_lookup)) {
    Response res = make_response(http::status::ok, std::move(asset->body), asset->content_type);
    res.set(http::field::vary, "Accept-Encoding");
    if (asset->brotli) {
      res.set(http::field::content_encoding, "br");
    }
    if (!asset->content_security_policy.empty()) {
      res.set("Content-Security-Policy", asset->content_security_policy);
    }
    co_return res;
  }
  co_return json_text_response(http::status::not_found, "not found");
}

asio::awaitable<Response> Bridge::Impl::invoke(Request& req, std::string command,
                                               const std::string& label) {
  if (std::string_view(command).starts_with(kShellOperationPrefix)) {
    // The shell's own operations run only where the window holds a grant; the program's
    // commands pass unchecked.
    std::optional<std::string> refusal =
        opts.call_gate ? opts.call_gate(command, label, true)
                       : std::optional<std::string>(
                             fmt::format("Command {} not allowed by ACL", command));
    if (refusal) {
      co_return json_text_response(http::status::bad_request, *refusal);
    }
  }
  const bool large = req.body().size() >= kLargeBodyBytes;
  Invocation inv;
  inv.command = command;
  inv.window_label = label;
  inv.app = app_ptr;
  if (media_type(req[http::field::content_type]) == "application/octet-stream") {
    inv.bytes_payload = true;
    inv.bytes = std::move(req.body());
    inv.payload = json::Value();
  } else if (req.body().empty()) {
    inv.payload = json::Value::object();
  } else {
    auto parsed = json::parse(req.body());
    if (!parsed) {
      co_return json_text_response(http::status::bad_request, parsed.error().display());
    }
    inv.payload = std::move(*parsed);
  }

  auto slot = std::make_shared<AnswerSlot>();
  Responder responder(
      [slot](bool ok, std::string body) {
        if (ok) {
          slot->set(http::status::ok, std::move(body));
        } else {
          slot->set(http::status::bad_request, json_string(body));
        }
      },
      [slot](std::string bytes) {
        slot->set(http::status::ok, std::move(bytes), "application/octet-stream");
      });
  inv.responder = responder;
  rt.post_main([self = shared_from_this(), inv = std::move(inv), slot,
                responder = std::move(responder), large]() mutable {
    std::string name = inv.command;
    bool handled = false;
    try {
      handled = self->handler ? self->handler(std::move(inv)) : false;
    } catch (const std::exception& e) {
      TLOG_ERROR(kBridgeLog, "command {} failed: {}", name, e.what());
      slot->set(http::status::bad_request,
                json_string(fmt::format("command {} failed: {}", name, e.what())));
    } catch (...) {
      TLOG_ERROR(kBridgeLog, "command {} failed", name);
      slot->set(http::status::bad_request, json_string(fmt::format("command {} failed", name)));
    }
    if (!handled) {
      slot->set(http::status::not_found, json_string(fmt::format("Command {} not found", name)));
    }
    // Our copy goes now: a handled call that its handler dropped unanswered
    // is then answered by the responder's own fallback.
    responder = Responder();
    if (large) {
      // A large payload leaves a heap of small pieces behind; give it back.
      inv = Invocation();
      core::release_unused_pages();
    }
  });
  Answer answer = co_await slot->wait();
  co_return make_response(answer.status, std::move(answer.body), answer.content_type);
}

asio::awaitable<void> Bridge::Impl::event_stream(std::shared_ptr<Conn> conn, std::string label) {
  auto es = std::make_shared<EventStream>(label, conn->stream.get_executor());
  {
    std::lock_guard lk(mu);
    streams.push_back(es);
  }
  auto unregister = [&] {
    std::lock_guard lk(mu);
    std::erase(streams, es);
  };
  if (stopped) {
    unregister();
    co_return;
  }
  static constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/event-stream\r\n"
      "Cache-Control: no-store\r\n"
      "Connection: close\r\n"
      "\r\n"
      ": connected\n\n";
  auto [hec, hn] = co_await asio::async_write(conn->stream, asio::buffer(kHead), kTuple);
  if (hec) {
    unregister();
    co_return;
  }
  app.notify_page_load(label, origin + std::string(page_path(label)));

  // The client sends nothing on this connection; a finished read means it left.
  asio::co_spawn(
      es->ex,
      [es, conn]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, n] = co_await conn->stream.async_read_some(asio::buffer(es->sink), kTuple);
          if (ec) {
            break;
          }
        }
        es->close();
      },
      asio::detached);

  for (;;) {
    std::string out;
    bool closed = false;
    {
      std::lock_guard lk(es->mu);
      out.swap(es->queue);
      closed = es->closed;
    }
    if (closed) {
      break;
    }
    if (out.empty()) {
      es->timer.expires_after(opts.keep_alive_interval);
      auto [tec] = co_await es->timer.async_wait(kTuple);
      if (tec) {
        continue;  // woken by a new frame or by close
      }
      out = ": keep-alive\n\n";
    }
    auto [wec, wn] = co_await asio::async_write(conn->stream, asio::buffer(out), kTuple);
    if (wec) {
      break;
    }
  }
  unregister();
  es->close();
}

void Bridge::Impl::stop() {
  if (stopped.exchange(true)) {
    return;
  }
  app.unsubscribe(subscription);
  // The port is closed when stop() returns (a restart may bind it again). The
  // wait is bounded in case the I/O threads are already gone.
  auto closed = std::make_shared<std::promise<void>>();
  auto close_listener = [self = shared_from_this(), closed] {
    beast::error_code ec;
    self->acceptor.close(ec);
    closed->set_value();
  };
  if (accept_strand.running_in_this_thread()) {
    close_listener();
  } else {
    auto done = closed->get_future();
    asio::post(accept_strand, close_listener);
    done.wait_for(std::chrono::seconds(2));
  }
  std::vector<std::shared_ptr<Conn>> open;
  std::vector<std::shared_ptr<EventStream>> views;
  {
    std::lock_guard lk(mu);
    for (auto& [id, w] : conns) {
      if (auto c = w.lock()) {
        open.push_back(std::move(c));
      }
    }
    views = streams;
  }
  for (auto& c : open) {
    close_conn(c);
  }
  for (auto& s : views) {
    s->close();
  }
  if (!bridge_file.empty()) {
    std::error_code ec;
    fs::remove(bridge_file, ec);
  }
}

Result<std::unique_ptr<Bridge>> Bridge::start(Application& app, InvokeHandler handler,
                                              BridgeOptions options) {
  auto app_ptr = app.weak_from_this().lock();
  if (!app_ptr) {
    return fail(AppError::message("the bridge needs an application owned by a shared_ptr"));
  }
  auto impl = std::make_shared<Impl>(app, app_ptr, std::move(handler), std::move(options));
  impl->token = TRY(random_hex(32));
  // Under a low descriptor limit a fixed cap would let a flood take every descriptor, and then
  // not even the interface's own connection could be accepted to make room.
  impl->max_connections = impl->opts.max_connections.value_or(
      platform::connection_cap(platform::Listener::Bridge, platform::descriptor_limit()));

  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), impl->opts.port);
  auto& acc = impl->acceptor;
  std::string where = fmt::format("127.0.0.1:{}", impl->opts.port);
  if (acc.open(ep.protocol(), ec); ec) {
    return fail(AppError::io_context("bridge socket " + where, ec));
  }
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (acc.bind(ep, ec); ec) {
    return fail(AppError::io_context("bridge bind " + where, ec));
  }
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return fail(AppError::io_context("bridge listen " + where, ec));
  }
  impl->port = acc.local_endpoint().port();
  impl->host = fmt::format("127.0.0.1:{}", impl->port);
  impl->host_alt = fmt::format("localhost:{}", impl->port);
  impl->origin = "http://" + impl->host;
  impl->origin_alt = "http://" + impl->host_alt;

  std::weak_ptr<Impl> weak = impl;
  impl->subscription = app.subscribe([weak](std::string_view label, const EventMessage& msg) {
    if (auto self = weak.lock()) {
      self->on_event(label, msg);
    }
  });

  std::unique_ptr<Bridge> bridge(new Bridge(impl));
  if (!impl->opts.app_dir.empty()) {
    json::Value info = json::Value::object();
    info["url"] = impl->origin;
    info["token"] = impl->token;
    info["pid"] = static_cast<std::int64_t>(::getpid());
    fs::path file = impl->opts.app_dir / kBridgeFile;
    if (auto st = core::fs::write_file_atomic(file, json::dump_pretty(info), {.secret = true});
        !st) {
      bridge->stop();
      return fail(std::move(st.error()));
    }
    impl->bridge_file = file;
  }

  asio::co_spawn(
      acc.get_executor(), [impl] { return impl->accept_loop(); },
      [](std::exception_ptr e) {
        if (e) {
          TLOG_ERROR(kBridgeLog, "bridge listener stopped by a fault");
        }
      });
  TLOG_INFO(kBridgeLog, "bridge listening on {}", impl->origin);
  if (impl->opts.print_url) {
    std::string url = impl->issue_url(kMainWindow);
    std::fwrite(url.data(), 1, url.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  return bridge;
}

Bridge::Bridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Bridge::~Bridge() { stop(); }
std::uint16_t Bridge::port() const { return impl_->port; }
const std::string& Bridge::origin() const { return impl_->origin; }
const std::string& Bridge::token() const { return impl_->token; }
std::string Bridge::open_url(std::string_view label) { return impl_->issue_url(label); }
std::size_t Bridge::view_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->streams.size();
}
std::size_t Bridge::view_count(std::string_view label) const {
  std::lock_guard lk(impl_->mu);
  return static_cast<std::size_t>(std::count_if(impl_->streams.begin(), impl_->streams.end(),
                                                [&](const auto& s) { return s->label == label; }));
}
void Bridge::stop() { impl_->stop(); }

}  // namespace tallowby::shell
