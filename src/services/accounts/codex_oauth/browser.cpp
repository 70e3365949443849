#include "services/accounts/codex_oauth/browser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <map>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "models/base64_text.hpp"
#include "proxy/raw_client/request.hpp"
#include "proxy/remote_access.hpp"
#include "services/usage_http/usage_http.hpp"

namespace tallowby::services::accounts::codex_oauth {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Kind = CodexOAuthError::Kind;
using OutcomeKind = BrowserCallbackOutcome::Kind;

namespace {

constexpr std::string_view kBrowserLog = "tallowby_lib";
constexpr std::chrono::seconds kStopWait{2};
constexpr std::chrono::seconds kConnectionTimeout{10};
constexpr std::string_view kScope =
    "openid profile email offline_access api.connectors.read api.connectors.invoke";

std::string hex_uuid() {
  std::string u = core::random_uuid_v4();
  std::erase(u, '-');
  return u;
}

std::string form_decode(std::string_view text) {
  std::string plus(text);
  std::ranges::replace(plus, '+', ' ');
  return proxy::raw_client::percent_decode_lossy(plus);
}

}  // namespace

BrowserLoginSecrets new_browser_login_secrets() {
  return {.login_id = std::string(kBrowserLoginPrefix) + core::random_uuid_v4(),
          .code_verifier = hex_uuid() + hex_uuid(),
          .state = hex_uuid() + hex_uuid()};
}

std::string pkce_s256_challenge(std::string_view code_verifier) {
  const auto digest = core::crypto::sha256(code_verifier);
  std::string s = models::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  while (!s.empty() && s.back() == '=') {
    s.pop_back();
  }
  return s;
}

std::string build_codex_authorize_url(std::string_view auth_origin, std::string_view code_verifier,
                                      std::string_view state) {
  const usage_http::QueryPairs pairs{
      {"response_type", "code"},
      {"client_id", std::string(kClientId)},
      {"redirect_uri", std::string(kBrowserRedirectUri)},
      {"scope", std::string(kScope)},
      {"code_challenge", pkce_s256_challenge(code_verifier)},
      {"code_challenge_method", "S256"},
      {"state", std::string(state)},
      {"id_token_add_organizations", "true"},
      {"codex_cli_simplified_flow", "true"},
      {"originator", "codex_cli_rs"},
  };
  std::string origin(auth_origin);
  while (!origin.empty() && origin.back() == '/') {
    origin.pop_back();
  }
  return origin + "/oauth/authorize?" + usage_http::form_encode(pairs);
}

BrowserCallbackOutcome parse_codex_browser_callback(std::string_view raw_query,
                                                    std::string_view expected_state) {
  std::map<std::string, std::string> pairs;
  std::size_t pos = 0;
  while (pos <= raw_query.size()) {
    std::size_t amp = raw_query.find('&', pos);
    if (amp == std::string_view::npos) {
      amp = raw_query.size();
    }
    const std::string_view piece = raw_query.substr(pos, amp - pos);
    pos = amp + 1;
    if (piece.empty()) {
      continue;
    }
    const std::size_t eq = piece.find('=');
    std::string key = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    if (!pairs.emplace(std::move(key), std::move(value)).second) {
      return {};
    }
  }
  if (pairs.empty()) {
    return {};
  }
  const auto state = pairs.find("state");
  if (state == pairs.end() || !proxy::same_text_constant_time(state->second, expected_state)) {
    return {};
  }
  const auto code = pairs.find("code");
  if (pairs.contains("error")) {
    if (code != pairs.end()) {
      return {};
    }
    return {.kind = OutcomeKind::Denied, .text = std::string(kBrowserDeniedText)};
  }
  if (code == pairs.end() || code->second.empty()) {
    return {};
  }
  return {.kind = OutcomeKind::Code, .text = code->second};
}

awaitable<BrowserCallbackReply> codex_callback_page(BrowserCallbackState state,
                                                    std::optional<std::string> raw_query) {
  BrowserCallbackOutcome outcome =
      parse_codex_browser_callback(raw_query.value_or(""), state.expected_state);
  if (outcome.kind == OutcomeKind::Invalid) {
    co_return BrowserCallbackReply{400, "Invalid login callback. Return to Tallowby and try again."};
  }
  auto guard = co_await state.slot->mutex.lock();
  if (state.slot->outcome) {
    co_return BrowserCallbackReply{409, "This login callback has already been received."};
  }
  const bool code = outcome.kind == OutcomeKind::Code;
  state.slot->outcome = std::move(outcome);
  co_return BrowserCallbackReply{
      200, code ? "Authorization received. Return to Tallowby to finish signing in."
                : "Authorization was denied. Return to Tallowby to try again."};
}

// ---- the listener --------------------------------------------------------------------------------

struct BrowserListener::Impl {
  explicit Impl(asio::any_io_executor ex) : acceptor(std::move(ex)) {}
  tcp::acceptor acceptor;
};

BrowserListener::BrowserListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
BrowserListener::BrowserListener(BrowserListener&&) noexcept = default;
BrowserListener& BrowserListener::operator=(BrowserListener&&) noexcept = default;
BrowserListener::~BrowserListener() = default;

std::uint16_t BrowserListener::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

OAuthResult<BrowserListener> bind_browser_callback_listener(asio::any_io_executor executor,
                                                           std::uint16_t port) {
  auto impl = std::make_shared<BrowserListener::Impl>(std::move(executor));
  boost::system::error_code ec;
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  impl->acceptor.open(ep.protocol(), ec);
  // The connections of an earlier sign-in linger in TIME_WAIT on this port for a minute; without
  // the reuse flag a new sign-in could not bind until they are gone. A listener that is still
  // open keeps the port to itself either way.
  if (!ec) {
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    impl->acceptor.bind(ep, ec);
  }
  if (!ec) {
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return oauth_fail(Kind::Io,
                      fmt::format("Cannot open the browser login callback on localhost:{}. Finish "
                                  "any other Codex login and retry, or choose device-code login.",
                                  port));
  }
  return BrowserListener(std::move(impl));
}

// ---- the server -------------------------------------------------------------------------------

struct BrowserCallbackServer::Impl {
  using Strand = asio::strand<asio::any_io_executor>;
  Impl(Strand s, tcp::acceptor a) : strand(s), acceptor(std::move(a)), ttl_timer(s), done_timer(s) {}

