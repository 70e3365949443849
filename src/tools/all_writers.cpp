#include "tools/all_writers.hpp"

#include "tools/codex/writers.hpp"

namespace tallowby::tools {

ToolWriterTable make_tool_writer_table(const WriterDeps& deps) {
  ToolWriterTable table;
  // One line per tool: table[models::AppType::X] = x::make_writers(deps);
  table[models::AppType::Codex] = codex::make_writers(deps);
  (void)deps;
  return table;
}

}  // namespace tallowby::tools
