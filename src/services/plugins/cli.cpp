/*
 * Turns a plugin command of one of the supported tools into a process run, and the text that run
 * leaves behind into values or error strings. A tool's folders first become environment variables
 * plus a working folder, which the run function passes to the shared tool runner. Its captured
 * output then goes through one of several readers that differ in how strict they are about exit
 * status and JSON shape. The marketplace functions and the JSON helpers are built on that same run
 * and on one lenient JSON parser. Id validation stands apart: nothing here calls it before a run,
 * so callers have to check an id before placing it in the arguments.
 */
#include "services/plugins/cli.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/fs.hpp"
#include "core/toml_doc.hpp"
#include "core/unicode.hpp"
#include "services/plugins/records.hpp"
#include "services/tools_install/tool_runner.hpp"

namespace tallowby::services::plugins {

namespace fs = std::filesystem;

std::string_view plugin_tool_program(PluginTool tool) {
  switch (tool) {
    case PluginTool::Claude:
      return "claude";
    case PluginTool::Codex:
      return "codex";
    case PluginTool::Grok:
      return "grok";
    case PluginTool::Mcode:
      return "mcode";
    case PluginTool::Openclaw:
      return "openclaw";
    case PluginTool::Pi:
      return "pi";
    case PluginTool::Agy:
      return "agy";
  }
  // Reached only by a value outside the enumerators. Without a default label, a compiler can warn
  // when a new tool is missing from the switch.
  return "";
}

std::string_view plugin_tool_wire(PluginTool tool) {
  return tool == PluginTool::Grok ? std::string_view("grokbuild") : plugin_tool_program(tool);
}

PluginCliContext plugin_cli_context(PluginTool tool, const PluginToolFolders& f) {
  PluginCliContext c;
  switch (tool) {
    case PluginTool::Claude: {
      const fs::path dflt = f.home / ".claude";
      // The folders are compared element by element as written, without touching the disk, so
      // symbolic links and ".." are not resolved. With home /home/u, an override of
      // /home/u/.claude sets no variable, while /work/claude does.
      if (f.claude_override && !std::equal(f.claude_override->begin(), f.claude_override->end(),
                                           dflt.begin(), dflt.end())) {
        c.env.emplace_back("CLAUDE_CONFIG_DIR", f.claude_override->string());
      }
      c.working_dir = f.claude_dir;
      break;
    }
    case PluginTool::Codex:
      c.env.emplace_back("CODEX_HOME", f.codex_dir.string());
      c.working_dir = f.codex_dir;
      break;
    case PluginTool::Grok:
      c.env.emplace_back("GROK_HOME", f.grok_dir.string());
      c.working_dir = f.grok_dir;
      break;
    case PluginTool::Mcode:
      c.env.emplace_back("MINIMAX_DATA_DIR", f.mcode_dir.string());
      c.working_dir = f.mcode_dir;
      break;
    case PluginTool::Openclaw:
      c.env.emplace_back("OPENCLAW_STATE_DIR", f.openclaw_dir.string());
      c.env.emplace_back("OPENCLAW_CONFIG_PATH", (f.openclaw_dir / "openclaw.json").string());
      c.working_dir = f.openclaw_dir;
      break;
    case PluginTool::Pi:
      c.env.emplace_back("PI_CODING_AGENT_DIR", f.pi_dir.string());
      c.working_dir = f.pi_dir;
      break;
    case PluginTool::Agy:
      c.env.emplace_back("TALLOWBY_AGY_CONFIG_DIR", f.agy_dir.string());
      // Unlike the other tools, the working folder here is a subfolder of the folder named in the
      // variable.
      c.working_dir = f.agy_dir / "antigravity-cli";
      break;
  }
  c.fallback_dir = f.home;
  return c;
}

std::expected<PluginCliOutput, std::string> run_plugin_cli(PluginTool tool,
                                                           const PluginCliContext& context,
                                                           const std::vector<std::string>& args,
                                                           std::chrono::seconds timeout) {
  const auto host = tools_install::real_tool_host();
  tools_install::ToolRunRequest run;
  run.tool = std::string(plugin_tool_program(tool));
  run.args = args;
  run.env = context.env;
  run.env.emplace_back("RUST_BACKTRACE", "0");
  run.env.emplace_back("RUST_LIB_BACKTRACE", "0");
  const auto started = std::chrono::steady_clock::now();
  // With an error code, is_directory returns false on a file system error instead of throwing, so
  // an unreadable folder takes the same path as a missing one.
  std::error_code ec;
  if (context.working_dir && fs::is_directory(*context.working_dir, ec)) {
    run.working_dir = context.working_dir;
  } else if (context.working_dir) {
    // The program is looked up before the folder is made, so asking about a tool that is not
    // installed leaves no new folder behind. When the folder already exists this lookup is
    // skipped, and a missing program is reported by the run itself below.
    if (auto missing = tools_install::check_native_tool_available(host, run.tool)) {
      if (missing->ends_with(" is not installed")) {
        return std::unexpected(std::string(kCliNotInstalled));
      }
      return std::unexpected(*missing);
    }
    if (core::fs::create_dir_all_checked(*context.working_dir)) {
      run.working_dir = context.working_dir;
    } else {
      run.working_dir = context.fallback_dir;
    }
  }
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // Clamped at zero because the folder work may have used up the limit. A 90 s limit with 2 s
  // spent leaves 88000 ms.
  run.timeout = std::max(std::chrono::milliseconds(0),
                         std::chrono::duration_cast<std::chrono::milliseconds>(timeout) - spent);
  auto out = tools_install::run_tool_cli(host, run);
  if (!out) {
    // Runner errors are recognised by their wording. Changing " is not installed" or "Command
    // timed out" in the runner's messages without changing these tests would let the raw text
    // through in place of the fixed strings.
    if (out.error().ends_with(" is not installed")) {
      return std::unexpected(std::string(kCliNotInstalled));
    }
    if (out.error().starts_with("Command timed out")) {
      return std::unexpected("Command timed out");
    }
    return std::unexpected(out.error());
  }
  // 127 is the status shells give when a command is not found, so a launcher that started but
  // could not find the real program counts as not installed.
  if (out->status == 127) {
    return std::unexpected(std::string(kCliNotInstalled));
  }
  // A nonzero exit is still a value here, with success set to false. The error side means that the
  // run itself failed, so callers must test both.
  return PluginCliOutput{decode_process_output(out->stdout_text),
                         decode_process_output(out->stderr_text), out->status == 0};
}

std::optional<json::Value> first_json_line(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto line = core::trim_white_space(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with('{') || line.starts_with('[')) {
      // A line that opens with a bracket but does not parse, such as "[info] starting", is passed
      // over and the search goes on.
      if (auto v = json::parse(line)) {
        return *v;
      }
    }
  }
  return std::nullopt;
}

