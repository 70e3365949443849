/*
 * Signs a user in to a DeepSeek account through the browser and then reports on or ends that
 * login. Starting a login opens a loopback listener, registers a PKCE challenge with the platform
 * and leaves a detached task waiting for the browser's callback; that task trades the code for a
 * token and stores it. The caller polls for the outcome or cancels, and both go through the single
 * pending login in the shared state. Status and sign-out work from the stored login and call the
 * platform with its token. Platform requests pass through one reader that turns HTTP and envelope
 * errors into the same error type.
 */
#include "services/accounts/dsh/dsh_account.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/utsname.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <ctime>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "models/account_records.hpp"
#include "models/base64_text.hpp"
#include "proxy/http_client.hpp"
#include "proxy/raw_client/request.hpp"
#include "services/usage_http/usage_http.hpp"
#include "tools/dsh/credentials.hpp"

namespace tallowby::services::accounts::dsh {

namespace asio = boost::asio;
using asio::ip::tcp;
using tallowby::proxy::HttpClientRequest;
namespace http = usage_http;

namespace {

constexpr std::chrono::seconds kPlatformTimeout{10};
constexpr std::chrono::seconds kCallbackReadTimeout{10};
// Serves both as the default when the platform gives no usable lifetime and as the cap on the one
// it gives.
constexpr double kMaxLifetimeSeconds = 600;
// Checked before each read, so a head can pass it by one chunk: 16384 bytes held still allows 1024
// more, 17408 at most.
constexpr std::size_t kMaxHeadBytes = 16384;

constexpr std::string_view kSignedInPage =
    "<!doctype html><meta charset=utf-8><title>Tallowby</title><body "
    "style=\"font-family:system-ui;padding:48px\"><h2>登录成功 · Signed "
    "in</h2><p>可以关闭这个页面，"
    "回到 Tallowby。<br>You can close this page and return to Tallowby.</p></body>";
constexpr std::string_view kNotCompletedPage =
    "<!doctype html><meta charset=utf-8><title>Tallowby</title><body "
    "style=\"font-family:system-ui;padding:48px\"><h2>登录没有完成 · Sign-in not completed</h2><p>"
    "回到 Tallowby 重试。<br>Return to Tallowby and try again.</p></body>";

// Looks the key up in a fixed table of Chinese and English texts. A key that is not in the table
// becomes the message itself, so a new key needs a table entry to read well.
AppError localized(std::string_view key) {
  struct Text {
    std::string_view key, zh, en;
  };
  static constexpr Text kTexts[] = {
      {"dsh.account.error_authorize_page", "DeepSeek 登录失败：平台返回了非预期的授权地址",
       "DeepSeek sign-in failed: the platform returned an unexpected authorization URL"},
      {"dsh.account.error_authorize_id", "DeepSeek 登录失败：平台没有返回授权 id",
       "DeepSeek sign-in failed: the platform returned no authorization id"},
      {"dsh.account.error_unauthorized", "DeepSeek 登录失败：平台拒绝了该账号令牌",
       "DeepSeek sign-in failed: the platform rejected this account token"},
      {"dsh.account.error_expired", "DeepSeek 登录超时，请重新登录",
       "DeepSeek sign-in timed out; start again"},
      {"dsh.account.error_missing_token", "DeepSeek 登录失败：平台没有返回令牌",
       "DeepSeek sign-in failed: the platform returned no token"},
      {"dsh.account.error_issuer", "DeepSeek 登录凭据的 issuer 与官方平台不一致，请重新登录",
       "The DeepSeek credential issuer does not match the official platform; sign in again"},
      {"dsh.account.error_flow_ended", "这次 DeepSeek 登录已经结束，请重新开始",
       "This DeepSeek sign-in has ended; start again"},
      {"dsh.account.error_flow_interrupted", "DeepSeek 登录被中断",
       "DeepSeek sign-in was interrupted"},
  };
  for (const auto& t : kTexts) {
    if (t.key == key) {
      return AppError::localized(std::string(t.key), std::string(t.zh), std::string(t.en));
    }
  }
  return AppError::message(std::string(key));
}

// Builds 32 bytes from the hex digits of two random v4 UUIDs and encodes them as base64url. Each
// UUID gives 16 bytes; its version and variant bits are fixed, so slightly fewer than 256 bits are
// random.
std::string random_dsh_token() {
  std::string bytes;
  for (int i = 0; i < 2; ++i) {
    const std::string uuid = core::random_uuid_v4();
    for (std::size_t k = 0; k + 1 < uuid.size(); ++k) {
      // Dashes stand only between whole bytes, so skipping one keeps the digit pairs aligned. The
      // extra increment below steps over the second digit of a pair: "3f-a0" gives 0x3f, then
      // 0xa0.
      if (uuid[k] == '-') {
        continue;
      }
      bytes.push_back(static_cast<char>(std::stoi(uuid.substr(k, 2), nullptr, 16)));
      ++k;
    }
  }
  return models::base64url_encode(bytes);
}

// The offset is in seconds east of UTC and follows daylight saving at the moment of the call:
// UTC+8 gives "28800", UTC-5 gives "-18000".
std::string timezone_offset_seconds() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return std::to_string(local.tm_gmtoff);
}

// Takes the request by value and returns it with the client headers appended and the platform
// timeout set, so both request builders below share the same set.
HttpClientRequest with_client_headers(HttpClientRequest r, const DshAccountEnv& env) {
  r.headers.push_back({"x-client-platform", "web"});
  r.headers.push_back({"x-client-bundle-id", ""});
  // Calling an unset std::function would throw, so a missing language callback counts as an empty
  // language, which maps to en_US.
  r.headers.push_back({"x-client-locale", dsh_client_locale(env.language ? env.language() : "")});
  r.headers.push_back({"x-client-timezone-offset", timezone_offset_seconds()});
  r.timeout = kPlatformTimeout;
  return r;
}

// Builds an unauthenticated JSON request for one of the sign-in actions; the action name becomes
// the last path segment, as in "auth_init".
HttpClientRequest platform_post(const DshAccountEnv& env, std::string_view action,
                                const json::Value& body) {
  HttpClientRequest r;
  r.method = "POST";
  r.url = fmt::format("{}/auth-api/v0/dsh/{}", env.platform, action);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::make_shared<const std::string>(json::dump_compact(body));
  return with_client_headers(std::move(r), env);
}

// Builds a bodiless request that carries the account token in its own header, used for the calls
// made after sign-in.
HttpClientRequest authed(const DshAccountEnv& env, std::string method, std::string url,
                         const std::string& token) {
  HttpClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r = with_client_headers(std::move(r), env);
  r.headers.push_back({"x-dsh-auth-token", token});
  return r;
}

// Sends the request and reduces each result to the envelope's payload or a platform error. The
// error's first field means the token was refused; otherwise the second holds a text. The
// environment is taken by reference and must outlive the await.
awaitable<std::expected<json::Value, DshPlatformError>> read_dsh_platform_reply(
    const DshAccountEnv& env, HttpClientRequest request) {
  auto client = env.client ? env.client() : nullptr;
  if (!client) {
    co_return std::unexpected(DshPlatformError{false, "HTTP client unavailable"});
  }
  auto sent = co_await http::send_request(*client, std::move(request));
  if (!sent) {
    co_return std::unexpected(DshPlatformError{false, sent.error()});
  }
  const std::uint16_t status = sent->status;
  // Tested ahead of the general range check, so that a refused token stays distinguishable from
  // other HTTP failures and its body is not read.
  if (status == 401) {
    co_return std::unexpected(DshPlatformError{true, {}});
  }
  if (status < 200 || status > 299) {
    co_return std::unexpected(DshPlatformError{false, fmt::format("HTTP {}", status)});
  }
  auto body = co_await http::read_body(std::move(sent->body));
  if (!body) {
    co_return std::unexpected(DshPlatformError{false, body.error()});
  }
  co_return read_dsh_platform_envelope(status, *body);
}

awaitable<std::expected<json::Value, DshPlatformError>> call_dsh_platform(const DshAccountEnv& env,
                                                                          std::string action,
                                                                          json::Value body) {
  co_return co_await read_dsh_platform_reply(env, platform_post(env, action, body));
}

// Rebuilds scheme, host and port, leaving out a port that is the scheme's default: https with port
// 443 gives the same origin as https with none, while port 8443 is kept. User info is not part of
// the result, so callers must check for it separately.
std::string origin_of(const boost::urls::url_view& u) {
  std::string origin = std::string(u.scheme()) + "://" + std::string(u.encoded_host());
  const bool default_port = !u.has_port() || (u.scheme() == "https" && u.port() == "443") ||
                            (u.scheme() == "http" && u.port() == "80");
  if (!default_port) {
    origin += ":" + std::string(u.port());
  }
  return origin;
}

// ---- the waiting task -------------------------------------------------------------------------

}  // namespace

