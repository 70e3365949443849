#pragma once
// agy's own sign-in run as `agy acp --login`: starting it, reading the Google sign-in link it
// prints, checking what the user pastes back, and the watcher that ends the run (exit, cancel,
// the flow being dropped, or its time limit) and kills what is left of its process group.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/result.hpp"
#include "platform/spawn.hpp"
#include "services/accounts/agy/state.hpp"

namespace tallowby::services::accounts::agy_account {

inline constexpr std::string_view kAcpTarget = "tallowby_lib::services::agy_account::acp_login";

struct AcpLoginOutcome {
  std::string message;  // empty on success
  bool success = false;
  friend bool operator==(const AcpLoginOutcome&, const AcpLoginOutcome&) = default;
};

class AcpLoginHandle {
 public:
  // Takes over a started child (its link already read) and watches it for `limit`.
  static std::shared_ptr<AcpLoginHandle> watch(platform::InteractiveChild child,
                                               std::chrono::milliseconds limit);
  AcpLoginHandle(const AcpLoginHandle&) = delete;
  AcpLoginHandle& operator=(const AcpLoginHandle&) = delete;
  // Dropping the handle cancels the run and waits for its end.
  ~AcpLoginHandle();

  // Asks the run to stop and returns once the watcher has finished (at once when it had).
  void cancel_and_wait();
  // How the run ended; none while it runs.
  std::optional<AcpLoginOutcome> outcome() const;
  // Writes `text` and a line feed to agy's input; "agy.account.login_over" once the run ended.
  Status write_line(std::string_view text);

 private:
  AcpLoginHandle() = default;
  void run(platform::InteractiveChild child, std::chrono::milliseconds limit);

  mutable std::mutex mu_;  // guards stdin_fd_, outcome_, ended_
  std::condition_variable ended_cv_;
  int stdin_fd_ = -1;
  bool ended_ = false;
  std::optional<AcpLoginOutcome> outcome_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::mutex join_mu_;  // one joiner at a time
  std::thread watcher_;
};

// The three checked parts of a sign-in link line; none unless it is the Google sign-in page
// (`google_host`, path "/o/oauth2/auth", no port, user or fragment) with exactly one state,
// redirect_uri (== `callback`) and response_type ("code").
std::optional<AgyPasteData> parse_agy_sign_in_link(std::string_view line,
                                                   std::string_view google_host,
                                                   std::string_view callback);
// What to hand agy for a paste: a bare code, or the whole callback address of this sign-in.
std::optional<std::string> parse_agy_paste(const AgyPasteData& link, std::string_view pasted);

// `agy acp --login` started and its link read (30 s), ready for a flow.
struct AcpLoginStart {
  std::shared_ptr<AcpLoginHandle> handle;
  AgyPasteData link;
};
struct AcpLoginSetup {
  std::filesystem::path agy;
  std::optional<std::string> proxy_url;
  std::filesystem::path home;
  std::string google_host;
  std::string callback;
  std::chrono::milliseconds link_timeout{30000};
  std::chrono::milliseconds lifetime{600000};
};
Result<AcpLoginStart> start_agy_acp_login(const AcpLoginSetup& setup);
// Whether this agy offers `acp --login` (exit 0 and "--login" on stdout, else on stderr; 15 s).
bool agy_supports_acp_login(const std::filesystem::path& agy);

}  // namespace tallowby::services::accounts::agy_account
