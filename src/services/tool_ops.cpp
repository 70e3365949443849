/*
 * Turns a tool's file or the run of a tool's program into a value, or into error text that can be
 * shown. The commands take an injected runner and test its result twice: first for a run that
 * could not be finished, then for a program that reported failure. Plugin runs arrive as decoded
 * text and go straight to the failure-text helpers. The model listing arrives as raw bytes, so it
 * passes through decode_process_output before being parsed or quoted. No state is kept between
 * calls, but decoding can depend on the process's locale variables.
 */
#include "services/tool_ops.hpp"

#include <fmt/format.h>
#include <iconv.h>

#include <algorithm>
#include <cstdlib>

#include "core/fs.hpp"
#include "core/reverse_search.hpp"
#include "core/unicode.hpp"
#include "services/plugins/cli.hpp"
#include "services/provider/tool_cli.hpp"
#include "tools/opencode/model_line.hpp"

namespace tallowby::services {
namespace {

// The pieces are views into `s`, so the text must outlive the result. What follows the last
// newline is added even when empty: "a\n" gives "a" and "", and empty input gives one empty line.
// A '\r' stays at the end of its line.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Keeps the first `max` characters (code points) of valid UTF-8 text; true when it cut.
bool truncate_chars(std::string& s, std::size_t max) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Testing before the next character is decoded means that text of exactly `max` characters is
    // left whole and reports false. With a limit of 3, "abc" runs off the end of the loop, while
    // "abcd" is resized to 3 bytes and reports true.
    if (count == max) {
      s.resize(i);
      return true;
    }
    // Stepping by the decoded length keeps `i` on a character boundary, so the resize above cannot
    // split a multi-byte character.
    i += core::decode_utf8(s, i).len;
    ++count;
  }
  return false;
}

// Cleans one stream's lines for the failure text; empty when nothing is left.
std::string cleaned_lines(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = core::trim_ascii_space(raw);
    if (line.empty() || line.starts_with("WARNING:")) {
      continue;
    }
    static constexpr std::string_view kCross = "\u2718";
    while (line.starts_with(kCross)) {
      line.remove_prefix(kCross.size());
    }
    // Without this trim the space after the cross would hide the "Error:" prefix from the next
    // test.
    line = core::trim_ascii_space(line);
    while (line.starts_with("Error:")) {
      line.remove_prefix(6);
    }
    kept.emplace_back(core::trim_ascii_space(line));
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) {
      out += '\n';
    }
    out += kept[i];
  }
  return out;
}

// "TypeError: ..." followed by "Node.js v20.1.0" at the end of standard error.
std::optional<std::string> node_crash_summary(std::string_view stderr_text) {
  const auto lines = split_lines(stderr_text);
  auto cursor = core::reverse_cursor(lines);
  // The search starts from the last line, and the callback turns down blank lines, so empty lines
  // after the version do not hide it.
  const auto version = core::last_meaningful_output_line(cursor, [](std::string_view line) {
    const auto trimmed = core::trim_ascii_space(line);
    return trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  });
  if (!version || version->size() <= 8 || !version->starts_with("Node.js v")) {
    return std::nullopt;
  }
  // Both parts are needed. A trace that ends in "TypeError: x" and "Node.js v20.1.0" gives
  // "TypeError: x (Node.js v20.1.0)"; without an error line the caller goes on to the cleaned
  // lines instead.
  if (auto line = plugins::node_error_line(lines)) {
    return fmt::format("{} ({})", *line, *version);
  }
  return std::nullopt;
}

// Applies the line limit first and the character limit to what is left, so the newlines between
// kept lines count towards the 800 characters. The text must be valid UTF-8 for the character
// count to hold.
std::string shorten_failure_text(std::string_view text) {
  const auto lines = split_lines(text);
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < 10; ++i) {
    if (i > 0) {
      out += '\n';
    }
    out += lines[i];
  }
  // The two branches exclude each other, so text over both limits still gets a single ellipsis. It
  // is added after the cut: 12 short lines give 10 lines plus the mark, and a longer text gives
  // 800 characters plus the mark.
  if (truncate_chars(out, 800)) {
    out += "\u2026";
  } else if (lines.size() > 10) {
    out += "\u2026";
  }
  return out;
}

}  // namespace