// The sign-in's waiting task: the listener it serves, its outcome once finished, and the abort
// that ends it without one (the listener and any open connection closed, no answer sent).
struct DshLoginTask {
  // Members are initialised in declaration order, so the strand must stay declared ahead of the
  // acceptor and timer built on it.
  explicit DshLoginTask(asio::any_io_executor ex)
      : strand(asio::make_strand(ex)), acceptor(strand), lifetime(strand) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;                   // used on the strand only
  asio::steady_timer lifetime;              // used on the strand only
  std::shared_ptr<tcp::socket> connection;  // the one being read, on the strand only

  std::mutex mu;  // guards the three below
  bool finished = false;
  bool aborted = false;
  std::optional<std::string> failure;  // the outcome once finished: none = signed in

  static void abort(const std::shared_ptr<DshLoginTask>& task) {
    {
      // The flag is set before the close is posted, so when the waiting coroutine wakes because of
      // that close it already sees the abort and records no outcome.
      std::lock_guard lock(task->mu);
      task->aborted = true;
    }
    // The acceptor, timer and connection may be touched on the strand only, while an abort can
    // come from another thread. The captured pointer keeps the task alive until the handler has
    // run.
    asio::post(task->strand, [self = task] {
      boost::system::error_code ec;
      self->acceptor.close(ec);
      self->lifetime.cancel();
      if (self->connection) {
        self->connection->close(ec);
      }
    });
  }
};

