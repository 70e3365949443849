/*
 * Runs the Antigravity CLI's `models` command and turns its tab-separated output into model
 * entries. list_agy_models has two ways in: with a key it builds a temporary configuration root
 * and passes the credentials through the child's environment; without one it uses the user's own
 * configuration, after checking that it can be read. Both ways share the command set-up, the run
 * and the mapping of failures to fixed texts. The output then goes through parse_agy_model_list,
 * which skips lines it cannot use instead of failing.
 */
#include "services/model_fetch/agy_models.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "core/fs.hpp"
#include "core/unicode.hpp"
#include "proxy/child_proxy_env.hpp"
#include "services/accounts/agy_usage.hpp"
#include "tools/antigravity/config.hpp"

namespace tallowby::services::model_fetch {
namespace {

namespace stdfs = std::filesystem;

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '_';
}

// Works on code points because single bytes would mislead: "É" is C3 89 in UTF-8, and 0x89 alone
// would look like a control from the 0x7F to 0x9F range. Invalid bytes are not counted as
// controls.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const core::Utf8Char c = core::decode_utf8(text, i);
    if (c.valid && (c.code_point < 0x20 || (c.code_point >= 0x7F && c.code_point <= 0x9F))) {
      return true;
    }
    i += c.len;
  }
  return false;
}

// Trimming only decides whether a value is there; the value itself is returned untrimmed.
std::optional<std::string> given(const std::optional<std::string>& value) {
  if (!value || core::trim_white_space(*value).empty()) {
    return std::nullopt;
  }
  return value;
}

// Removes the throw-away root on every way out.
struct TempRoot {
  // Empty until a folder has been made, so the destructor does nothing for runs without a key.
  // Copying is deleted because a copy's end would remove the folder under the other owner.
  std::optional<stdfs::path> path;
  TempRoot() = default;
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  ~TempRoot() {
    if (path) {
      std::error_code ec;
      stdfs::remove_all(*path, ec);
    }
  }
};

}  // namespace

std::vector<FetchedModel> parse_agy_model_list(std::string_view text) {
  std::map<std::string, std::string> by_key;
  std::size_t start = 0;
  // A last line without a newline is read too: for "a\tb" the end is clamped to 3, start becomes 4
  // and the loop stops.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    // Trimming the whole line first drops a trailing "\r". It also takes the tab from a line with
    // an empty key or an empty model, which is then skipped for having no tab.
    const std::string_view line = core::trim_white_space(text.substr(start, end - start));
    start = end + 1;
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      continue;
    }
    const std::string_view key = line.substr(0, tab);
    const std::string_view model = core::trim_white_space(line.substr(tab + 1));
    if (key.empty() || !std::all_of(key.begin(), key.end(), is_key_char) || model.empty() ||
        has_control(model)) {
      continue;
    }
    by_key.try_emplace(std::string(key), std::string(model));
  }
  std::vector<FetchedModel> out;
  out.reserve(by_key.size());
  for (auto& [key, model] : by_key) {
    // The key only removes duplicates and sets the order; the model text becomes the id.
    out.push_back({.id = std::move(model), .owned_by = std::nullopt});
  }
  return out;
}

Outcome<std::vector<FetchedModel>> list_agy_models(const AgyModelsEnv& env,
                                                   const std::optional<std::string>& api_key,
                                                   const std::optional<std::string>& base_url) {
  namespace agy = tools::antigravity;
  const std::optional<std::string> key = given(api_key);
  const std::optional<std::string> base = given(base_url);
  const std::optional<stdfs::path> override_dir =
      env.config_dir_override ? env.config_dir_override() : std::nullopt;
  if (!key) {
    const stdfs::path settings =
        agy::agy_settings_json_path(agy::agy_config_dir(override_dir, env.home));
    std::error_code ec;
    // A settings file that exists but cannot be read ends the call with its own error before the
    // program is looked for. A missing file is fine.
    if (stdfs::exists(settings, ec)) {
      if (auto live = agy::agy_read_live(agy::agy_config_dir(override_dir, env.home)); !live) {
        return std::unexpected(live.error().display());
      }
    }
  }
  const std::optional<stdfs::path> program = env.find_agy ? env.find_agy() : std::nullopt;
  if (!program) {
    return std::unexpected(std::string(kAgyNotFound));
  }
  agy::AgyCommand command = accounts::new_agy_command(
      *program, env.global_proxy_url ? env.global_proxy_url() : std::nullopt,
      tallowby::proxy::own_env_has_no_proxy());
  agy::harden_agy_command(command);
  // Cleared for both ways, so earlier values do not decide which account is used; only the branch
  // with a key sets them again.
  for (const char* name : {"GEMINI_API_KEY", "GOOGLE_GEMINI_BASE_URL"}) {
    command.env.erase(name);
    command.env_remove.emplace_back(name);
  }
  TempRoot root;
  if (key) {
    if (!env.make_temp_dir) {
      return std::unexpected(std::string("no private temporary folder for the Antigravity CLI"));
    }
    auto made = env.make_temp_dir();
    if (!made) {
      return std::unexpected(made.error().display());
    }
    // Recorded before anything is written into the folder, so it is also removed when one of the
    // next steps fails.
    root.path = *made;
    if (auto dir = core::fs::create_dir_all_checked(agy::agy_cli_dir(*made)); !dir) {
      return std::unexpected(dir.error().display());
    }
    if (auto written = core::fs::write_file_atomic(agy::agy_settings_json_path(*made),
                                                   kAgyThrowAwaySettings);
        !written) {
      return std::unexpected(written.error().display());
    }
    command.args.push_back("--gemini_dir=" + made->string());
    command.cwd = *made;
    command.env["GEMINI_API_KEY"] = *key;
    // The endpoint matters only together with a key; without one a given base URL has no effect.
    if (base) {
      command.env["GOOGLE_GEMINI_BASE_URL"] = *base;
    }
  } else {
    if (override_dir) {
      command.args.push_back("--gemini_dir=" + override_dir->string());
    }
    agy::command_cwd_or_home(command, env.home);
  }
  command.args.emplace_back("models");
  const platform::CapturedRun run = accounts::agy_captured_run(command, env.timeout);
  auto done = env.run ? env.run(run) : platform::run_captured(run);
  // Only a time-out has its own text; any other failure to run the program is reported as not
  // found.
  if (!done) {
    if (done.error().kind == ErrorKind::Io && done.error().code == std::errc::timed_out) {
      return std::unexpected(std::string(kAgyTimedOut));
    }
    return std::unexpected(std::string(kAgyNotFound));
  }
  if (done->status != 0) {
    return std::unexpected(std::string(kAgyListFailed));
  }
  return parse_agy_model_list(core::utf8_lossy(done->stdout_text));
}

}  // namespace tallowby::services::model_fetch
