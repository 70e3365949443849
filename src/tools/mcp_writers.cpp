#include "tools/mcp_writers.hpp"

#include <fmt/format.h>

#include <utility>

#include "mode/journal.hpp"
#include "mode/live_publish.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools {

Status run_mcp_live_edit(const WriterDeps& deps, std::string_view app, live::LiveEdit edit,
                         const std::shared_ptr<std::optional<AppError>>& failure) {
  const mode::PublishStep publish = mode::publish_step_for(deps.db);
  mode::LiveWriteGuard guard = TRY(mode::begin_live_write(deps.app_dir, std::string(app), publish));
  std::vector<mode::PlannedFile> files;
  files.push_back(std::move(edit));
  auto written =
      mode::run_live_write(guard, "apply", std::move(files), mode::PendingTarget{}, publish);
  if (!written) {
    if (failure && *failure) {
      return fail(std::move(**failure));
    }
    return fail(std::move(written.error()));
  }
  return {};
}

ImportMark merge_imported_server(McpImportMap& servers, const std::string& id,
                                 json::Value connection, std::string_view flag, bool enabled) {
  if (auto it = servers.find(id); it != servers.end()) {
    bool* on = it->second.apps.flag(flag);
    if (on == nullptr || *on) {
      return ImportMark::Unchanged;
    }
    *on = true;
    return ImportMark::Marked;
  }
  models::McpServer server;
  server.id = id;
  server.name = id;
  server.server = std::move(connection);
  if (bool* on = server.apps.flag(flag)) {
    *on = enabled;
  }
  servers.emplace(id, std::move(server));
  return ImportMark::Added;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += json::dump_compact(json::Value(items[i]));
  }
  out += "]";
  return out;
}

}  // namespace tallowby::tools