namespace {

// Sends one complete response and then closes the sending side. The extra text must be empty or
// whole header lines ending in CRLF, because the blank line that ends the head follows it
// directly. A failed write is ignored: the login's outcome does not depend on the browser getting
// its page.
awaitable<void> write_dsh_callback_response(tcp::socket& socket, std::string_view status,
                                            std::string_view extra, std::string_view body) {
  std::string out = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n",
      status, body.size());
  out += extra;
  out += "\r\n";
  out += body;
  auto [ec, n] =
      co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  (void)n;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  (void)ec;
}

// The head, read in pieces of at most 1024 bytes, each within 10 seconds; none when a read
// failed or timed out.
awaitable<std::optional<std::string>> read_head(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  std::string buffer;
  char chunk[1024];
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (buffer.find("\r\n\r\n") == std::string::npos && buffer.size() <= kMaxHeadBytes) {
    timer.expires_after(kCallbackReadTimeout);
    // Whichever finishes first cancels the other, and index 1 means the timer won. The tuple form
    // turns errors into values, so a failed read comes back here and is not thrown.
    auto result = co_await (
        socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() == 1) {
      co_return std::nullopt;
    }
    auto [ec, n] = std::get<0>(result);
    // An orderly close ends the loop with what has arrived so far. A partial head is still
    // returned, and the request line check decides whether it is usable.
    if (ec == asio::error::eof || (!ec && n == 0)) {
      break;
    }
    if (ec) {
      co_return std::nullopt;
    }
    buffer.append(chunk, n);
  }
  co_return buffer;
}

json::Value exchange_body(const std::string& code, const std::string& verifier,
                          const std::string& redirect, const std::string& device_id,
                          const DshDeviceInfo& device) {
  json::Value body = json::Value::object();
  body["code"] = code;
  body["code_verifier"] = verifier;
  body["redirect_uri"] = redirect;
  body["device_id"] = device_id;
  body["device_model"] = device.device_model;
  body["os_version"] = device.os_version;
  return body;
}

// Returns the page to send the browser to after sign-in, or none when the payload has no such URL
// or it fails the platform check. Only a URL on the platform's own origin with the expected path
// is followed.
std::optional<std::string> follow_up_url(const std::string& platform, const json::Value& payload) {
  const std::string* url =
      payload.is_object() ? json::find_string(payload, "authorized_url") : nullptr;
  if (url == nullptr) {
    return std::nullopt;
  }
  auto checked = check_dsh_platform_url(platform, *url, "/dsh/authorized");
  if (!checked) {
    return std::nullopt;
  }
  // The same text has just been parsed by the check, so value() cannot fail here. Appending
  // through params keeps an existing query and adds the right separator.
  boost::urls::url u = boost::urls::parse_uri(*checked).value();
  u.params().append({"login_source", "web"});
  return std::string(u.buffer());
}

// A null pointer stands for a reply without the field. An empty token fails too, as does one with
// a space or line break, since the token is later sent as a header value.
bool token_ok(const std::string* token) {
  return token != nullptr && !token->empty() &&
         std::all_of(token->begin(), token->end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 33 && c <= 126; });
}

// The exchange after an accepted callback; none = signed in, else the failure text, and the
// follow-up page when there is one.
struct Exchanged {
  std::optional<std::string> failure;
  std::optional<std::string> follow_up;
};

