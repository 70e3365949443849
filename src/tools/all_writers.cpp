/*
 * Fills two lookup tables, one with provider writers and one with MCP writers, from a single set
 * of collaborators. Provider writers are assigned under a key chosen here, whereas each MCP
 * registration receives the table and puts its own entries in. Both tables are locals returned by
 * value and nothing is kept between calls, so a caller that wants to share one has to hold on to
 * it.
 */
#include "tools/all_writers.hpp"

#include "tools/antigravity/mcp.hpp"
#include "tools/antigravity/writers.hpp"
#include "tools/claude_code/mcp.hpp"
#include "tools/claude_code/writers.hpp"
#include "tools/claude_desktop/writers.hpp"
#include "tools/codebuddy/mcp.hpp"
#include "tools/codebuddy/writers.hpp"
#include "tools/codex/mcp.hpp"
#include "tools/codex/writers.hpp"
#include "tools/copilot/mcp.hpp"
#include "tools/copilot/writers.hpp"
#include "tools/dsh/mcp.hpp"
#include "tools/dsh/writers.hpp"
#include "tools/gemini/mcp.hpp"
#include "tools/gemini/writers.hpp"
#include "tools/grok/mcp.hpp"
#include "tools/grok/writers.hpp"
#include "tools/hermes/mcp.hpp"
#include "tools/hermes/writers.hpp"
#include "tools/json_file_mcp.hpp"
#include "tools/kimi/writers.hpp"
#include "tools/mcode/writers.hpp"
#include "tools/omp/mcp.hpp"
#include "tools/omp/writers.hpp"
#include "tools/openclaw/writers.hpp"
#include "tools/opencode/mcp.hpp"
#include "tools/opencode/writers.hpp"
#include "tools/pi/mcp.hpp"
#include "tools/pi/writers.hpp"
#include "tools/qoder/mcp.hpp"
#include "tools/qoder/writers.hpp"
#include "tools/workbuddy/mcp.hpp"
#include "tools/workbuddy/writers.hpp"
#include "tools/zcode/mcp.hpp"
#include "tools/zcode/writers.hpp"

namespace tallowby::tools {

// A tool without a line here gets no writers from this function, so a new AppType needs its own
// assignment. Assigning the same key twice would leave only the later record.
ToolWriterTable make_tool_writer_table(const WriterDeps& deps) {
  ToolWriterTable table;
  // One line per tool: table[models::AppType::X] = x::make_writers(deps);
  table[models::AppType::ClaudeDesktop] = claude_desktop::make_writers(deps);
  // Key and namespace differ for three tools: GrokBuild is built by `grok`, Agy by `antigravity`
  // and Claude by `claude_code`.
  table[models::AppType::GrokBuild] = grok::make_writers(deps);
  table[models::AppType::Agy] = antigravity::make_writers(deps);
  table[models::AppType::Gemini] = gemini::make_writers(deps);
  table[models::AppType::OpenCode] = opencode::make_writers(deps);
  table[models::AppType::OpenClaw] = openclaw::make_writers(deps);
  table[models::AppType::Kimi] = kimi::make_writers(deps);
  table[models::AppType::Codebuddy] = codebuddy::make_writers(deps);
  table[models::AppType::Hermes] = hermes::make_writers(deps);
  table[models::AppType::Mcode] = mcode::make_writers(deps);
  table[models::AppType::Omp] = omp::make_writers(deps);
  table[models::AppType::ZCode] = zcode::make_writers(deps);
  table[models::AppType::Codex] = codex::make_writers(deps);
  table[models::AppType::Copilot] = copilot::make_writers(deps);
  table[models::AppType::Dsh] = dsh::make_writers(deps);
  table[models::AppType::Pi] = pi::make_writers(deps);
  table[models::AppType::Qoder] = qoder::make_writers(deps);
  table[models::AppType::WorkBuddy] = workbuddy::make_writers(deps);
  table[models::AppType::Claude] = claude_code::make_writers(deps);
  return table;
}

// ClaudeDesktop, OpenClaw, Kimi and Mcode have a provider writer above but no registration of
// their own in this list.
McpWriterTable make_mcp_writer_table(const WriterDeps& deps) {
  McpWriterTable table;
  claude_code::register_claude_mcp(table, deps);
  codex::register_codex_mcp(table, deps);
  gemini::register_gemini_mcp(table, deps);
  grok::register_grok_mcp(table, deps);
  opencode::register_opencode_mcp(table, deps);
  hermes::register_hermes_mcp(table, deps);
  zcode::register_zcode_mcp(table, deps);
  dsh::register_dsh_mcp(table, deps);
  pi::register_pi_mcp(table, deps);
  antigravity::register_agy_mcp(table, deps);
  copilot::register_copilot_mcp(table, deps);
  // Unlike its neighbours this registration belongs to no single tool's namespace, so the call
  // cannot show which entries it adds.
  register_json_file_mcp(table, deps);
  workbuddy::register_workbuddy_mcp(table, deps);
  omp::register_omp_mcp(table, deps);
  qoder::register_qoder_mcp(table, deps);
  codebuddy::register_codebuddy_mcp(table, deps);
  return table;
}

}  // namespace tallowby::tools
