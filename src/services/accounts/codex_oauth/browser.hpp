#pragma once
// The browser sign-in of a ChatGPT account: an authorization-code flow with PKCE (S256) whose
// code comes back to a small HTTP server on 127.0.0.1. The server answers GET "/auth/callback"
// with the matching state only, records the first code or denial in a result slot the sign-in
// centre's poll takes, and ends when it is stopped or its lifetime passes. The code and the
// verifier are never logged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.hpp"
#include "services/accounts/codex_oauth/oauth.hpp"

namespace tallowby::services::accounts::codex_oauth {

inline constexpr std::uint16_t kBrowserCallbackPort = 1455;
inline constexpr std::string_view kBrowserCallbackPath = "/auth/callback";
inline constexpr std::string_view kBrowserRedirectUri = "http://localhost:1455/auth/callback";
inline constexpr std::string_view kBrowserLoginPrefix = "browser:";
inline constexpr std::chrono::seconds kBrowserLoginTtl{900};
inline constexpr std::string_view kBrowserDeniedText =
    "Browser authorization was denied. Please try again.";

// The login id ("browser:" and a UUID), the code verifier and the state (64 lower-case hex
// digits each, from two UUIDs of the secure source).
struct BrowserLoginSecrets {
  std::string login_id;
  std::string code_verifier;
  std::string state;
};
BrowserLoginSecrets new_browser_login_secrets();
// SHA-256 of the verifier as base64url without padding (43 characters).
std::string pkce_s256_challenge(std::string_view code_verifier);
// The auth server's "/oauth/authorize" with its ten pairs, form-encoded in order.
std::string build_codex_authorize_url(std::string_view auth_origin, std::string_view code_verifier,
                                      std::string_view state);

struct BrowserCallbackOutcome {
  enum class Kind : std::uint8_t { Code, Denied, Invalid };
  Kind kind = Kind::Invalid;
  std::string text;  // Code: the code; Denied: the denial text
  friend bool operator==(const BrowserCallbackOutcome&, const BrowserCallbackOutcome&) = default;
};
// Reads a callback's raw query (empty when absent); no side effects.
BrowserCallbackOutcome parse_codex_browser_callback(std::string_view raw_query,
                                                    std::string_view expected_state);

// The first valid outcome of one sign-in, until the poll takes it.
struct BrowserResultSlot {
  runtime::AsyncMutex mutex;
  std::optional<BrowserCallbackOutcome> outcome;
};
struct BrowserCallbackState {
  std::string expected_state;
  std::shared_ptr<BrowserResultSlot> slot;
};
struct BrowserCallbackReply {
  unsigned status = 400;
  std::string body;
};
// The handler of GET "/auth/callback": 400 invalid, 200 recorded, 409 already received.
awaitable<BrowserCallbackReply> codex_callback_page(BrowserCallbackState state,
                                                    std::optional<std::string> raw_query);

// A listener bound on 127.0.0.1; move-only.
class BrowserListener {
 public:
  struct Impl;
  explicit BrowserListener(std::shared_ptr<Impl> impl);
  BrowserListener(BrowserListener&&) noexcept;
  BrowserListener& operator=(BrowserListener&&) noexcept;
  ~BrowserListener();
  std::uint16_t port() const;
  std::shared_ptr<Impl> release() { return std::move(impl_); }

 private:
  std::shared_ptr<Impl> impl_;
};
// Binds 127.0.0.1:`port` (0: any free port); a failure is Io with the text that names the port.
OAuthResult<BrowserListener> bind_browser_callback_listener(runtime::asio::any_io_executor executor,
                                                           std::uint16_t port);

// One running callback server. Dropping the last reference stops it (without waiting).
class BrowserCallbackServer {
 public:
  struct Impl;
  // Ran when the server ended by its lifetime or a failure (not by a stop): forgets the sign-in.
  using OnAbandoned = std::function<void(std::string login_id)>;
  static std::shared_ptr<BrowserCallbackServer> start(runtime::asio::any_io_executor executor,
                                                      BrowserListener listener,
                                                      std::string login_id,
                                                      std::string code_verifier,
                                                      BrowserCallbackState state,
                                                      std::chrono::milliseconds ttl,
                                                      OnAbandoned on_abandoned);
  explicit BrowserCallbackServer(std::shared_ptr<Impl> impl);
  ~BrowserCallbackServer();

  const std::string& code_verifier() const;
  const std::string& login_id() const;
  // The poll's step: none while another poll holds the poll lock; else the outcome taken out of
  // the slot (none yet: still waiting).
  struct Polled {
    bool busy = false;
    std::optional<BrowserCallbackOutcome> outcome;
  };
  awaitable<Polled> poll_outcome();
  // Stops accepting, waits for the server task (2 s, then aborts it); a second stop does nothing.
  awaitable<void> stop();
  // True once the server task has ended.
  bool ended() const;

 private:
  std::shared_ptr<Impl> impl_;
  runtime::AsyncMutex poll_lock_;
  runtime::AsyncMutex stop_lock_;
};
awaitable<void> stop_browser_callback_server(std::shared_ptr<BrowserCallbackServer> server);

}  // namespace tallowby::services::accounts::codex_oauth