// Runs in a fixed order: get the device id, exchange the code, check the token, store it. The
// first step to fail ends the exchange with its text, so the login counts as successful only once
// the token is stored. The environment reference stays valid because the awaiting coroutine holds
// its own copy.
awaitable<Exchanged> exchange_code(const DshAccountEnv& env, std::string code, std::string verifier,
                                   std::string redirect) {
  const auto home = env.dsh_home();
  auto device_id = tools::dsh::get_or_create_dsh_device_id(home);
  if (!device_id) {
    co_return Exchanged{device_id.error().display(), std::nullopt};
  }
  auto reply = co_await call_dsh_platform(
      env, "auth_exchange", exchange_body(code, verifier, redirect, *device_id, dsh_device_info()));
  if (!reply) {
    co_return Exchanged{dsh_platform_error_text(reply.error()), std::nullopt};
  }
  const std::string* token = reply->is_object() ? json::find_string(*reply, "token") : nullptr;
  if (!token_ok(token)) {
    co_return Exchanged{localized("dsh.account.error_missing_token").display(), std::nullopt};
  }
  // A missing or rejected follow-up page does not fail the login; the browser then gets the
  // built-in page.
  auto follow = follow_up_url(env.platform, *reply);
  if (auto stored = tools::dsh::store_dsh_account_login(home, *token, env.platform); !stored) {
    co_return Exchanged{stored.error().display(), std::nullopt};
  }
  co_return Exchanged{std::nullopt, std::move(follow)};
}