// ---- Claude Code plan -----------------------------------------------------------------------

json::Value ClaudeDefaultPlan::to_json() const {
  json::Value v = json::Value::object();
  v["subscriptionType"] = subscription_type;
  // Both arms are wrapped in json::Value because the conditional operator needs a common type for
  // the string and the null.
  v["rateLimitTier"] = rate_limit_tier ? json::Value(*rate_limit_tier) : json::Value(nullptr);
  return v;
}

std::optional<ClaudeDefaultPlan> read_claude_default_plan(
    const std::filesystem::path& claude_config_dir) {
  auto text = core::fs::read_file_bytes(claude_config_dir / ".credentials.json");
  if (!text) {
    return std::nullopt;
  }
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  auto oauth = parsed->find("claudeAiOauth");
  if (oauth == parsed->end() || !oauth->is_object()) {
    return std::nullopt;
  }
  // A missing key, a value that is not a string and a blank string all give nullopt, so the
  // callers below need a single test. The trimmed view points into the parsed document and is
  // copied before it is returned.
  auto field = [&](const char* key) -> std::optional<std::string> {
    auto it = oauth->find(key);
    if (it == oauth->end() || !it->is_string()) {
      return std::nullopt;
    }
    std::string_view value = core::trim_ascii_space(it->get_ref<const std::string&>());
    if (value.empty()) {
      return std::nullopt;
    }
    return std::string(value);
  };
  auto subscription = field("subscriptionType");
  if (!subscription) {
    return std::nullopt;
  }
  // The subscription is required, but the tier is passed on as it is: a file without a usable
  // "rateLimitTier" still yields a plan.
  return ClaudeDefaultPlan{std::move(*subscription), field("rateLimitTier")};
}

// ---- plugin runs ----------------------------------------------------------------------------

json::Value PluginActionResult::to_json() const {
  json::Value v = json::Value::object();
  v["changed"] = changed;
  v["message"] = message ? json::Value(*message) : json::Value(nullptr);
  if (needs_configuration) {
    v["needsConfiguration"] = true;
  }
  return v;
}

std::string plugin_cli_failure_text(const PluginCliOutput& output) {
  // The crash summary has to come before the general cleaning, because shortening keeps the start
  // of a text and a long trace would lose the version line at its end.
  if (auto node = node_crash_summary(output.stderr_text)) {
    return shorten_failure_text(*node);
  }
  std::string text = cleaned_lines(output.stderr_text);
  // The test is on the cleaned text, so standard error that holds nothing but "WARNING:" lines
  // also falls through to standard output.
  if (text.empty()) {
    text = cleaned_lines(output.stdout_text);
  }
  if (text.empty()) {
    return "Command failed";
  }
  return shorten_failure_text(text);
}

std::string agy_plugin_error_text(const PluginCliOutput& output) {
  std::string text = plugin_cli_failure_text(output);
  // The phrase is looked for in the shortened text, in any letter case. Text that the line or
  // character limit cut off cannot produce the code.
  if (core::ascii_lower(text).find("plugin is in use by another process") != std::string::npos) {
    return "PLUGIN_IN_USE";
  }
  return text;
}