std::optional<json::Value> parse_cli_json_output(std::string_view text) {
  std::string_view trimmed = core::trim_white_space(text);
  // This first attempt accepts any JSON value, including a bare null or number. The two later
  // attempts need an opening bracket.
  if (auto v = json::parse(trimmed)) {
    return *v;
  }
  // Walks the lines from the end; `end` is the index just past the current line, which is also the
  // newline that closes it. For "log", {"a":1} and "done" on three lines, end starts at 16 and
  // "done" is skipped, then end becomes 11 and characters 4 to 10 parse. The loop condition keeps
  // `end - 1` from wrapping below zero.
  std::size_t end = trimmed.size();
  while (end > 0) {
    std::size_t start = trimmed.rfind('\n', end - 1);
    std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = core::trim_white_space(trimmed.substr(from, end - from));
    if (line.starts_with('{') || line.starts_with('[')) {
      if (auto v = json::parse(line)) {
        return *v;
      }
    }
    if (start == std::string_view::npos) {
      break;
    }
    end = start;
  }
  // One value starting at the first bracket; whatever follows its closing bracket is ignored.
  std::size_t first = trimmed.find_first_of("{[");
  // Depth counts both bracket kinds together and leaves it to the parser to reject mismatched
  // pairs. Brackets inside strings are skipped, and an escaped quote does not end a string, so in
  // `Result: {"a":"}"} bye` the span closes at the second brace. Only the first balanced span is
  // tried: if it does not parse, the result is none.
  if (first != std::string_view::npos) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = first; i < trimmed.size(); ++i) {
      char c = trimmed[i];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        if (auto v = json::parse(trimmed.substr(first, i + 1 - first))) {
          return *v;
        }
        break;
      }
    }
  }
  return std::nullopt;
}