bool cancelled_now(asio::cancellation_state state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Serves the listener until one callback reached the exchange; none = signed in.
awaitable<std::optional<std::string>> serve_dsh_login_callback(std::shared_ptr<DshLoginTask> task,
                                                               DshAccountEnv env, std::string state,
                                                               std::string verifier,
                                                               std::string redirect) {
  // Connections are served one after another. Silent clients, other paths and callbacks with the
  // wrong state leave the loop running, so a stray request cannot end the login. A matching
  // callback ends it, whether or not the exchange succeeds.
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(task->strand);
    auto [ec] = co_await task->acceptor.async_accept(*socket, asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor during an abort also ends the wait here; the returned text is then
    // dropped, because an aborted task records nothing.
    if (ec) {
      co_return ec.message();
    }
    // Published so that an abort can close a connection whose head is still being read.
    task->connection = socket;
    auto head = co_await read_head(*socket);
    // A read that stopped because the whole wait was cancelled looks like a broken client. Without
    // this check the loop would go on to accept again.
    if (cancelled_now(co_await asio::this_coro::cancellation_state)) {
      co_return std::string("cancelled");
    }
    if (!head) {
      continue;  // a silent or broken client: dropped without an answer
    }
    // The head may hold arbitrary bytes, so it is made valid UTF-8 before it is parsed as text.
    const std::string text = core::utf8_lossy(*head);
    auto query = dsh_callback_query(text);
    if (!query) {
      co_await write_dsh_callback_response(*socket, "404 Not Found", "", "");
      continue;
    }
    auto code = dsh_callback_code(*query, state);
    if (!code) {
      co_await write_dsh_callback_response(*socket, "400 Bad Request", "", "");
      continue;
    }
    // The browser is answered only after the exchange, so the page it shows matches the real
    // outcome.
    Exchanged done = co_await exchange_code(env, *code, verifier, redirect);
    if (done.failure) {
      co_await write_dsh_callback_response(*socket, "200 OK", "", kNotCompletedPage);
    } else if (done.follow_up) {
      co_await write_dsh_callback_response(*socket, "302 Found",
                                           "Location: " + *done.follow_up + "\r\n", "");
    } else {
      co_await write_dsh_callback_response(*socket, "200 OK", "", kSignedInPage);
    }
    co_return done.failure;
  }
}

// Races the callback server against the login's lifetime and records the outcome for the poll. It
// is spawned detached, so its parameters are taken by value and live in the coroutine frame after
// the starting call has returned.
awaitable<void> wait_dsh_login_callback(std::shared_ptr<DshLoginTask> task, DshAccountEnv env,
                                        std::string state, std::string verifier,
                                        std::string redirect, std::chrono::milliseconds life) {
  using namespace asio::experimental::awaitable_operators;
  task->lifetime.expires_after(life);
  auto result = co_await (serve_dsh_login_callback(task, env, state, verifier, redirect) ||
                          task->lifetime.async_wait(asio::as_tuple(asio::use_awaitable)));
  boost::system::error_code ignored;
  // The listener is closed on this path too, so the port is released as soon as the login
  // succeeds, fails or expires.
  task->acceptor.close(ignored);
  task->connection.reset();
  std::lock_guard lock(task->mu);
  // An abort cancels the timer and closes the acceptor, which looks like an expiry or an accept
  // error. Leaving here keeps that from being recorded as a result.
  if (task->aborted) {
    co_return;
  }
  task->finished = true;
  // Index 1 means the lifetime timer finished first; otherwise the server's own result is copied,
  // where none means signed in.
  if (result.index() == 1) {
    task->failure = localized("dsh.account.error_expired").display();
  } else {
    task->failure = std::get<0>(result);
  }
}

// Ends the local wait first and then tells the platform in the background. The coroutine owns
// copies of the environment and body because nobody awaits it, and its reply is discarded, so an
// unreachable platform does not hold up the caller.
void cancel_pending_dsh_login(const DshAccountEnv& env, PendingDshLogin pending) {
  DshLoginTask::abort(pending.task);
  json::Value body = json::Value::object();
  body["authorize_id"] = pending.authorize_id;
  body["code_verifier"] = pending.code_verifier;
  asio::co_spawn(
      pending.task->strand,
      [env, body]() -> awaitable<void> {
        (void)co_await call_dsh_platform(env, "auth_cancel", body);
      },
      asio::detached);
}

// Only the challenge is sent at this stage; the verifier follows with the exchange or the cancel
// request.
json::Value init_body(const DshPkce& pkce, const std::string& redirect, const std::string& locale) {
  json::Value body = json::Value::object();
  body["code_challenge"] = pkce.code_challenge;
  body["code_challenge_method"] = "S256";
  body["state"] = pkce.state;
  body["redirect_uri"] = redirect;
  body["locale"] = locale;
  body["login_source"] = "web";
  return body;
}

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace dsh_account_detail {

// What the platform's init reply yields: the checked page for the browser, the id needed to
// cancel, and a lifetime that stays above 0 and at most 600 seconds.
struct Authorization {
  std::string auth_url;
  std::string authorize_id;
  double lifetime_seconds = kMaxLifetimeSeconds;
};

}  // namespace dsh_account_detail

namespace {

using dsh_account_detail::Authorization;

// Accepts the init payload only with an authorize URL on the platform's own origin and path and a
// non-empty id. A payload that is null or not an object fails at the URL step, so the lookups
// after it can rely on an object.
Result<Authorization> read_authorization(const std::string& platform, const json::Value& biz) {
  const std::string* url = biz.is_object() ? json::find_string(biz, "authorize_url") : nullptr;
  auto checked = url ? check_dsh_platform_url(platform, *url, "/dsh/authorize") : std::nullopt;
  if (!checked) {
    return fail(localized("dsh.account.error_authorize_page"));
  }
  const std::string* id = json::find_string(biz, "authorize_id");
  if (id == nullptr || id->empty()) {
    return fail(localized("dsh.account.error_authorize_id"));
  }
  Authorization out{*checked, *id, kMaxLifetimeSeconds};
  if (const json::Value* e = json::find_member(biz, "expires_in"); e && e->is_number()) {
    const double v = e->get<double>();
    // 120 is kept, 900 is cut to 600, and zero, a negative number or a missing value leaves the
    // default of 600.
    if (v > 0) {
      out.lifetime_seconds = std::min(v, kMaxLifetimeSeconds);
    }
  }
  return out;
}

json::Value start_answer(const std::string& flow_id, const Authorization& a) {
  json::Value out = json::Value::object();
  out["flowId"] = flow_id;
  out["authUrl"] = a.auth_url;
  // The conversion drops any fraction, so 90.5 is reported as 90 while the timer itself runs for
  // 90500 ms.
  out["expiresIn"] = static_cast<std::uint64_t>(a.lifetime_seconds);
  return out;
}

}  // namespace

// ---- pieces -----------------------------------------------------------------------------------

DshPkce new_dsh_pkce() {
  DshPkce p;
  p.state = random_dsh_token();
  p.code_verifier = random_dsh_token();
  const auto digest = core::crypto::sha256(p.code_verifier);
  // PKCE's S256 method hashes the verifier's encoded text, not the bytes behind it, and encodes
  // the raw digest, not its hex form.
  p.code_challenge = models::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return p;
}

// Returns the raw query of a callback request, or none for another method or path or a target
// without a question mark. "GET /oauth/callback?code=a&state=b HTTP/1.1" gives "code=a&state=b".
// Only the first line is looked at, and decoding is left to the next step.
std::optional<std::string> dsh_callback_query(std::string_view head) {
  const std::string_view line = head.substr(0, head.find('\n'));
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || line.substr(0, sp1) != "GET") {
    return std::nullopt;
  }
  std::string_view rest = line.substr(sp1 + 1);
  const std::string_view target = rest.substr(0, rest.find(' '));
  const auto q = target.find('?');
  if (q == std::string_view::npos || target.substr(0, q) != "/oauth/callback") {
    return std::nullopt;
  }
  return std::string(target.substr(q + 1));
}

