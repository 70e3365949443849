#pragma once
// The setup program's install progress: turns the installer's messages into a stage name a
// user understands and a percentage that only grows (at most 98 until the final event), and
// the "install" event's payload. The install worker feeds it every message of one attempt.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tallowby::setup {

inline constexpr std::string_view kInstallEvent = "install";
inline constexpr std::string_view kFirstStage = "准备安装";

// {pct, stage, done, ok, message}.
struct InstallEvent {
  std::uint32_t pct = 0;
  std::string stage;
  bool done = false;
  bool ok = false;
  std::string message;
  friend bool operator==(const InstallEvent&, const InstallEvent&) = default;
};
std::string install_event_json(const InstallEvent& e);

// The stage of an installer action, none for an action outside the table.
std::optional<std::string_view> stage_of_action(std::string_view action);

// One attempt's progress. `sink` receives (stage, pct) for every progress event.
class InstallProgress {
 public:
  using Sink = std::function<void(const std::string& stage, std::uint32_t pct)>;
  explicit InstallProgress(Sink sink) : sink_(std::move(sink)) {}

  // One installer message: type (kind << 24 plus flags) and its text.
  void handle(std::uint32_t type, std::string_view text);

  std::uint32_t pct() const;
  std::string stage() const;
  std::string last_error() const;

 private:
  void recompute();
  void send();

  mutable std::mutex mu_;  // guards everything below
  Sink sink_;
  std::string stage_{kFirstStage};
  std::string last_error_;
  std::int64_t total_ = 0, progress_ = 0, step_ = 0;
  std::uint32_t pct_ = 0;
  bool forward_ = true;
  bool script_phase_ = false;
  bool action_data_ticks_ = false;
};

}  // namespace tallowby::setup