std::expected<json::Value, std::string> run_tool_cli_json(PluginTool tool,
                                                          const PluginCliContext& context,
                                                          const std::vector<std::string>& args,
                                                          std::chrono::seconds timeout) {
  auto out = run_plugin_cli(tool, context, args, timeout);
  if (!out) {
    return std::unexpected(out.error());
  }
  if (!out->success) {
    return std::unexpected(plugin_cli_failure_text(*out));
  }
  // Unlike read_plugin_cli_json, a successful exit without readable JSON is an error here, and its
  // text names the command that was run.
  if (auto v = parse_cli_json_output(out->stdout_text)) {
    return *v;
  }
  std::string joined;
  for (const std::string& a : args) {
    joined += joined.empty() ? a : " " + a;
  }
  return std::unexpected(
      fmt::format("Unexpected output from `{} {}`", plugin_tool_program(tool), joined));
}

// Returns the whole trimmed line, not just the error name, as a view into the caller's text, which
// must outlive the result.
std::optional<std::string_view> node_error_line(std::span<const std::string_view> lines) {
  for (std::string_view raw : lines) {
    std::string_view line = core::trim_white_space(raw);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    std::string_view name = line.substr(0, colon);
    // "SyntaxError [ERR_X]: bad" gives the name "SyntaxError [ERR_X]", cut here to "SyntaxError".
    // "Uncaught TypeError: x" does not qualify because its name contains a space.
    if (std::size_t bracket = name.find(" ["); bracket != std::string_view::npos) {
      name = name.substr(0, bracket);
    }
    const bool qualifies =
        name.size() >= 5 && name.size() <= 40 && name.ends_with("Error") &&
        std::all_of(name.begin(), name.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
    if (qualifies) {
      return line;
    }
  }
  return std::nullopt;
}

json::Value MarketplaceEntry::to_json() const {
  json::Value v = json::Value::object();
  v["name"] = name;
  v["source"] = source ? json::Value(*source) : json::Value(nullptr);
  v["location"] = location ? json::Value(*location) : json::Value(nullptr);
  v["removable"] = removable;
  return v;
}

namespace {

// The order of the keys is their priority: the first one that holds a string wins.
std::optional<std::string> first_field(const json::Value& v,
                                       std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (auto s = json_string_field(v, k)) {
      return s;
    }
  }
  return std::nullopt;
}

// Removes the Windows extended-length path prefix `\\?\`, repeated if need be, so that the source
// reads as an ordinary path.
std::string strip_extended_prefix(std::string s) {
  while (s.starts_with("\\\\?\\")) {
    s.erase(0, 4);
  }
  return s;
}

}  // namespace