// Returns the code only when the query has exactly one state equal to the expected one and exactly
// one non-empty code. Repeated parameters are collected, not overwritten, so that a duplicate is
// noticed and refused. Unknown parameters are ignored.
std::optional<std::string> dsh_callback_code(std::string_view query, std::string_view expected) {
  std::vector<std::string> states;
  std::vector<std::string> codes;
  const auto decode = [](std::string_view s) {
    std::string plus(s);
    // Plus signs become spaces before percent-decoding, so an encoded plus survives: "a%2Bb+c"
    // gives "a+b c". In the other order both would turn into spaces.
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return tallowby::proxy::raw_client::percent_decode_lossy(plus);
  };
  std::size_t pos = 0;
  // The bound includes the size itself: after a trailing ampersand the position equals the size,
  // substr gives an empty pair, and that pair is skipped.
  while (pos <= query.size()) {
    const auto amp = query.find('&', pos);
    const std::string_view pair =
        query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!pair.empty()) {
      // Without an equals sign the position is npos, so the whole pair becomes the key and its
      // value is empty.
      const auto eq = pair.find('=');
      const std::string key = decode(pair.substr(0, eq));
      const std::string value =
          eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
      if (key == "state") {
        states.push_back(value);
      } else if (key == "code") {
        codes.push_back(value);
      }
    }
    if (amp == std::string_view::npos) {
      break;
    }
    pos = amp + 1;
  }
  // The lengths are compared first because CRYPTO_memcmp reads the given number of bytes from both
  // sides. It takes the same time wherever the first difference lies, unlike a plain string
  // comparison.
  if (states.size() != 1 || codes.size() != 1 || codes[0].empty() ||
      states[0].size() != expected.size() ||
      CRYPTO_memcmp(states[0].data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  return codes[0];
}

// Accepts a URL only when its origin equals the platform text exactly and its path matches in
// full; a query is allowed. The platform must therefore be written without a trailing slash or
// default port. User info is refused on its own because the origin comparison does not see it.
std::optional<std::string> check_dsh_platform_url(std::string_view platform, std::string_view url,
                                                  std::string_view path) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return std::nullopt;
  }
  const boost::urls::url_view& u = *parsed;
  if (origin_of(u) != platform || u.path() != path || u.has_userinfo() || u.has_fragment()) {
    return std::nullopt;
  }
  return std::string(u.buffer());
}

// Any language starting with "zh" maps to zh_CN, so "zh-TW" does too; the rest, including an empty
// one, maps to en_US.
std::string dsh_client_locale(std::string_view language) {
  return language.size() >= 2 && language.starts_with("zh") ? "zh_CN" : "en_US";
}

DshDeviceInfo dsh_device_info() {
#if defined(__aarch64__)
  DshDeviceInfo info{"linux-arm64", "linux"};
#else
  DshDeviceInfo info{"linux-x64", "linux"};
#endif
  struct utsname name {};
  // If uname fails or gives no release, the plain "linux" set above stays; a release of "6.1.0"
  // gives "linux 6.1.0".
  if (::uname(&name) == 0 && name.release[0] != '\0') {
    info.os_version = std::string("linux ") + name.release;
  }
  return info;
}

// A refused token has its own text and its message field is ignored, which is why that field may
// be left empty when the flag is set.
std::string dsh_platform_error_text(const DshPlatformError& error) {
  if (error.unauthorized) {
    return localized("dsh.account.error_unauthorized").display();
  }
  return AppError::localized("dsh.account.error_platform",
                             fmt::format("DeepSeek 登录失败：{}", error.message),
                             fmt::format("DeepSeek sign-in failed: {}", error.message))
      .display();
}

// Unwraps a reply such as {"code":0,"data":{"biz_data":{}}} down to the inner value. Code 0 is
// success; other codes and a body that is not JSON become errors. A success without the inner
// value gives null, so callers must check the type before they look up members.
std::expected<json::Value, DshPlatformError> read_dsh_platform_envelope(std::uint16_t status,
                                                                        std::string_view body) {
  (void)status;
  auto parsed = json::parse(body);
  if (!parsed) {
    return std::unexpected(DshPlatformError{false, parsed.error().display()});
  }
  const json::Value* code = parsed->is_object() ? json::find_member(*parsed, "code") : nullptr;
  std::optional<std::int64_t> value;
  if (code != nullptr && code->is_number_integer()) {
    // Unsigned values are compared with the int64 maximum before the cast. A larger one leaves the
    // value unset and is reported like a missing code, where a bare cast could turn it into some
    // other number.
    if (!code->is_number_unsigned()) {
      value = code->get<std::int64_t>();
    } else if (code->get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      value = static_cast<std::int64_t>(code->get<std::uint64_t>());
    }
  }
  if (!value) {
    return std::unexpected(DshPlatformError{false, "unexpected response code none"});
  }
  // This code is reported the same way as HTTP 401, so callers need only one test for a refused
  // token.
  if (*value == 40003) {
    return std::unexpected(DshPlatformError{true, {}});
  }
  if (*value != 0) {
    return std::unexpected(
        DshPlatformError{false, fmt::format("unexpected response code {}", *value)});
  }
  const json::Value* data = json::find_member(*parsed, "data");
  const json::Value* biz =
      data && data->is_object() ? json::find_member(*data, "biz_data") : nullptr;
  return biz ? *biz : json::Value(nullptr);
}