  Strand strand;
  tcp::acceptor acceptor;
  asio::steady_timer ttl_timer;   // its expiry is the lifetime; cancelled by a stop
  asio::steady_timer done_timer;  // cancelled when the task has ended
  std::string login_id;
  std::string code_verifier;
  BrowserCallbackState state;
  OnAbandoned on_abandoned;
  // Strand-only.
  bool stop_requested = false;
  bool timed_out = false;
  std::atomic<bool> done{false};
  std::atomic<bool> stop_sent{false};
  std::atomic<bool> task_taken{false};

  void send_stop(const std::shared_ptr<Impl>& self) {
    if (stop_sent.exchange(true)) {
      return;
    }
    asio::post(strand, [self] {
      self->stop_requested = true;
      self->ttl_timer.cancel();
    });
  }
};

namespace {

using ImplPtr = std::shared_ptr<BrowserCallbackServer::Impl>;

awaitable<void> serve_connection(tcp::socket socket, BrowserCallbackState state) {
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(kConnectionTimeout);
  beast::flat_buffer buffer(8192);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8192);
  boost::system::error_code ec;
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_return;
  }
  const auto& req = parser.get();
  const std::string_view target(req.target().data(), req.target().size());
  const std::size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  BrowserCallbackReply reply;
  if (path != kBrowserCallbackPath) {
    reply = {404, "Not Found"};
  } else if (req.method() != http::verb::get) {
    reply = {405, "Method Not Allowed"};
  } else {
    std::optional<std::string> query;
    if (q != std::string_view::npos) {
      query = std::string(target.substr(q + 1));
    }
    reply = co_await codex_callback_page(std::move(state), std::move(query));
  }
  http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set("Referrer-Policy", "no-referrer");
  res.keep_alive(false);
  res.body() = std::move(reply.body);
  res.prepare_payload();
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

awaitable<void> accept_loop(ImplPtr impl) {
  for (;;) {
    tcp::socket socket = co_await impl->acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(impl->strand, serve_connection(std::move(socket), impl->state), asio::detached);
  }
}

awaitable<void> shutdown_signal(ImplPtr impl) {
  if (impl->stop_requested) {
    co_return;
  }
  boost::system::error_code ec;
  co_await impl->ttl_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && !impl->stop_requested) {
    impl->timed_out = true;
  }
}

