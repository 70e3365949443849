/*
 * Runs a tool's live file edit as a guarded write, and gathers servers read from live text into an
 * in-memory map. For an import, import_live_text hands the text to a callback, and McpImportTally
 * validates each entry, merges it and keeps count. Nothing in the import half writes to the
 * database; its results are the changed map and the number returned by finish.
 */
#include "tools/mcp_writers.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/log.hpp"
#include "live/live_error.hpp"
#include "mode/journal.hpp"
#include "mode/live_publish.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools {

Status run_mcp_live_edit(const WriterDeps& deps, std::string_view app, live::LiveEdit edit,
                         const std::shared_ptr<std::optional<AppError>>& failure) {
  const mode::PublishStep publish = mode::publish_step_for(deps.db);
  // The guard stays alive until the function returns, so it spans the whole run below.
  mode::LiveWriteGuard guard = TRY(mode::begin_live_write(deps.app_dir, std::string(app), publish));
  std::vector<mode::PlannedFile> files;
  files.push_back(std::move(edit));
  auto written =
      mode::run_live_write(guard, "apply", std::move(files), mode::PendingTarget{}, publish);
  if (!written) {
    // `failure` is an optional slot for a more exact error than the run's own. It is looked at
    // only when the run failed, and a null pointer means the caller has no slot.
    if (failure && *failure) {
      return fail(std::move(**failure));
    }
    return fail(std::move(written.error()));
  }
  return {};
}

Result<std::size_t> import_live_text(
    const std::filesystem::path& path,
    const std::function<Result<std::size_t>(std::string_view)>& import) {
  auto text = live::read_live_text(path);
  if (!text) {
    return fail(live::live_error_to_app_error(std::move(text.error())));
  }
  // No text counts as zero imports and skips the callback. Text that is present but empty is still
  // passed on.
  if (!*text) {
    return std::size_t{0};
  }
  return import(**text);
}

ImportMark merge_imported_server(McpImportMap& servers, const std::string& id,
                                 json::Value connection, std::string_view flag, bool enabled) {
  if (auto it = servers.find(id); it != servers.end()) {
    bool* on = it->second.apps.flag(flag);
    // For a known id, only its flag can change, from off to on. The stored connection stays, the
    // new one is dropped and `enabled` is not consulted. A flag name the record does not have also
    // ends as Unchanged.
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
    // Each item is written as a JSON string, so quotes inside it are escaped: a and b"c give ["a",
    // "b\"c"], and an empty list gives [].
    out += json::dump_compact(json::Value(items[i]));
  }
  out += "]";
  return out;
}

void McpImportTally::refuse(const std::string& id, std::string_view reason) {
  failures_.push_back(fmt::format("{}: {}", id, reason));
}

void McpImportTally::take(const std::string& id, json::Value connection) {
  const bool english = texts_.wording == McpImportWording::English;
  // Checked before the merge, so an invalid entry never reaches the map. Its reason goes both to
  // the log and to the list that finish reports.
  if (auto valid = models::validate_mcp_spec(connection); !valid) {
    const std::string reason = valid.error().display();
    if (english) {
      TLOG_WARN(texts_.log_target, "Skip invalid MCP server '{}' after conversion: {}", id, reason);
    } else {
      TLOG_WARN(texts_.log_target, "跳过无效 MCP 服务器 '{}': {}", id, reason);
    }
    refuse(id, reason);
    return;
  }
  const ImportMark mark = merge_imported_server(servers_, id, std::move(connection), texts_.flag);
  if (mark == ImportMark::Unchanged) {
    return;
  }
  // Counts new servers and those whose flag was just turned on, so importing the same entries
  // again adds nothing.
  ++count_;
  if (english) {
    TLOG_INFO(texts_.log_target, "Imported new MCP server '{}' from {}", id, texts_.label);
  } else if (mark == ImportMark::Added) {
    TLOG_INFO(texts_.log_target, "导入新 MCP 服务器 '{}'", id);
  } else {
    TLOG_INFO(texts_.log_target, "MCP 服务器 '{}' 已启用 {} 应用", id, texts_.label);
  }
}

std::size_t McpImportTally::finish() const {
  // Failures are only logged; the caller still gets the plain count and no error.
  if (!failures_.empty()) {
    if (texts_.wording == McpImportWording::English) {
      TLOG_WARN(texts_.log_target, "Import completed with {} failures: {}", failures_.size(),
                quoted_list(failures_));
    } else {
      TLOG_WARN(texts_.log_target, "导入完成，但有 {} 项失败: {}", failures_.size(),
                quoted_list(failures_));
    }
  }
  return count_;
}

}  // namespace tallowby::tools
