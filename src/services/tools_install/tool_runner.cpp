/*
 * Turns a tool id and a request into one child process and returns its captured output, or an
 * error text the caller can show. Control runs from checks to lookup to launch: the id, arguments
 * and environment are judged before an installation is searched for, and the executable found
 * supplies both the program and the folder put on PATH. The availability check and the run share
 * one lookup, so they agree on what counts as installed. No state is kept between calls; what
 * depends on the machine comes in through ToolHost.
 */
#include "services/tools_install/tool_runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "services/tools_install/process.hpp"
#include "services/tools_install/tool_table.hpp"

namespace tallowby::services::tools_install {

namespace {

bool has_control_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) {
      return true;
    }
    // U+0080..U+009F in UTF-8: C2 80..C2 9F.
    if (b == 0xc2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) {
        return true;
      }
    }
  }
  return false;
}

// A name holding white space or a control character, or "=", never reaches a child; nor a value
// with a control character other than tab.
bool env_item_ok(std::string_view name, std::string_view value) {
  // has_control_char is applied to the name alone, because it would also refuse the tab that a
  // value may hold.
  if (!platform::is_valid_env_entry(name, value) || has_control_char(name)) {
    return false;
  }
  for (char c : name) {
    if (c == ' ' || c == '\t') {
      return false;
    }
  }
  return value.find('\0') == std::string_view::npos;
}

// Rounds up, so a limit below one second does not read as zero: 1500 ms gives "2" and 1 ms gives
// "1".
std::string seconds_of(std::chrono::milliseconds t) {
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(t).count());
}

}  // namespace

bool is_shell_safe_word(std::string_view text) {
  // all_of is true for an empty range, so the empty word needs its own refusal.
  if (text.empty()) {
    return false;
  }
  // The ASCII ranges are spelled out, so the locale has no influence. "--output-format" passes;
  // "--model=x" fails on the equals sign.
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
  });
}

std::expected<std::filesystem::path, std::string> locate_native_tool(const ToolHost& host,
                                                                     std::string_view tool) {
  // The fallback below recognises "not installed" by comparing the error text. Rewording that text
  // in resolve_default_installation would silently turn the fallback off; other lookup errors are
  // passed on unchanged.
  auto found = resolve_default_installation(host, tool);
  if (found) {
    return found->path;
  }
  // Claude Desktop carries its own Claude Code: the last resort when none is installed.
  if (tool == "claude" && found.error() == fmt::format("{} is not installed", "claude") &&
      host.claude_desktop_cli) {
    if (auto carried = host.claude_desktop_cli()) {
      return *carried;
    }
  }
  return std::unexpected(found.error());
}

std::optional<std::string> check_native_tool_available(const ToolHost& host,
                                                       std::string_view tool) {
  if (find_tool_spec(tool) == nullptr) {
    return fmt::format("Unsupported tool: {}", tool);
  }
  auto found = locate_native_tool(host, tool);
  if (!found) {
    return found.error();
  }
  return std::nullopt;
}

std::expected<platform::CapturedRun, std::string> resolve_native_tool_executable(
    const ToolHost& host, std::string_view tool, std::vector<std::string> args) {
  if (find_tool_spec(tool) == nullptr) {
    return std::unexpected(fmt::format("Unsupported tool: {}", tool));
  }
  // Asks for the default installation directly, without the Claude Desktop fallback of
  // locate_native_tool. The arguments are handed on as given, without the word check that
  // run_tool_cli makes.
  auto found = resolve_default_installation(host, tool);
  if (!found) {
    return std::unexpected(found.error());
  }
  // A bare file name has no folder that could be put on PATH.
  if (!found->path.has_parent_path()) {
    return std::unexpected(fmt::format("Invalid {} executable path", tool));
  }
  const std::string path = host.effective_path ? host.effective_path() : std::string();
  return platform::CapturedRun{.program = found->path,
                               .args = std::move(args),
                               .env = {{"PATH", path_with_folder_of(found->path, path)}}};
}

std::expected<platform::CapturedOutput, std::string> run_tool_cli(const ToolHost& host,
                                                                  const ToolRunRequest& request) {
  const std::string& tool = request.tool;
  if (find_tool_spec(tool) == nullptr) {
    return std::unexpected(fmt::format("Unsupported tool: {}", tool));
  }
  // Runs before the --gemini_dir argument is added, since that one holds an equals sign and
  // perhaps blanks, which this check refuses.
  if (!std::ranges::all_of(request.args, is_shell_safe_word)) {
    return std::unexpected("Invalid tool command arguments");
  }
  std::optional<std::string> agy_dir;
  if (tool == "agy") {
    // The first item of this name decides. It is read here but not taken out, so the child gets it
    // as a variable as well as an argument.
    for (const auto& [name, value] : request.env) {
      if (name == "TALLOWBY_AGY_CONFIG_DIR") {
        if (has_control_char(value)) {
          return std::unexpected("Invalid Antigravity configuration directory");
        }
        agy_dir = value;
        break;
      }
    }
  }
  for (const auto& [name, value] : request.env) {
    if (!env_item_ok(name, value)) {
      return std::unexpected(fmt::format("invalid env for {}", name));
    }
  }
  auto exe = locate_native_tool(host, tool);
  if (!exe) {
    return std::unexpected(exe.error());
  }
  if (!exe->has_parent_path()) {
    return std::unexpected(fmt::format("Invalid {} executable path", tool));
  }
  const std::string path = host.effective_path ? host.effective_path() : std::string();
  platform::CapturedRun run;
  run.program = *exe;
  run.args = request.args;
  if (agy_dir) {
    run.args.push_back("--gemini_dir=" + *agy_dir);
  }
  // PATH goes in first so that a PATH item of the request comes after it and can replace it.
  run.env.emplace_back("PATH", path_with_folder_of(*exe, path));
  for (const auto& item : request.env) {
    run.env.push_back(item);
  }
  run.working_dir = request.working_dir;
  if (request.timeout) {
    // A limit of zero or less becomes 1 ms, so it still acts as a limit.
    run.timeout = std::max(*request.timeout, std::chrono::milliseconds(1));
  }
  auto out = host.run(run);
  if (!out) {
    // A timeout gets its own text with the requested limit rounded up, so 1500 ms reads "after
    // 2s"; other start or run failures share the general text.
    if (out.error().code == std::errc::timed_out) {
      return std::unexpected(
          fmt::format("Command timed out after {}s",
                      seconds_of(request.timeout.value_or(std::chrono::milliseconds{0}))));
    }
    return std::unexpected(fmt::format("Failed to run tool: {}", out.error().display()));
  }
  return std::move(*out);
}

}  // namespace tallowby::services::tools_install
