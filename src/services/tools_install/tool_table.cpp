/*
 * Holds the managed tools as one constant table and answers questions about them: which row an id
 * has, which command it runs and which npm package should be installed or updated. Lookups go
 * through the same rows, so their order also fixes the order of selections. OpenCode is the
 * special case: it can come from two npm packages, and the version, the path or the launcher's
 * text decides between them before the table row is used.
 */
#include "services/tools_install/tool_table.hpp"

#include <algorithm>
#include <filesystem>

#include "core/unicode.hpp"
#include "services/tools_install/version_text.hpp"
#include "core/fs.hpp"

namespace tallowby::services::tools_install {

namespace {

// Built on the first call and kept until the program ends, so pointers, references and spans into
// it stay valid. The values are positional and must follow the field order of ToolSpec. Non-empty
// install arguments start with a blank because they are appended directly to a command.
const std::vector<ToolSpec>& rows() {
  static const std::vector<ToolSpec> kRows = {
      {"claude",
       "Claude Code",
       " --ignore-scripts=false --include=optional --allow-scripts=@anthropic-ai/claude-code",
       {"next"},
       "@anthropic-ai/claude-code",
       "update",
       true},
      {"codex", "Codex", "", {}, "@openai/codex", "update", true},
      {"gemini", "Gemini CLI", "", {}, "@google/gemini-cli", std::nullopt, true},
      {"grok",
       "Grok Build",
       " --ignore-scripts=false --include=optional --allow-scripts=@xai-official/grok",
       {},
       "@xai-official/grok",
       "update",
       true},
      {"opencode",
       "OpenCode",
       " --ignore-scripts=false --include=optional --allow-scripts=opencode-ai",
       {},
       "opencode-ai",
       "upgrade",
       true},
      {"openclaw", "OpenClaw", "", {}, "openclaw", "update --yes", true},
      {"hermes", "Hermes", "", {}, std::nullopt, "update", true},
      {"pi", "Pi", "", {}, "@earendil-works/pi-coding-agent", "update", true},
      {"mcode",
       "MiniMax Code",
       " --ignore-scripts=false --include=optional "
       "\"--allow-scripts=@minimax-ai/code,better-sqlite3\"",
       {},
       "@minimax-ai/code",
       std::nullopt,
       true},
      {"kimi", "Kimi Code", "", {}, "@moonshot-ai/kimi-code", "upgrade --yes", true},
      {"dsh", "DeepSeek Harness", " --engine-strict", {}, "@deepseek-ai/dsh", std::nullopt, true},
      {"agy", "Antigravity CLI", "", {}, std::nullopt, "update", true},
      {"omp", "Oh My Pi", "", {}, "@oh-my-pi/pi-coding-agent", "update", false},
      {"copilot", "GitHub Copilot CLI", "", {}, "@github/copilot", std::nullopt, true},
      {"codebuddy", "CodeBuddy", "", {}, "@tencent-ai/codebuddy-code", "update", true},
      {"qoder", "Qoder CLI", "", {}, "@qoder-ai/qodercli", "update", true},
      {"qodercn", "Qoder CLI CN", "", {}, "@qodercn-ai/qoderclicn", "update", true},
  };
  return kRows;
}

}  // namespace

std::span<const ToolSpec> tool_table() { return rows(); }

// The comparison is case-sensitive, and an unknown id gives null. The pointer refers to the static
// table, so the caller does not own it.
const ToolSpec* find_tool_spec(std::string_view id) {
  for (const auto& row : rows()) {
    if (row.id.size() == id.size() && row.id == id) {
      return &row;
    }
  }
  return nullptr;
}

// Has no package and no self-update arguments, so manual_npm_install_command offers nothing for
// it.
const ToolSpec& fallback_tool_spec() {
  static const ToolSpec kFallback{"", "Unknown", "", {}, std::nullopt, std::nullopt, true};
  return kFallback;
}

const ToolSpec& tool_spec_or_fallback(std::string_view id) {
  const ToolSpec* spec = find_tool_spec(id);
  return spec != nullptr ? *spec : fallback_tool_spec();
}

std::string tool_command_name(std::string_view id) {
  if (id == "qoder") {
    return "qodercli";
  }
  if (id == "qodercn") {
    return "qoderclicn";
  }
  // An id without a row comes back unchanged too; the table is not consulted.
  return std::string(id);
}

// Walks the table instead of the request, which drops unknown and repeated ids and fixes the
// order: {"pi", "codex", "codex", "x"} gives {"codex", "pi"}.
std::vector<std::string> select_tools(const std::vector<std::string>& requested) {
  std::vector<std::string> out;
  for (const auto& row : rows()) {
    if (std::ranges::find(requested, row.id) != requested.end()) {
      out.emplace_back(row.id);
    }
  }
  return out;
}

bool is_opencode_cli_path(std::string_view text) {
  std::string norm(text);
  std::ranges::replace(norm, '\\', '/');
  // The closing slash keeps a sibling such as "node_modules/@opencode/cli-extra/" from matching.
  return core::ascii_lower(norm).find("node_modules/@opencode/cli/") != std::string::npos;
}

bool is_opencode_cli_version(std::string_view version) {
  auto parsed = parse_tool_version(version);
  // "2.0.1" gives true and "1.9.0" false; text that does not parse counts as false.
  return parsed && parsed->major > 1;
}

NpmTarget npm_target_for_version(std::string_view id, const std::optional<std::string>& version) {
  // Without a version OpenCode falls through to its table row, "opencode-ai". An unknown id ends
  // with no package and empty arguments.
  if (id == "opencode" && version && is_opencode_cli_version(*version)) {
    return {std::string(kOpenCodeCliPackage), std::string(kOpenCodeCliInstallArgs)};
  }
  const ToolSpec& spec = tool_spec_or_fallback(id);
  NpmTarget t;
  if (spec.npm_package) {
    t.package = std::string(*spec.npm_package);
  }
  t.install_args = std::string(spec.npm_install_args);
  return t;
}

NpmTarget npm_target_for_installation(std::string_view id, const std::string& path) {
  // Three probes run from cheap to costly, each one only if the last said no: the path as given,
  // the path with links resolved, then the file's own text. Other tools skip them, and their path
  // is not looked at.
  if (id == "opencode") {
    bool cli = is_opencode_cli_path(path);
    if (!cli) {
      // npm's launcher in "bin" is a link into the package folder.
      std::error_code ec;
      const auto real = std::filesystem::canonical(path, ec);
      // A path that cannot be resolved is not an error here; the text probe still follows.
      cli = !ec && is_opencode_cli_path(real.string());
    }
    if (!cli) {
      // An npm launcher script names the package folder it starts.
      if (auto text = core::fs::read_file_bytes(path, (1u << 20) - 1)) {
        cli = is_opencode_cli_path(*text);
      }
    }
    if (cli) {
      return {std::string(kOpenCodeCliPackage), std::string(kOpenCodeCliInstallArgs)};
    }
  }
  // Passing no version selects the table row, so an OpenCode path that no probe recognised gets
  // "opencode-ai".
  return npm_target_for_version(id, std::nullopt);
}

std::optional<std::string> manual_npm_install_command(const ToolSpec& spec) {
  // "omp" has a package but does not offer the command, so it gives nothing, just like "hermes"
  // and "agy", which have no package.
  if (!spec.npm_package || !spec.npm_command_offered) {
    return std::nullopt;
  }
  // For "dsh" this gives "npm i -g @deepseek-ai/dsh@latest --engine-strict"; the blank before the
  // option comes from the table.
  return "npm i -g " + std::string(*spec.npm_package) + "@latest" +
         std::string(spec.npm_install_args);
}

}  // namespace tallowby::services::tools_install