std::expected<PluginActionResult, std::string> agy_install_plugin(std::string_view plugin_id,
                                                                  const PluginCliRunner& run) {
  auto output = run({"plugin", "install", std::string(plugin_id)}, kAgyInstallTimeout);
  // The runner's own error is handed on word for word; the "PLUGIN_IN_USE" check applies just to
  // programs that ran and reported failure.
  if (!output) {
    return std::unexpected(std::move(output.error()));
  }
  if (!output->success) {
    return std::unexpected(agy_plugin_error_text(*output));
  }
  const std::string_view out = output->stdout_text;
  // When there is no newline, find gives npos and substr takes the whole output, so one-line
  // output needs no special case. A notice on the second line or later has no effect.
  const std::string first_line = core::ascii_lower(out.substr(0, out.find('\n')));
  // `changed` follows from the successful exit alone. A first line such as "Installed, disabled
  // until configured" also sets needs_configuration.
  return PluginActionResult{true, std::nullopt,
                            first_line.find("disabled until") != std::string::npos};
}

// Uses the same two error stages as agy_install_plugin, so a busy plugin yields the same
// "PLUGIN_IN_USE" code on removal.
std::expected<PluginActionResult, std::string> agy_uninstall_plugin(std::string_view plugin_id,
                                                                    const PluginCliRunner& run) {
  auto output = run({"plugin", "uninstall", std::string(plugin_id)}, kAgyUninstallTimeout);
  if (!output) {
    return std::unexpected(std::move(output.error()));
  }
  if (!output->success) {
    return std::unexpected(agy_plugin_error_text(*output));
  }
  return PluginActionResult{true, std::nullopt, false};
}

// ---- tool program runs ----------------------------------------------------------------------

namespace {

// The character set the user's locale names (LC_ALL, else LC_CTYPE, else LANG: the text after
// "." and before "@"); none for UTF-8 or no locale.
std::optional<std::string> locale_charset() {
  // The first variable that is set and not empty decides, even if it names no character set: with
  // LC_ALL=C and LANG=de_DE.ISO-8859-1 the result is none, because LANG is not reached.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') {
      continue;
    }
    std::string_view text(v);
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view charset = text.substr(dot + 1);
    // For "de_DE.ISO-8859-15@euro" this leaves "ISO-8859-15". Without an "@" the find gives npos
    // and the whole rest is kept.
    charset = charset.substr(0, charset.find('@'));
    const std::string lower = core::ascii_lower(charset);
    // UTF-8 is of no use to the caller, which asks for a character set after the bytes have
    // already failed the UTF-8 check.
    if (charset.empty() || lower == "utf-8" || lower == "utf8") {
      return std::nullopt;
    }
    return std::string(charset);
  }
  return std::nullopt;
}

