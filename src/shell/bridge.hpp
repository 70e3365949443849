#pragma once
// The bridge between the back end and the interface's views: a loopback HTTP
// server that serves the embedded pages, takes the interface's command calls
// (POST /ipc/invoke/<command>) and pushes events as a server-sent event stream
// (GET /ipc/events). Access needs the per-launch secret, as a bearer token or
// as the session cookie a one-time bootstrap code is exchanged for. The entry
// starts one bridge; tests and tools find it through "bridge.json".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/assets.hpp"
#include "shell/ipc.hpp"

namespace tallowby::shell {

// Decides whether a page's call of one of the shell's own operations
// ("plugin:<component>|<operation>") may run: the refusal text, or none. `local` says the
// caller is a page the bridge served from the embedded files.
using CallGate = std::function<std::optional<std::string>(std::string_view operation,
                                                          std::string_view window_label,
                                                          bool local)>;
inline constexpr std::string_view kShellOperationPrefix = "plugin:";

class Application;

struct BridgeOptions {
  // The embedded interface; null: placeholder pages.
  std::shared_ptr<const assets::AssetProvider> assets;
  // The content security policy of the pages (script hashes are added per page).
  std::string content_policy;
  // How request paths find their files; `Exact` answers 404 for a path that is not stored.
  assets::Lookup asset_lookup = assets::Lookup::Routed;
  // Checks every call of a shell operation; empty: all are refused.
  CallGate call_gate;
  // Folder of "bridge.json" ({"url","token","pid"}, mode 0600); empty: not written.
  std::filesystem::path app_dir;
  // Port on 127.0.0.1; 0 picks a free one.
  std::uint16_t port = 0;
  // Print the URL to open (with a bootstrap code) on standard output.
  bool print_url = false;
  std::size_t max_body_bytes = std::size_t{64} << 20;
  std::size_t max_header_bytes = std::size_t{64} << 10;
  // Comment lines keep idle event streams open through this interval.
  std::chrono::milliseconds keep_alive_interval{15000};
  // Connections held at once. A new one past the cap closes the oldest connection that has
  // not yet been let in (no authorised request so far); with none such, the new one goes.
  // None: the bridge's share of the descriptor limit in force at start.
  std::optional<std::size_t> max_connections;
  // Time for a whole request header, and so for a kept-alive connection's idle wait.
  std::chrono::milliseconds header_timeout{10000};
  // Time for a request body once its header was let in.
  std::chrono::milliseconds body_timeout{120000};
  // A bootstrap code works this long after it was issued.
  std::chrono::milliseconds code_lifetime{60000};
  // Codes waiting for use; the oldest goes when another is issued.
  std::size_t max_codes = 64;
  // Cookie sessions; the least recently used goes when another is made.
  std::size_t max_sessions = 64;
  // The time source of code lifetimes and session use; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class Bridge {
 public:
  static constexpr const char* kBridgeFile = "bridge.json";
  static constexpr const char* kSessionCookie = "tallowby_session";

  // Listens and starts serving on the application's runtime. `app` must be
  // owned by a std::shared_ptr (calls carry it to the handlers). `handler` is
  // called on the main executor, one call at a time.
  static Result<std::unique_ptr<Bridge>> start(Application& app, InvokeHandler handler,
                                               BridgeOptions options);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  const std::string& origin() const;
  const std::string& token() const;
  // The URL of a window's page carrying a fresh one-time bootstrap code.
  std::string open_url(std::string_view label = "main");
  // Event streams currently connected.
  std::size_t view_count() const;
  // Those of one window's pages.
  std::size_t view_count(std::string_view label) const;

  // Closes the listener and every connection and removes "bridge.json".
  // Idempotent; also done by the destructor.
  void stop();

 private:
  struct Impl;
  explicit Bridge(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tallowby::shell
