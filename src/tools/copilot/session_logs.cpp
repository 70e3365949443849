#include "tools/copilot/session_logs.hpp"

#include <system_error>

namespace tallowby::tools::copilot {

std::vector<std::filesystem::path> copilot_session_logs(
    const std::vector<std::filesystem::path>& session_dirs) {
  std::vector<std::filesystem::path> out;
  for (const auto& dir : session_dirs) {
    auto events = dir / "events.jsonl";
    std::error_code ec;
    if (std::filesystem::exists(events, ec)) {
      out.push_back(std::move(events));
    }
  }
  return out;
}

}  // namespace tallowby::tools::copilot