awaitable<void> run_browser_callback_server(ImplPtr impl) {
  using namespace asio::experimental::awaitable_operators;
  bool failed = false;
  try {
    co_await (accept_loop(impl) || shutdown_signal(impl));
  } catch (const std::exception&) {
    failed = true;
  }
  boost::system::error_code ec;
  impl->acceptor.close(ec);
  if ((impl->timed_out || failed) && impl->on_abandoned) {
    if (impl->timed_out) {
      TLOG_INFO(kBrowserLog, "[CodexOAuth] browser sign-in timed out");
    } else {
      TLOG_WARN(kBrowserLog, "[CodexOAuth] browser sign-in callback server failed");
    }
    impl->on_abandoned(impl->login_id);
  }
}

// On the strand: waits until the task has ended or `limit` passed; true when it ended.
awaitable<bool> wait_done(ImplPtr impl, std::chrono::steady_clock::duration limit) {
  if (!impl->done.load()) {
    impl->done_timer.expires_after(limit);
    boost::system::error_code ec;
    co_await impl->done_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return impl->done.load();
}

}  // namespace

std::shared_ptr<BrowserCallbackServer> BrowserCallbackServer::start(
    asio::any_io_executor executor, BrowserListener listener, std::string login_id,
    std::string code_verifier, BrowserCallbackState state, std::chrono::milliseconds ttl,
    OnAbandoned on_abandoned) {
  auto strand = asio::make_strand(executor);
  auto bound = listener.release();
  auto impl = std::make_shared<Impl>(strand, std::move(bound->acceptor));
  impl->login_id = std::move(login_id);
  impl->code_verifier = std::move(code_verifier);
  impl->state = std::move(state);
  impl->on_abandoned = std::move(on_abandoned);
  impl->ttl_timer.expires_after(ttl);
  impl->done_timer.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(strand, run_browser_callback_server(impl), [impl](std::exception_ptr) {
    impl->done.store(true);
    impl->done_timer.cancel();
  });
  return std::make_shared<BrowserCallbackServer>(impl);
}

BrowserCallbackServer::BrowserCallbackServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
BrowserCallbackServer::~BrowserCallbackServer() { impl_->send_stop(impl_); }

const std::string& BrowserCallbackServer::code_verifier() const { return impl_->code_verifier; }
const std::string& BrowserCallbackServer::login_id() const { return impl_->login_id; }
bool BrowserCallbackServer::ended() const { return impl_->done.load(); }

awaitable<BrowserCallbackServer::Polled> BrowserCallbackServer::poll_outcome() {
  auto held = poll_lock_.try_lock();
  if (!held) {
    co_return Polled{.busy = true};
  }
  auto guard = co_await impl_->state.slot->mutex.lock();
  Polled out;
  out.outcome = std::exchange(impl_->state.slot->outcome, std::nullopt);
  co_return out;
}

awaitable<void> BrowserCallbackServer::stop() {
  impl_->send_stop(impl_);
  auto guard = co_await stop_lock_.lock();
  if (impl_->task_taken.exchange(true)) {
    co_return;
  }
  const bool ended =
      co_await asio::co_spawn(impl_->strand, wait_done(impl_, kStopWait), asio::use_awaitable);
  if (!ended) {
    // Abandon the open connections' task: closing the acceptor ends the accept loop at once.
    auto impl = impl_;
    const std::function<awaitable<bool>()> close_and_wait = [impl]() -> awaitable<bool> {
      boost::system::error_code ec;
      impl->acceptor.close(ec);
      co_return co_await wait_done(impl, std::chrono::hours(24));
    };
    co_await asio::co_spawn(impl_->strand, close_and_wait, asio::use_awaitable);
  }
}

awaitable<void> stop_browser_callback_server(std::shared_ptr<BrowserCallbackServer> server) {
  if (server) {
    co_await server->stop();
  }
}

}  // namespace tallowby::services::accounts::codex_oauth