// ---- commands ---------------------------------------------------------------------------------

awaitable<Result<json::Value>> dsh_account_login_start(const DshAccountEnv& env,
                                                       DshLoginState& state) {
  // The listener has to exist before the platform is called, because the redirect URL sent to it
  // contains the port. If a later step fails, the last reference to the task goes away and the
  // socket closes with it.
  auto task = std::make_shared<DshLoginTask>(co_await asio::this_coro::executor);
  {
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    task->acceptor.open(at.protocol(), ec);
    if (!ec) {
      task->acceptor.bind(at, ec);
    }
    if (!ec) {
      task->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      co_return fail(AppError::message(ec.message()));
    }
  }
  boost::system::error_code ec;
  const auto port = task->acceptor.local_endpoint(ec).port();
  if (ec) {
    co_return fail(AppError::message(ec.message()));
  }
  const std::string redirect = fmt::format("http://127.0.0.1:{}{}", port, "/oauth/callback");
  const DshPkce pkce = new_dsh_pkce();
  const json::Value body =
      init_body(pkce, redirect, dsh_client_locale(env.language ? env.language() : ""));
  auto biz = co_await call_dsh_platform(env, "auth_init", body);
  if (!biz) {
    co_return fail(AppError::message(dsh_platform_error_text(biz.error())));
  }
  auto auth = read_authorization(env.platform, *biz);
  if (!auth) {
    co_return fail(std::move(auth.error()));
  }
  // Converted to milliseconds before truncation, so fractions of a second count: 90.5 becomes
  // 90500.
  const auto life =
      std::chrono::milliseconds(static_cast<std::int64_t>(auth->lifetime_seconds * 1000));
  // Started only now that the platform has accepted the login. A browser that connects before the
  // first accept waits in the listen backlog.
  asio::co_spawn(task->strand,
                 wait_dsh_login_callback(task, env, pkce.state, pkce.code_verifier, redirect, life),
                 asio::detached);
  std::optional<PendingDshLogin> earlier;
  {
    std::lock_guard lock(state.mu);
    // The new login replaces the old one in a single step under the lock. An earlier login stays
    // pending up to this point, so a start that fails leaves it untouched. The state value doubles
    // as the flow id.
    earlier = std::exchange(
        state.pending, PendingDshLogin{pkce.state, auth->authorize_id, pkce.code_verifier, task});
  }
  // Done after the lock is released, so the state's mutex is not held while the old login is
  // aborted and its cancel request spawned.
  if (earlier) {
    cancel_pending_dsh_login(env, std::move(*earlier));
  }
  co_return start_answer(pkce.state, *auth);
}

// Returns false while the login is still waiting, true once signed in, and an error if it failed.
// An outcome is handed out once: reading it clears the pending login, so a second poll with the
// same id reports that the flow has ended.
Result<bool> dsh_account_login_poll(DshLoginState& state, const std::string& flow_id) {
  std::lock_guard lock(state.mu);
  if (!state.pending || state.pending->flow_id != flow_id) {
    return fail(localized("dsh.account.error_flow_ended"));
  }
  std::optional<std::string> failure;
  {
    // The task's mutex is taken inside the state's mutex; the waiting task takes only its own, so
    // the two cannot deadlock. This inner scope must close before the reset below, which may
    // destroy the task together with its mutex.
    std::lock_guard task_lock(state.pending->task->mu);
    if (!state.pending->task->finished) {
      return false;
    }
    failure = state.pending->task->failure;
  }
  state.pending.reset();
  if (failure) {
    return fail(AppError::message(*failure));
  }
  return true;
}

