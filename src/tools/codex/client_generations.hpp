#pragma once
// When Codex's model catalogue and login last changed, as running Codex clients see them: the
// fingerprints of both, their histories ("codex-catalog-history.json", "codex-login-history.json"
// in the home application folder) and the user's acknowledgement ("codex-client-ack.json"). The
// direct switch records a generation after each login switch; the client catalogue service
// derives the stale-client status from these files.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowby::tools::codex {

inline constexpr std::string_view kCatalogHistoryFile = "codex-catalog-history.json";
inline constexpr std::string_view kLoginHistoryFile = "codex-login-history.json";
inline constexpr std::string_view kClientAckFile = "codex-client-ack.json";
inline constexpr std::size_t kMaxGenerations = 32;

struct Generation {
  std::string fingerprint;
  std::uint64_t since_ms = 0;
  friend bool operator==(const Generation&, const Generation&) = default;
};

struct ClientAck {
  std::string catalog;
  std::optional<std::string> login;
  friend bool operator==(const ClientAck&, const ClientAck&) = default;
};

// The one lock of the three files (each record and each acknowledgement access takes it).
std::mutex& client_files_mutex();

// "none", or the SHA-256 of the program's catalogue file when config.toml's `model_catalog_json`
// names it.
std::string codex_catalog_fingerprint(const std::filesystem::path& codex_dir);

// Appends a generation when the fingerprint differs from the last one (32 kept) and answers the
// history. A damaged file counts as empty; failures are logged.
std::vector<Generation> record_codex_client_generation(const std::filesystem::path& history_file,
                                                       std::string_view fingerprint,
                                                       std::uint64_t now_ms);
// The catalogue fingerprint and, when there is one, the account fingerprint.
void record_codex_client_generations(const std::filesystem::path& app_dir,
                                     const std::filesystem::path& codex_dir, std::uint64_t now_ms);

// None when the file is missing or unreadable.
std::optional<ClientAck> read_codex_client_ack(const std::filesystem::path& app_dir);
// Sorted keys, two-space JSON, atomic; a failure is logged as a warning.
void write_codex_client_ack(const std::filesystem::path& app_dir, const ClientAck& ack);

// Milliseconds since the Unix epoch (0 before 1970).
std::uint64_t system_now_ms();

}  // namespace tallowby::tools::codex
