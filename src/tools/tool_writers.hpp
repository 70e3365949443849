#pragma once
// What a managed tool's writer offers the services: writing a provider into the tool's live
// files and reading the tool's live settings back. Each tool's folder builds its `ToolWriters`;
// start-up collects them in the `ToolWriterTable` of the application context, and the services
// look a tool up there instead of knowing the tool's code.

#include <functional>
#include <map>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/app_type.hpp"

namespace tallowby::models {
struct Provider;
}

namespace tallowby::tools {

struct ToolWriters {
  // Writes the provider's settings into the tool's live files (through the journaled write,
  // so a crash leaves the files old or new).
  std::function<Status(const models::Provider& provider)> write_live;
  // The tool's live settings as they are on disk.
  std::function<Result<json::Value>()> read_live;
};

// One entry per tool that has writers; a tool without an entry has no live files to write.
using ToolWriterTable = std::map<models::AppType, ToolWriters>;

// The tool's writers, or nothing when the table has none for it.
inline const ToolWriters* find_writers(const ToolWriterTable& table, models::AppType app) {
  auto it = table.find(app);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace tallowby::tools
