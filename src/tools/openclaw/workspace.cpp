#include "tools/openclaw/workspace.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "core/unicode_case.hpp"
#include "models/app_type.hpp"
#include "settings/settings_store.hpp"
#include "tools/openclaw/openclaw_config.hpp"

namespace tallowby::tools::openclaw {
namespace {

constexpr std::string_view kWorkspaceFiles[] = {"AGENTS.md",   "SOUL.md",      "USER.md",
                                                "IDENTITY.md", "TOOLS.md",     "MEMORY.md",
                                                "HEARTBEAT.md", "BOOTSTRAP.md", "BOOT.md"};
constexpr std::size_t kPreviewChars = 200;
constexpr std::size_t kSnippetBefore = 50;
constexpr std::size_t kSnippetAfter = 70;
constexpr std::size_t kDateSnippetBytes = 120;

const RE2& daily_memory_filename_pattern() {
  static const RE2 pattern(R"(^\p{Nd}{4}-\p{Nd}{2}-\p{Nd}{2}\.md$)");
  return pattern;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t boundary_back(std::string_view s, std::size_t i) {
  i = std::min(i, s.size());
  while (i > 0 && i < s.size() && is_continuation(s[i])) {
    --i;
  }
  return i;
}
std::size_t boundary_forward(std::string_view s, std::size_t i) {
  while (i < s.size() && is_continuation(s[i])) {
    ++i;
  }
  return std::min(i, s.size());
}

std::int64_t unix_seconds(fs::file_time_type t) {
  using namespace std::chrono;
  const auto secs =
      duration_cast<seconds>(file_clock::to_sys(t).time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

// A listed memory note: its name, size and time from the entry's own metadata (links are not
// followed, so a link named x.md is skipped).
struct MemoryEntry {
  fs::path path;
  std::string filename;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
};

Result<std::optional<std::vector<MemoryEntry>>> memory_entries(const fs::path& memory) {
  std::error_code ec;
  (void)fs::status(memory, ec);
  if (ec || !fs::exists(memory, ec)) {
    return std::optional<std::vector<MemoryEntry>>();
  }
  fs::directory_iterator it(memory, ec);
  if (ec) {
    return fail(
        AppError::message(fmt::format("Failed to read memory directory: {}", os_error_text(ec))));
  }
  std::vector<MemoryEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    const fs::directory_entry& entry = *it;
    std::string name = core::utf8_lossy(entry.path().filename().string());
    if (name.size() < 3 || !name.ends_with(".md")) {
      continue;
    }
    std::error_code meta;
    const fs::file_status st = entry.symlink_status(meta);
    if (meta || !fs::is_regular_file(st)) {
      continue;
    }
    const std::uintmax_t size = entry.file_size(meta);
    if (meta) {
      continue;
    }
    const fs::file_time_type time = entry.last_write_time(meta);
    if (meta) {
      continue;
    }
    out.push_back({entry.path(), std::move(name), size, unix_seconds(time)});
  }
  std::stable_sort(out.begin(), out.end(), [](const MemoryEntry& a, const MemoryEntry& b) {
    return a.filename > b.filename;
  });
  return std::optional(std::move(out));
}

// The file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> utf8_text(const fs::path& path) {
  auto bytes = core::fs::read_file_bytes(path);
  if (!bytes || !core::is_valid_utf8(*bytes)) {
    return std::nullopt;
  }
  return std::move(*bytes);
}

std::size_t count_non_overlapping(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string_view::npos;
       pos = hay.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace

fs::path current_openclaw_dir() {
  return openclaw_dir(core::get_home_dir(), settings::config_dir_override(models::AppType::OpenClaw));
}
fs::path workspace_dir() { return current_openclaw_dir() / "workspace"; }
fs::path memory_dir() { return workspace_dir() / "memory"; }

Status validate_workspace_filename(std::string_view name) {
  if (std::find(std::begin(kWorkspaceFiles), std::end(kWorkspaceFiles), name) !=
      std::end(kWorkspaceFiles)) {
    return {};
  }
  return fail(AppError::message(fmt::format("Invalid workspace filename: {}. Allowed: {}", name,
                                            fmt::join(kWorkspaceFiles, ", "))));
}

Status validate_daily_memory_filename(std::string_view name) {
  if (RE2::FullMatch(re2::StringPiece(name.data(), name.size()), daily_memory_filename_pattern())) {
    return {};
  }
  return fail(AppError::message(
      fmt::format("Invalid daily memory filename: {}. Expected: YYYY-MM-DD.md", name)));
}

json::Value DailyMemoryFile::to_json() const {
  json::Value v = json::Value::object();
  v["filename"] = filename;
  v["date"] = date;
  v["sizeBytes"] = size_bytes;
  v["modifiedAt"] = modified_at;
  v["preview"] = preview;
  return v;
}

json::Value DailyMemorySearchHit::to_json() const {
  json::Value v = json::Value::object();
  v["filename"] = filename;
  v["date"] = date;
  v["sizeBytes"] = size_bytes;
  v["modifiedAt"] = modified_at;
  v["snippet"] = snippet;
  v["matchCount"] = match_count;
  return v;
}

std::string memory_date(std::string_view filename) {
  while (filename.ends_with(".md")) {
    filename.remove_suffix(3);
  }
  return std::string(filename);
}

std::string memory_snippet(std::string_view text, std::optional<std::size_t> pos) {
  if (!pos) {
    if (text.size() <= kDateSnippetBytes) {
      return std::string(text);
    }
    const std::size_t end = boundary_forward(text, kDateSnippetBytes);
    std::string out(text.substr(0, end));
    if (end < text.size()) {
      out += "...";
    }
    return out;
  }
  const std::size_t p = *pos;
  const std::size_t start = boundary_back(text, p > kSnippetBefore ? p - kSnippetBefore : 0);
  const std::size_t end = boundary_forward(text, std::min(text.size(), p + kSnippetAfter));
  std::string out;
  if (start > 0) {
    out += "...";
  }
  out += text.substr(start, end > start ? end - start : 0);
  if (end < text.size()) {
    out += "...";
  }
  return out;
}

Result<std::vector<DailyMemoryFile>> list_daily_memory_files(const fs::path& memory) {
  auto entries = TRY(memory_entries(memory));
  std::vector<DailyMemoryFile> out;
  if (!entries) {
    return out;
  }
  for (MemoryEntry& e : *entries) {
    std::optional<std::string> text = utf8_text(e.path);
    out.push_back({.filename = e.filename,
                   .date = memory_date(e.filename),
                   .size_bytes = e.size,
                   .modified_at = e.modified,
                   .preview = text ? core::first_chars(*text, kPreviewChars) : std::string()});
  }
  return out;
}

Result<std::vector<DailyMemorySearchHit>> search_daily_memory_files(const fs::path& memory,
                                                                    std::string_view query) {
  std::vector<DailyMemorySearchHit> out;
  std::error_code ec;
  (void)fs::status(memory, ec);
  if (ec || !fs::exists(memory, ec) || query.empty()) {
    return out;
  }
  const std::string needle = core::unicode_lower(query);
  auto entries = TRY(memory_entries(memory));
  if (!entries) {
    return out;
  }
  for (MemoryEntry& e : *entries) {
    const std::string date = memory_date(e.filename);
    const std::string text = utf8_text(e.path).value_or(std::string());
    const std::string lowered = core::unicode_lower(text);
    const std::size_t matches = count_non_overlapping(lowered, needle);
    if (matches == 0 && core::unicode_lower(date).find(needle) == std::string::npos) {
      continue;
    }
    std::optional<std::size_t> first;
    if (matches > 0) {
      first = lowered.find(needle);
    }
    out.push_back({.filename = e.filename,
                   .date = date,
                   .size_bytes = e.size,
                   .modified_at = e.modified,
                   .snippet = memory_snippet(text, first),
                   .match_count = matches});
  }
  return out;
}

Result<std::optional<std::string>> read_workspace_text(const fs::path& path,
                                                       std::string_view what,
                                                       std::string_view name) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    return std::optional<std::string>();
  }
  auto failed = [&](std::string_view reason) {
    return fail(AppError::message(fmt::format("Failed to read {} {}: {}", what, name, reason)));
  };
  if (fs::is_directory(st)) {
    return failed(os_error_text(std::make_error_code(std::errc::is_a_directory)));
  }
  auto bytes = core::fs::read_file_bytes(path);
  if (!bytes) {
    return failed(os_error_text(bytes.error()));
  }
  if (!core::is_valid_utf8(*bytes)) {
    return failed("stream did not contain valid UTF-8");
  }
  return std::optional(std::move(*bytes));
}

Status write_workspace_text(const fs::path& folder, std::string_view name,
                            std::string_view content, std::string_view folder_what,
                            std::string_view what) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return fail(AppError::message(
        fmt::format("Failed to create {} directory: {}", folder_what, os_error_text(ec))));
  }
  if (auto st = core::fs::write_file_atomic(folder / std::string(name), content); !st) {
    return fail(AppError::message(
        fmt::format("Failed to write {} {}: {}", what, name, st.error().display())));
  }
  return {};
}

}  // namespace tallowby::tools::openclaw
