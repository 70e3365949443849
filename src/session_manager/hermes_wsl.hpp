#pragma once
// Hermes session databases that live inside a WSL distribution: the recognition of WSL paths,
// the fixed read-only Python reader run inside the distribution, the framing of its answer
// (JSON string literals of at most 131,072 characters, one per line) and the run that ties
// them together. Linux has no WSL, so the run itself reports "no distribution"; the reader and
// the decoder are the same ones a distribution would run.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::platform {
struct CapturedRun;
}

namespace tallowby::session_manager {

struct WslPath {
  std::string distribution;
  std::string linux_path;
  friend bool operator==(const WslPath&, const WslPath&) = default;
};
// "\\wsl.localhost\{distribution}\{rest}" (or "\\wsl$\", or with the "\\?\UNC\" prefix).
std::optional<WslPath> split_wsl_unc_path(std::string_view path);
bool is_hermes_wsl_db_path(std::string_view path);

// The reader: `python3 -I -c <source> <database> <request JSON>`.
extern const std::string_view kHermesWslReaderSource;
inline constexpr std::size_t kHermesFramePieceChars = 128 * 1024;
inline constexpr std::size_t kHermesFrameLineLimit = 1024 * 1024;
inline constexpr std::chrono::milliseconds kHermesReaderTimeout{10000};

// The arguments after "wsl.exe" for one request.
std::vector<std::string> hermes_wsl_command_args(const WslPath& path, const json::Value& request);
// The concatenated pieces of the reader's framed output.
Result<std::string> decode_hermes_wsl_frames(std::string_view output);
// Runs a reader process (its program and arguments in `run`) and reads its answer.
Result<json::Value> run_hermes_reader_process(platform::CapturedRun run);
Result<json::Value> run_hermes_wsl_reader(std::string_view database_path,
                                          const json::Value& request);

}  // namespace tallowby::session_manager