// The bytes converted from `charset` to UTF-8; none when the set is unknown or a byte does not
// belong to it.
std::optional<std::string> decode_with_charset(std::string_view bytes, const std::string& charset) {
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  // iconv_open reports failure as the value -1 cast to its handle type, not as a null pointer.
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return std::nullopt;
  }
  // Four output bytes for each input byte, plus 16 spare, lets one iconv call do the work: 10
  // input bytes get a buffer of 56. If the result still did not fit, iconv would return -1 and the
  // conversion would count as failed.
  std::string out(bytes.size() * 4 + 16, '\0');
  // The cast is there because iconv takes a non-const input pointer. It moves the pointer forward
  // and does not write to the bytes.
  char* in_ptr = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* out_ptr = out.data();
  std::size_t out_left = out.size();
  // The result is kept in a variable so that the descriptor can be closed before the checks, which
  // releases it on success and failure alike.
  const std::size_t rc = ::iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  ::iconv_close(cd);
  // A return value above zero counts characters converted in a non-reversible way and is accepted;
  // -1 means failure. Input left over also rejects the result, so partly converted text is not
  // returned.
  if (rc == static_cast<std::size_t>(-1) || in_left != 0) {
    return std::nullopt;
  }
  // iconv has lowered `out_left` by what it wrote, so this drops the unused zero bytes at the end.
  out.resize(out.size() - out_left);
  if (out.empty() || !core::is_valid_utf8(out)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string decode_process_output(std::string_view bytes) {
  if (bytes.empty()) {
    return {};
  }
  // This check must come before the locale. In a single-byte character set such as ISO-8859-1 any
  // byte can be decoded, so valid UTF-8 would be turned into wrong characters without an error.
  if (core::is_valid_utf8(bytes)) {
    return std::string(bytes);
  }
  if (auto charset = locale_charset()) {
    if (auto text = decode_with_charset(bytes, *charset)) {
      return std::move(*text);
    }
  }
  // Reached when the locale gives no usable character set or the conversion failed, so a caller
  // gets text in every case.
  return core::utf8_lossy(bytes);
}

// ---- OpenCode models ------------------------------------------------------------------------

json::Value OpenCodeModelId::to_json() const {
  json::Value v = json::Value::object();
  v["providerId"] = provider_id;
  v["modelId"] = model_id;
  return v;
}

// The returned lambda captures nothing, so it can be stored and called later without keeping any
// other object alive.
ToolCliRunner managed_tool_cli_runner() {
  return [](const ToolCliRequest& request) -> std::expected<ToolCliOutput, std::string> {
    auto out = provider::run_tool_cli({.tool = request.tool,
                                       .args = request.args,
                                       .timeout = request.timeout,
                                       .env = request.env,
                                       .working_dir = request.working_dir});
    if (!out) {
      return std::unexpected(out.error().display());
    }
    // A program that exits with a non-zero status still counts as a finished run here, so callers
    // must look at exit_code themselves. The streams are moved on undecoded.
    return ToolCliOutput{.exit_code = out->status,
                         .stdout_bytes = std::move(out->stdout_text),
                         .stderr_bytes = std::move(out->stderr_text)};
  };
}

std::vector<OpenCodeModelId> parse_opencode_models_output(std::string_view text) {
  std::vector<OpenCodeModelId> out;
  for (std::string_view raw : split_lines(text)) {
    if (raw.ends_with('\r')) {
      raw.remove_suffix(1);
    }
    // Lines that the parser does not accept are skipped without an error, so other output among
    // the models does not spoil the list.
    if (auto pair = tools::opencode::parse_opencode_model_line(raw)) {
      out.push_back({std::move(pair->first), std::move(pair->second)});
    }
  }
  // std::unique drops only neighbouring equals, so the sort has to come first: "b/x", "a/y", "b/x"
  // becomes "a/y", "b/x".
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<std::vector<OpenCodeModelId>, std::string> list_opencode_models(
    const std::filesystem::path& opencode_config_dir, const ToolCliRunner& run) {
  const std::string dir = opencode_config_dir.string();
  ToolCliRequest request{
      .tool = "opencode",
      .args = {"models"},
      .timeout = kOpenCodeModelsTimeout,
      .env = {{"OPENCODE_CONFIG_DIR", dir}, {"OPENCODE_DISABLE_PROJECT_CONFIG", "true"}},
      .working_dir = opencode_config_dir,
  };
  auto output = run(request);
  if (!output) {
    return std::unexpected(std::move(output.error()));
  }
  // A successful run in which no line is a model gives an empty list, not an error.
  if (output->exit_code == 0) {
    return parse_opencode_models_output(decode_process_output(output->stdout_bytes));
  }
  const std::string err = decode_process_output(output->stderr_bytes);
  const std::string out = decode_process_output(output->stdout_bytes);
  // `detail` is a view into `err` or `out`. Both strings are named locals so that they live until
  // the message has been formatted.
  std::string_view detail = core::trim_ascii_space(err);
  if (detail.empty()) {
    detail = core::trim_ascii_space(out);
  }
  if (detail.empty()) {
    return std::unexpected("Failed to load OpenCode models");
  }
  return std::unexpected(fmt::format("Failed to load OpenCode models: {}", detail));
}

// ---- DeepSeek Harness files -----------------------------------------------------------------

std::filesystem::path dsh_session_logs_dir(const std::filesystem::path& dsh_home) {
  return dsh_home / "sessions";
}

}  // namespace tallowby::services
