#include "session_manager/deletion.hpp"

#include <array>
#include <utility>

#include "session_manager/content.hpp"
#include "session_manager/registry.hpp"
#include "session_manager/search.hpp"

namespace tallowby::session_manager {

namespace {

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

}  // namespace

Result<bool> delete_session_by_provider(const SessionRegistry& registry, SessionIndex* index,
                                        std::string_view provider_id, const std::string& session_id,
                                        const std::string& source_path) {
  for (const auto& [id, text] : kRefusals) {
    if (id == provider_id) {
      return fail(AppError::message(std::string(text)));
    }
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
    if (deleted && *deleted && index != nullptr) {
      index->remove_session_from_index(provider_id, source_path);
    }
    return deleted;
  }
  const auto source = TRY(resolve_content_source(registry, provider_id, source_path));
  if (entry == nullptr || !entry->remove) {
    return fail(unsupported_provider(provider_id));
  }
  const auto& file = std::get<FileSource>(source.kind);
  deleted = entry->remove(file.path, file.root, session_id);
  if (deleted && *deleted && index != nullptr) {
    index->remove_session_from_index(provider_id, source_path);
  }
  return deleted;
}

}  // namespace tallowby::session_manager