// An unknown or outdated flow id does nothing, so a late cancel cannot end a newer login. The
// pending login is moved out under the lock and cancelled after it.
void dsh_account_login_cancel(const DshAccountEnv& env, DshLoginState& state,
                              const std::string& flow_id) {
  std::optional<PendingDshLogin> taken;
  {
    std::lock_guard lock(state.mu);
    if (state.pending && state.pending->flow_id == flow_id) {
      taken = std::exchange(state.pending, std::nullopt);
    }
  }
  if (taken) {
    cancel_pending_dsh_login(env, std::move(*taken));
  }
}

namespace {

// Trailing slashes are removed before the exact comparison, so a stored issuer that differs from
// the platform only by them still matches. Any other difference is an error.
Result<std::string> checked_issuer(const DshAccountEnv& env, std::string issuer) {
  while (issuer.ends_with('/')) {
    issuer.pop_back();
  }
  if (issuer != env.platform) {
    return fail(localized("dsh.account.error_issuer"));
  }
  return issuer;
}

}  // namespace

// Without a stored login it returns a default status, and without the remote flag it answers from
// the stored login alone. With the flag it also fetches the profile and wallets; failures of those
// calls are put into the status and do not fail the command.
awaitable<Result<json::Value>> dsh_account_status(const DshAccountEnv& env, bool remote) {
  auto login = tools::dsh::read_dsh_account_login(env.dsh_home());
  if (!login) {
    co_return fail(std::move(login.error()));
  }
  models::DshAccountStatus status;
  if (!*login) {
    co_return models::to_json(status);
  }
  // Checked before any request is built, so a token from another issuer is not sent to this
  // platform.
  if (auto ok = checked_issuer(env, (*login)->issuer); !ok) {
    co_return fail(std::move(ok.error()));
  }
  status.signed_in = true;
  status.issuer = (*login)->issuer;
  status.usage_url = env.platform + "/usage";
  status.top_up_url = env.platform + "/top_up";
  status.grant_fingerprint = models::grant_fingerprint((*login)->token);
  status.queried = remote;
  if (!remote) {
    co_return models::to_json(status);
  }
  if (!env.client || !env.client()) {
    co_return fail(AppError::message("HTTP client unavailable"));
  }
  using namespace asio::experimental::awaitable_operators;
  const std::string token = (*login)->token;
  // Both requests run at the same time. Their failures are returned as values and not thrown, so
  // one failing does not cancel the other, and whatever arrived is still used below.
  auto [current, summary] = co_await (
      read_dsh_platform_reply(
          env, authed(env, "GET", env.platform + "/auth-api/v0/users/current", token)) &&
      read_dsh_platform_reply(
          env, authed(env, "GET", env.platform + "/api/v0/users/get_user_summary", token)));
  std::vector<std::string> problems;
  for (const auto* outcome : {&current, &summary}) {
    if (!*outcome) {
      // A refused token marks the login as expired; other failures are collected in request order.
      if (outcome->error().unauthorized) {
        status.expired = true;
      } else {
        problems.push_back(outcome->error().message);
      }
    }
  }
  if (current) {
    status.profile = models::deepseek_profile_from_json(*current);
  }
  if (summary) {
    status.wallets = models::wallets_from_json(*summary, "normal_wallets", false);
    status.bonus_wallets = models::wallets_from_json(*summary, "bonus_wallets", true);
  }
  // Expiry takes precedence over other problems. Without it, HTTP 500 from the first call and HTTP
  // 502 from the second give "HTTP 500; HTTP 502".
  if (!status.expired && !problems.empty()) {
    status.error = fmt::format("{}", fmt::join(problems, "; "));
  }
  co_return models::to_json(status);
}

awaitable<Result<json::Value>> dsh_account_sign_out(const DshAccountEnv& env) {
  // The local login goes first: a platform that cannot be reached never keeps the user signed in.
  auto taken = tools::dsh::take_dsh_account_login(env.dsh_home());
  if (!taken) {
    co_return fail(std::move(taken.error()));
  }
  // No login, or one from another issuer, leaves nothing to end on this platform, so the sign-out
  // finishes without a request.
  if (!*taken || !checked_issuer(env, (*taken)->issuer)) {
    co_return json::Value(nullptr);
  }
  if (!env.client || !env.client()) {
    co_return fail(AppError::message("HTTP client unavailable"));
  }
  auto reply = co_await read_dsh_platform_reply(
      env, authed(env, "POST", env.platform + "/auth-api/v0/users/logout", (*taken)->token));
  // A refused token means the platform no longer accepts it, so that is not worth a warning. Other
  // failures are logged, and the command still succeeds.
  if (!reply && !reply.error().unauthorized) {
    TLOG_WARN(kLogTarget, "DeepSeek account remote sign-out failed: {}", reply.error().message);
  }
  co_return json::Value(nullptr);
}

}  // namespace tallowby::services::accounts::dsh