std::vector<MarketplaceEntry> marketplace_entries(PluginTool tool, const json::Value& output,
                                                  std::string_view codex_config_text) {
  std::vector<MarketplaceEntry> out;
  if (tool == PluginTool::Codex) {
    // `doc` has to stay alive through the loop, since `declared` and the items found through it
    // point into it. Config text that does not parse still lets the listing through, with each
    // entry lacking a source and marked as not removable.
    auto doc = toml::parse(codex_config_text);
    const toml::Item* declared_item = doc ? doc->root().get("marketplaces") : nullptr;
    const toml::Table* declared = declared_item ? declared_item->as_table_like() : nullptr;
    if (!output.is_object() || !output.contains("marketplaces") ||
        !output["marketplaces"].is_array()) {
      return out;
    }
    for (const json::Value& e : output["marketplaces"]) {
      auto name = json_string_field(e, "name");
      if (!e.is_object() || !name) {
        continue;
      }
      MarketplaceEntry m{*name, std::nullopt, json_string_field(e, "root"), false};
      const toml::Item* entry = declared ? declared->get(*name) : nullptr;
      if (entry != nullptr) {
        // Being declared is enough to make an entry removable, even when its source is absent or
        // not a string.
        m.removable = true;
        const toml::Table* t = entry->as_table_like();
        const toml::Item* src = t ? t->get("source") : nullptr;
        const std::string* s = src && src->as_value() ? src->as_value()->as_string() : nullptr;
        if (s != nullptr) {
          m.source = strip_extended_prefix(*s);
        }
      }
      out.push_back(std::move(m));
    }
    return out;
  }
  if (!output.is_array()) {
    return out;
  }
  for (const json::Value& e : output) {
    auto name = json_string_field(e, "name");
    if (!e.is_object() || !name) {
      continue;
    }
    MarketplaceEntry m{*name, std::nullopt, std::nullopt, true};
    if (tool == PluginTool::Claude) {
      m.source = first_field(e, {"repo", "url", "path", "source"});
      m.location = json_string_field(e, "installLocation");
    } else {
      // The source may be a plain string or an object. In an object, "path" is both the last
      // choice for the source and the location: {"path":"/p"} fills both with "/p", while adding a
      // "url" moves the source to that and leaves the location.
      auto src = e.find("source");
      if (src != e.end() && src->is_string()) {
        m.source = src->get<std::string>();
      } else if (src != e.end() && src->is_object()) {
        m.source = first_field(*src, {"url", "repo", "git", "path"});
        m.location = json_string_field(*src, "path");
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::expected<std::vector<MarketplaceEntry>, std::string> list_tool_marketplaces(
    PluginTool tool, const PluginCliContext& context, std::string_view codex_config_text) {
  // Refused before any process starts, so the other tools get a clear message instead of their own
  // program's complaint about an unknown command.
  if (tool != PluginTool::Claude && tool != PluginTool::Codex && tool != PluginTool::Grok) {
    return std::unexpected(
        fmt::format("{} does not support {}", plugin_tool_program(tool), "marketplace management"));
  }
  auto output =
      run_tool_cli_json(tool, context, {"plugin", "marketplace", "list", "--json"}, kListTimeout);
  if (!output) {
    return std::unexpected(output.error());
  }
  return marketplace_entries(tool, *output, codex_config_text);
}

// The returned text is the failure, so an empty optional means success. A zero exit is not enough:
// the printed object must also report "ok".
std::optional<std::string> refresh_marketplace(PluginTool tool, const PluginCliContext& context,
                                               std::string_view name) {
  auto out = run_plugin_cli(tool, context,
                            {"plugin", "marketplace", "update", std::string(name), "--json"},
                            kMarketplaceUpdateTimeout);
  if (!out) {
    return fmt::format("{}: {}", name, out.error());
  }
  if (auto outcome = read_plugin_cli_outcome(*out); !outcome) {
    return fmt::format("{}: {}", name, outcome.error());
  }
  return std::nullopt;
}

bool is_plugin_name(std::string_view text) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The empty test must come first, because both front() and begin() + 1 need at least one
  // character. Requiring a letter or digit at the start also keeps a name from being read as a
  // command-line option.
  if (text.empty() || !alnum(text.front())) {
    return false;
  }
  return std::all_of(text.begin() + 1, text.end(),
                     [&](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; });
}

namespace {

std::string invalid_id(std::string_view id) { return fmt::format("Invalid plugin id: {}", id); }

// Pi package sources: not empty, not padded, at most 512 bytes, no control characters.
bool pi_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 512 || core::trim_white_space(id).size() != id.size()) {
    return false;
  }
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto u = static_cast<unsigned char>(id[i]);
    const bool c1 = u == 0xC2 && i + 1 < id.size() &&
                    static_cast<unsigned char>(id[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(id[i + 1]) <= 0x9F;
    if (u < 0x20 || u == 0x7f || c1) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> validate_plugin_at_marketplace_id(std::string_view id) {
  // Splitting at the first "@" is enough, because a second one lands in the marketplace part,
  // where it is not an allowed character. "fmt@official" passes; "a@b@c" and "@official" do not.
  const auto at = id.find('@');
  if (at == std::string_view::npos || !is_plugin_name(id.substr(0, at)) ||
      !is_plugin_name(id.substr(at + 1))) {
    return invalid_id(id);
  }
  return std::nullopt;
}

// The result is the error text, so none means the id is valid. Cases that break out of the switch
// fall to the plain name rule at the end.
std::optional<std::string> validate_plugin_id(PluginTool tool, std::string_view id) {
  switch (tool) {
    case PluginTool::Claude:
    case PluginTool::Codex:
    case PluginTool::Mcode:
      return validate_plugin_at_marketplace_id(id);
    case PluginTool::Grok:
      break;
    case PluginTool::Openclaw:
      if (id.starts_with('@')) {
        const auto slash = id.find('/');
        // Scoped names: for "@acme/tool" the slash is at 5, so the parts are "acme" and "tool". An
        // empty scope as in "@/tool" or a second slash fails the name rule.
        if (slash != std::string_view::npos && is_plugin_name(id.substr(1, slash - 1)) &&
            is_plugin_name(id.substr(slash + 1))) {
          return std::nullopt;
        }
        return invalid_id(id);
      }
      break;
    case PluginTool::Pi:
      return pi_id_ok(id) ? std::nullopt : std::optional(invalid_id(id));
    case PluginTool::Agy:
      // A minus sign followed by digits, such as "-123", is let through here because the plain
      // rule would reject its first character. A lone "-" is still refused.
      if (id.size() > 1 && id.front() == '-' &&
          std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
      break;
  }
  return is_plugin_name(id) ? std::nullopt : std::optional(invalid_id(id));
}

std::expected<PluginActionResult, std::string> run_plugin_cli_plain(
    PluginTool tool, const PluginCliContext& context, const std::vector<std::string>& args,
    std::chrono::seconds timeout) {
  auto out = run_plugin_cli(tool, context, args, timeout);
  if (!out) {
    return std::unexpected(out.error());
  }
  if (!out->success) {
    return std::unexpected(plugin_cli_failure_text(*out));
  }
  // Success rests on the exit status alone; whatever the program printed is dropped.
  return PluginActionResult{.changed = true};
}

std::expected<json::Value, std::string> read_plugin_cli_json(const PluginCliOutput& output) {
  if (!output.success) {
    return std::unexpected(plugin_cli_failure_text(output));
  }
  if (auto v = parse_cli_json_output(output.stdout_text)) {
    return *v;
  }
  // Unreadable output also ends up as null, so callers cannot tell it from a printed null or from
  // no output.
  return json::Value(nullptr);
}

std::expected<json::Value, std::string> read_plugin_cli_outcome(const PluginCliOutput& output) {
  auto v = parse_cli_json_output(output.stdout_text);
  if (v && v->is_object()) {
    auto outcome = v->find("outcome");
    // Both signs are needed: an "ok" object from a failed exit is not accepted. The object is read
    // whatever the exit status, so that a failing program's own message can be used.
    if (output.success && outcome != v->end() && outcome->is_string() &&
        outcome->get<std::string>() == "ok") {
      return *v;
    }
    // Tested before "message", so an object carrying both is reported as needing confirmation in a
    // terminal.
    auto shown = v->find("shownCommand");
    if (shown != v->end() && shown->is_object()) {
      return std::unexpected(std::string(kNeedsTerminalConfirm));
    }
    if (auto message = json_string_field(*v, "message")) {
      return std::unexpected(*message);
    }
  }
  if (output.success) {
    // The program said it succeeded but not what it did: say what was expected and quote what
    // came, shortened, rather than passing the bare output off as the error.
    constexpr std::size_t kQuoted = 200;
    const std::string_view got = core::trim_white_space(output.stdout_text);
    std::string quoted = got.empty() ? std::string("(no output)") : core::first_chars(got, kQuoted);
    // Length is counted in code points, not bytes: 200 three-byte characters are 600 bytes and
    // still get no ellipsis, while 201 characters do.
    if (core::code_point_count(got) > kQuoted) {
      quoted += "…";
    }
    return std::unexpected(fmt::format(
        "Unexpected answer: expected a JSON object with \"outcome\": \"ok\", got: {}", quoted));
  }
  return std::unexpected(plugin_cli_failure_text(output));
}

}  // namespace tallowby::services::plugins
