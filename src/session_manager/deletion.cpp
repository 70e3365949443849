/*
 * Takes a deletion through a chain of checks, each of which can end it with an error before the
 * tool's deleter is reached. Providers in the refusal table stop first, then source paths with a
 * ".." component. After that the way splits: "sqlite:" sources of hermes and opencode pass the
 * database check and go to remove_database, while the rest are resolved to a file and go to
 * remove. Both ways end alike: the index entry is dropped only after the deleter reports true, and
 * the deleter's own result is returned.
 */
#include "session_manager/deletion.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "session_manager/content.hpp"
#include "session_manager/registry.hpp"
#include "session_manager/search.hpp"

namespace tallowby::session_manager {

namespace {

// The size must equal the number of entries. A larger one would still compile and leave pairs with
// an empty id, which would match an empty provider id and refuse it with an empty message.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kRefusals = {{
    {"dsh", "Delete this session in DeepSeek Harness to keep its native history consistent"},
    {"mcode", "Delete this session in MCode so its runtime state and history are removed together"},
    {"qoder", "Delete this session in Qoder CLI so its session state and history stay consistent"},
    {"zcode", "Delete this session in ZCode so its history and usage records stay consistent"},
    {"copilot",
     "Delete this session in GitHub Copilot CLI to keep its session store and history consistent"},
    {"workbuddy",
     "Delete this session in WorkBuddy to keep its session list and history consistent"},
    {"codebuddy",
     "Manage this session in CodeBuddy: background jobs, teammates and file history refer to its "
     "transcript"},
}};

// A source is refused when any of its components is "..", before it is resolved: the file a
// deletion removes is the one the list named, never one reached by climbing out and back in.
bool has_parent_component(std::string_view source) {
  // Splits on both separators, so "a\..\b" is caught like "a/../b". Whole components are compared,
  // so names such as "a..b" or "..." pass.
  std::size_t start = 0;
  while (start <= source.size()) {
    const std::size_t end = source.find_first_of("/\\", start);
    const std::size_t stop = end == std::string_view::npos ? source.size() : end;
    if (source.substr(start, stop - start) == "..") {
      return true;
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

Result<bool> delete_session_by_provider(const SessionRegistry& registry, SessionIndex* index,
                                        std::string_view provider_id, const std::string& session_id,
                                        const std::string& source_path) {
  for (const auto& [id, text] : kRefusals) {
    if (id == provider_id) {
      return fail(AppError::message(std::string(text)));
    }
  }
  if (has_parent_component(source_path)) {
    return fail(AppError::message(
        fmt::format("Session source path must not contain '..': {}", source_path)));
  }
  const ProviderEntry* entry = nullptr;
  for (const auto& e : registry.table()) {
    if (e.id == provider_id) {
      entry = &e;
    }
  }
  Result<bool> deleted = false;
  if ((provider_id == "hermes" || provider_id == "opencode") && source_path.size() >= 7 &&
      source_path.starts_with("sqlite:")) {
    // Only the tool's own database may lose rows, whatever database the request names.
    if (entry == nullptr || !entry->own_database) {
      return fail(unsupported_provider(provider_id));
    }
    TRY(check_provider_database(provider_id, source_path,
                                parse_provider_sqlite_source(provider_id, source_path),
                                entry->own_database()));
    if (!entry->remove_database) {
      return fail(unsupported_provider(provider_id));
    }
    deleted = entry->remove_database(source_path, session_id);
    // An error or a false result keeps the index entry, since the deleter did not report the
    // session as gone. A null index skips this step.
    if (deleted && *deleted && index != nullptr) {
      index->remove_session_from_index(provider_id, source_path);
    }
    return deleted;
  }
  const auto source = TRY(resolve_content_source(registry, provider_id, source_path));
  if (entry == nullptr || !entry->remove) {
    return fail(unsupported_provider(provider_id));
  }
  // The file deleter needs a path and its root, so a provider that registers remove must resolve
  // to a FileSource: std::get throws std::bad_variant_access for another kind.
  const auto& file = std::get<FileSource>(source.kind);
  deleted = entry->remove(file.path, file.root, session_id);
  if (deleted && *deleted && index != nullptr) {
    index->remove_session_from_index(provider_id, source_path);
  }
  return deleted;
}

}  // namespace tallowby::session_manager
