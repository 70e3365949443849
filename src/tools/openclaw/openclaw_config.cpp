/*
 * Reads OpenClaw's JSON5 config and rewrites one top-level section at a time, so that comments and
 * layout elsewhere in the file survive. Readers parse the file into a JSON value and pick out a
 * part; a missing file reads as the default document. Writers build the new value of a whole
 * section from such a read and pass it to `write_section`, which has `splice_section` produce the
 * new text, then takes the lock, compares the file with its earlier read, backs it up and replaces
 * it. Health warnings are computed from the parsed document and returned with the outcome; they do
 * not stop a write.
 */
#include "tools/openclaw/openclaw_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <system_error>

#include "core/fs.hpp"
#include "core/guarded_write.hpp"
#include "core/jsonc.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::openclaw {

namespace {

// Starting text for a missing file. It must hold the same content as `default_document`: readers
// see that value while `splice_section` edits this text, and a difference would make the first
// write disagree with what was read.
constexpr std::string_view kTemplate =
    "{\n  models: {\n    mode: 'merge',\n    providers: {},\n  },\n}\n";

// The file's text, or none when its metadata cannot be read; text that is not UTF-8 is an Io
// error naming the file.
Result<std::optional<std::string>> read_text(const fs::path& path) {
  // The error code form of `status` also sets `ec` for a path that does not exist, so a missing
  // file takes the branch below instead of failing.
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) {
    return std::optional<std::string>();
  }
  auto bytes = TRY(core::fs::read_file_snapshot(path));
  if (bytes && !core::is_valid_utf8(*bytes)) {
    return fail(
        AppError::io(path.string(), std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  return bytes;
}

// The error is the bare parser message, so that callers can put their own context before it or, as
// `config_health` does, turn it into a warning.
std::expected<json::Value, std::string> parse_json5(std::string_view text) {
  auto doc = jsonc::read(text);
  if (!doc) {
    return std::unexpected(doc.error().message);
  }
  return jsonc::to_value(doc->root);
}

HealthWarning warning(std::string code, std::string message, std::string path) {
  return {std::move(code), std::move(message), std::move(path)};
}

// Removes `key` by moving the object's last member into its place.
void swap_remove(json::Value& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key)) {
    return;
  }
  // Rebuilds the object in one pass: removing b from {a, b, c, d} writes a, then d in b's place,
  // then c, and skips d at the end, giving {a, d, c}. When `key` is itself the last member,
  // neither branch writes it and the others keep their order.
  json::Value out = json::Value::object();
  auto last = std::prev(object.end());
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) {
      if (it != last) {
        out[last.key()] = *last;
      }
    } else if (it != last) {
      out[it.key()] = *it;
    }
  }
  object = std::move(out);
}

// The object member `key` of `parent`: appended empty when absent, replaced in place by an
// empty object when it is something else.
json::Value& ensure_object(json::Value& parent, const std::string& key) {
  // `parent` must already be an object, which callers ensure through `root_object` or an outer
  // call of this function. The returned reference points into `parent`, so it must not outlive it.
  json::Value& member = parent[key];
  if (!member.is_object()) {
    member = json::Value::object();
  }
  return member;
}

// Lets the section builders index the root without checks. A file whose root is not an object is
// still not overwritten, because `splice_section` parses the text itself and refuses such a root.
json::Value root_object(json::Value root) {
  return root.is_object() ? std::move(root) : json::Value::object();
}

std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form fills the local `tm`; plain `localtime` would share one static buffer
  // between threads.
  localtime_r(&now, &tm);
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y%m%d_%H%M%S", &tm);
  return buf.data();
}

// Decides whether a new key can be written without quotes. The test is narrower than JSON5, taking
// ASCII letters, digits, "_" and "$" and no leading digit; a key such as "my-key" is written in
// double quotes instead.
bool is_identifier(std::string_view key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) {
    return false;
  }
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$';
  });
}

// One indentation step off the end of `text`: a tab, else two spaces, else one space.
std::string_view dedent(std::string_view text) {
  if (text.ends_with('\t')) {
    return text.substr(0, text.size() - 1);
  }
  if (text.ends_with("  ")) {
    return text.substr(0, text.size() - 2);
  }
  if (text.ends_with(' ')) {
    return text.substr(0, text.size() - 1);
  }
  return text;
}

// Backups: "openclaw_<stamp>.json5", then "_1", "_2", ... before the extension.
fs::path free_backup_name(const fs::path& dir, const std::string& stamp) {
  for (int n = 0;; ++n) {
    fs::path candidate = dir / (n == 0 ? fmt::format("openclaw_{}.json5", stamp)
                                       : fmt::format("openclaw_{}_{}.json5", stamp, n));
    std::error_code ec;
    // `symlink_status` does not follow links, so a dangling link counts as a taken name too.
    if (!fs::exists(fs::symlink_status(candidate, ec))) {
      return candidate;
    }
  }
}

// Deletes the oldest backups until `retain` are left. Files count by their extension alone, so any
// .json or .json5 file put in this folder takes part in the count and can be removed.
Status prune_backups(const fs::path& dir, std::uint32_t retain) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> backups;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto ext = it->path().extension();
    if (ext == ".json" || ext == ".json5") {
      std::error_code time_ec;
      // When the time cannot be read, `last_write_time` returns the minimum time, so that file
      // sorts as the oldest and goes first.
      backups.emplace_back(fs::last_write_time(it->path(), time_ec), it->path());
    }
  }
  if (ec) {
    return fail(AppError::io(dir.string(), ec));
  }
  if (backups.size() <= retain) {
    return {};
  }
  std::stable_sort(backups.begin(), backups.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // With 12 backups and a `retain` of 10, indexes 0 and 1 are removed. The early return above
  // keeps this unsigned subtraction from wrapping around.
  for (std::size_t i = 0; i < backups.size() - retain; ++i) {
    std::error_code remove_ec;
    fs::remove(backups[i].second, remove_ec);
    // A backup that cannot be deleted is logged and left, so it does not block the config write
    // that follows pruning.
    if (remove_ec) {
      TLOG_WARN(kLogTarget, "Failed to remove old OpenClaw config backup {}: {}",
                backups[i].second.string(), os_error_text(remove_ec));
    }
  }
  return {};
}

// Converts a part of the document to a model type; `what` is the path shown in the error, so the
// user can find the bad value.
template <class T>
Result<T> convert(const json::Value& v, std::string_view what) {
  auto r = models::from_value<T>(v);
  if (!r) {
    return fail(AppError::config(fmt::format("Failed to parse {}: {}", what, r.error().display())));
  }
  return std::move(*r);
}

// Converts the map entry by entry; the first entry that does not fit fails the whole catalog, so a
// caller never gets a partial one.
Result<models::OpenClawModelCatalog> convert_catalog(const json::Value& v) {
  if (!v.is_object()) {
    return fail(AppError::config(fmt::format("Failed to parse agents.defaults.models: {}",
                                             models::msg_invalid_type_of(v, "a map"))));
  }
  models::OpenClawModelCatalog out;
  for (const auto& [key, entry] : v.items()) {
    out[key] = TRY(convert<models::OpenClawModelCatalogEntry>(entry, "agents.defaults.models"));
  }
  return out;
}

json::Value catalog_value(const models::OpenClawModelCatalog& catalog) {
  json::Value out = json::Value::object();
  for (const auto& [key, entry] : catalog) {
    out[key] = models::to_value(entry);
  }
  return out;
}

// `agents.defaults` of a document, when root, agents and defaults are all objects.
const json::Value* defaults_of(const json::Value& root) {
  // The result points into `root`, so callers keep the document in a local variable for as long as
  // they use it. A wrong type at any level reads the same as an absent one.
  if (!root.is_object()) {
    return nullptr;
  }
  auto agents = root.find("agents");
  if (agents == root.end() || !agents->is_object()) {
    return nullptr;
  }
  auto defaults = agents->find("defaults");
  return defaults == agents->end() || !defaults->is_object() ? nullptr : &*defaults;
}

// Writes `agents` after `change` edited its `defaults` (created as needed).
Result<WriteOutcome> write_agents(const Files& files,
                                  const std::function<void(json::Value& agents)>& change) {
  // The whole `agents` value is read, changed and written back, so members that `change` does not
  // touch keep their values, while comments inside the section are lost to the fresh rendering.
  json::Value root = root_object(TRY(read_config(files.config)));
  json::Value& agents = ensure_object(root, "agents");
  change(agents);
  return write_section(files, "agents", agents);
}

}  // namespace

json::Value HealthWarning::to_json() const {
  json::Value out = {{"code", code}, {"message", message}};
  if (path) {
    out["path"] = *path;
  }
  return out;
}

// Empty parts are left out instead of written as null: an unchanged file without warnings gives
// {}.
json::Value WriteOutcome::to_json() const {
  json::Value out = json::Value::object();
  if (backup_path) {
    out["backupPath"] = *backup_path;
  }
  if (!warnings.empty()) {
    json::Value list = json::Value::array();
    for (const auto& w : warnings) {
      list.push_back(w.to_json());
    }
    out["warnings"] = std::move(list);
  }
  return out;
}

// ---- file -----------------------------------------------------------------------------------

fs::path openclaw_dir(const fs::path& home, const std::optional<fs::path>& dir_override) {
  // An override is the directory itself; ".openclaw" is not appended to it.
  return dir_override ? *dir_override : home / ".openclaw";
}

fs::path config_path(const fs::path& dir) { return dir / "openclaw.json"; }

json::Value default_document() {
  json::Value models = json::Value::object();
  models["mode"] = "merge";
  models["providers"] = json::Value::object();
  json::Value root = json::Value::object();
  root["models"] = std::move(models);
  return root;
}

// Checks the shape of a few known settings without changing them. A part with an unexpected type
// is either the subject of a warning or passed over, so any parsed document can be given.
std::vector<HealthWarning> config_warnings(const json::Value& doc) {
  std::vector<HealthWarning> out;
  if (!doc.is_object()) {
    return out;
  }
  if (auto tools = doc.find("tools"); tools != doc.end() && tools->is_object()) {
    auto profile = tools->find("profile");
    if (profile != tools->end() && profile->is_string()) {
      const auto& p = profile->get_ref<const std::string&>();
      if (p != "minimal" && p != "coding" && p != "messaging" && p != "full") {
        out.push_back(warning("invalid_tools_profile",
                              fmt::format("tools.profile uses unsupported value '{}'.", p),
                              "tools.profile"));
      }
    }
  }
  // Presence alone triggers the warning, even when `timeoutSeconds` is set as well.
  // `write_agents_defaults` drops this key when it writes.
  if (const json::Value* defaults = defaults_of(doc); defaults && defaults->contains("timeout")) {
    out.push_back(
        warning("legacy_agents_timeout",
                "agents.defaults.timeout is deprecated; use agents.defaults.timeoutSeconds.",
                "agents.defaults.timeout"));
  }
  if (auto env = doc.find("env"); env != doc.end() && env->is_object()) {
    if (auto vars = env->find("vars"); vars != env->end() && !vars->is_object()) {
      out.push_back(
          warning("stringified_env_vars",
                  "env.vars should be an object. The current value looks stringified or malformed.",
                  "env.vars"));
    }
    if (auto shell = env->find("shellEnv"); shell != env->end() && !shell->is_object()) {
      out.push_back(warning(
          "stringified_env_shell_env",
          "env.shellEnv should be an object. The current value looks stringified or malformed.",
          "env.shellEnv"));
    }
  }
  return out;
}

// Text that does not parse is an error here, so a writer stops before it could replace a file it
// does not understand.
Result<json::Value> read_config(const fs::path& path) {
  auto text = TRY(read_text(path));
  if (!text) {
    return default_document();
  }
  auto value = parse_json5(*text);
  if (!value) {
    return fail(AppError::config("Failed to parse OpenClaw config as JSON5: " + value.error()));
  }
  return std::move(*value);
}

// Reports broken JSON5 as a warning, unlike `read_config`, so a health view can still be shown.
// Read failures and text that is not UTF-8 remain errors.
Result<std::vector<HealthWarning>> config_health(const fs::path& path) {
  auto text = TRY(read_text(path));
  if (!text) {
    return std::vector<HealthWarning>{};
  }
  auto value = parse_json5(*text);
  if (!value) {
    return std::vector<HealthWarning>{
        warning("config_parse_failed",
                "OpenClaw config could not be parsed as JSON5: " + value.error(), path.string())};
  }
  return config_warnings(*value);
}

// ---- section writer -------------------------------------------------------------------------

Result<std::string> splice_section(std::optional<std::string_view> text, std::string_view key,
                                   const json::Value& value) {
  std::string_view working = text ? *text : kTemplate;
  // This parse keeps whitespace and comments in the nodes, which lets `render` at the end give
  // back the untouched parts as they were.
  auto parsed = jsonc::verify_jsonc_round_trip(working);
  if (!parsed) {
    return fail(AppError::config("Failed to parse OpenClaw config as round-trip JSON5 document: " +
                                 parsed.error().display()));
  }
  jsonc::Document doc = std::move(*parsed);
  jsonc::Node& root = doc.root;
  if (root.kind != jsonc::NodeKind::Object) {
    return fail(AppError::config("OpenClaw config root must be a JSON5 object"));
  }
  // One CRLF anywhere in the file makes all newly written line breaks CRLF.
  const std::string nl = working.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

  // A bare {} has no layout to copy, so it gets a line break and two spaces. This must come before
  // `lead` is used, since the indentation is derived from it.
  if (root.members.empty() && root.after_open.empty()) {
    root.after_open = nl + "  ";
  }
  const std::string& lead = root.after_open;
  const auto last_lf = lead.rfind('\n');
  // The indentation of the first member serves for the new text: after "{\n  " it is two spaces
  // and `separator` is "\n  ". A root written on one line has no line break here, so both stay
  // empty and a new member follows its comma directly.
  const std::string indent = last_lf == std::string::npos ? "" : lead.substr(last_lf + 1);
  const std::string separator = last_lf == std::string::npos ? "" : nl + indent;

  std::string section;
  {
    std::string pretty = json::dump_pretty(value);
    std::size_t start = 0;
    bool first = true;
    // Every line after the first gets the file's line ending and the member indentation, so with
    // two spaces the section's closing brace lands in column 2. Line breaks inside strings are
    // escaped in JSON, so splitting at '\n' cannot alter a value.
    while (start <= pretty.size()) {
      auto end = pretty.find('\n', start);
      std::string_view line(pretty.data() + start,
                            (end == std::string::npos ? pretty.size() : end) - start);
      if (!first) {
        section += nl;
        section += indent;
      }
      section += line;
      first = false;
      if (end == std::string::npos) {
        break;
      }
      start = end + 1;
    }
  }
  // Parsed back into nodes, because the document tree takes a node and not text.
  auto section_doc = jsonc::read(section);
  if (!section_doc) {
    return fail(AppError::config("Failed to parse generated JSON5 section: " +
                                 section_doc.error().message));
  }

  // The key's kind is not compared, so `models` and "models" are the same section.
  auto match = std::find_if(root.members.begin(), root.members.end(),
                            [&](const jsonc::Member& m) { return m.key.text == key; });
  if (match != root.members.end()) {
    // Replacing just the value keeps the key's spelling, the comma and the comments around the
    // member.
    match->value = std::move(section_doc->root);
  } else {
    jsonc::Member member;
    if (is_identifier(key)) {
      member.key = {jsonc::KeyKind::Identifier, std::string(key)};
    } else {
      std::string quoted = json::dump_compact(json::Value(std::string(key)));
      // Keeps the JSON escapes but strips the outer quotes, which the key kind already stands for.
      member.key = {jsonc::KeyKind::DoubleQuoted, quoted.substr(1, quoted.size() - 2)};
    }
    member.after_colon = " ";
    member.value = std::move(section_doc->root);
    if (!root.members.empty()) {
      jsonc::Member& previous = root.members.back();
      // The new member goes last and takes over the text that stood before the closing brace. With
      // a trailing comma, "{\n  a: 1,\n}" has "\n" after the comma; that moves behind the new
      // value, and `separator` takes its place, giving "{\n  a: 1,\n  env: {}\n}".
      if (previous.after_comma) {
        member.after_value = std::move(*previous.after_comma);
        previous.after_comma = separator;
      } else {
        // Without a trailing comma the text before the brace hangs on the previous value; it moves
        // on in the same way, and setting `after_comma` adds the missing comma.
        member.after_value = std::move(previous.after_value);
        previous.after_value.clear();
        previous.after_comma = separator;
      }
    } else if (last_lf != std::string::npos) {
      // First member of an empty root: for {} `lead` is "\n  ", so `head` is empty and the closing
      // brace goes on its own line, one step further left than the member. The '\r' of a CRLF is
      // dropped because `nl` brings its own.
      std::string head = lead.substr(0, last_lf);
      if (head.ends_with('\r')) {
        head.pop_back();
      }
      member.after_value = head + nl + std::string(dedent(indent));
    }
    root.members.push_back(std::move(member));
  }
  return jsonc::render(doc);
}

// Builds the new text before taking the lock, then checks under the lock that the text it was
// built from is still current. Everything that can fail on bad content thus fails before a backup
// or write.
Result<WriteOutcome> write_section(const Files& files, std::string_view key,
                                   const json::Value& value) {
  auto first = TRY(read_text(files.config));
  std::string next = TRY(
      splice_section(first ? std::optional<std::string_view>(*first) : std::nullopt, key, value));
  // Runs before the second read, so a change this callback makes to the file is detected below.
  if (files.before_lock) {
    files.before_lock();
  }
  // `guard` must live until the function returns, as it covers the second read, the backup and the
  // write.
  auto guard = TRY(core::fs::lock_file_operations(core::fs::FileTarget::OpenClawConfig));
  auto current = TRY(read_text(files.config));
  // Writing `next` over a changed file would lose the other change. Both sides are optional, so a
  // file created or deleted in between counts as a change too.
  if (current != first) {
    return fail(AppError::config("OpenClaw config changed on disk. Please reload and try again."));
  }
  WriteOutcome outcome;
  // An identical result skips the backup and the write, so repeated saves do not push older
  // backups out; the warnings are still reported.
  if (current && *current == next) {
    auto parsed = parse_json5(next);
    if (!parsed) {
      return fail(AppError::config("Failed to parse unchanged OpenClaw config as JSON5: " +
                                   parsed.error()));
    }
    outcome.warnings = config_warnings(*parsed);
    return outcome;
  }
  // The backup comes first: if it or the pruning fails, the config is still untouched. A file that
  // did not exist has nothing to back up, and `backup_path` stays unset.
  if (current) {
    std::string stamp = files.timestamp ? files.timestamp() : local_timestamp();
    fs::path backup = free_backup_name(files.backup_dir, stamp);
    TRY_VOID(core::fs::write_file_atomic(backup, *current, secret_file()));
    // A `retain` of 0 is raised to 1, since pruning runs after the new backup is written and would
    // otherwise delete that one as well.
    TRY_VOID(prune_backups(files.backup_dir, std::max<std::uint32_t>(files.retain, 1)));
    outcome.backup_path = backup.string();
  }
  TRY_VOID(core::fs::write_file_atomic(files.config, next, owner_only_new_file()));
  // Parsed again to compute warnings from what was written; an error at this point comes after the
  // file has been replaced.
  auto parsed = parse_json5(next);
  if (!parsed) {
    return fail(AppError::config("Failed to parse newly written OpenClaw config as JSON5: " +
                                 parsed.error()));
  }
  outcome.warnings = config_warnings(*parsed);
  TLOG_DEBUG(kLogTarget, "OpenClaw config written to {}", files.config.string());
  return outcome;
}

// ---- providers ------------------------------------------------------------------------------

Result<json::Value> read_providers(const fs::path& path) {
  json::Value root = TRY(read_config(path));
  if (root.is_object()) {
    auto models = root.find("models");
    if (models != root.end() && models->is_object()) {
      auto providers = models->find("providers");
      if (providers != models->end() && providers->is_object()) {
        return *providers;
      }
    }
  }
  return json::Value::object();
}

Result<std::optional<json::Value>> read_provider(const fs::path& path, const std::string& id) {
  json::Value providers = TRY(read_providers(path));
  auto it = providers.find(id);
  return it == providers.end() ? std::nullopt : std::optional<json::Value>(*it);
}

Result<std::vector<std::pair<std::string, models::OpenClawProviderConfig>>> read_provider_configs(
    const fs::path& path) {
  json::Value providers = TRY(read_providers(path));
  std::vector<std::pair<std::string, models::OpenClawProviderConfig>> out;
  for (const auto& [id, entry] : providers.items()) {
    auto config = models::from_value<models::OpenClawProviderConfig>(entry);
    // One entry that does not fit is logged and skipped, so the other providers stay usable.
    if (!config) {
      TLOG_WARN(kLogTarget, "Failed to parse OpenClaw provider '{}': {}", id,
                config.error().display());
      continue;
    }
    out.emplace_back(id, std::move(*config));
  }
  return out;
}

Result<WriteOutcome> upsert_provider(const Files& files, const std::string& id,
                                     const json::Value& value) {
  json::Value root = root_object(TRY(read_config(files.config)));
  // Only a missing section gets the default mode "merge"; an existing `models` object without a
  // mode is left without one.
  if (!root.contains("models")) {
    root["models"] = default_document()["models"];
  }
  json::Value& models = ensure_object(root, "models");
  // An existing id is replaced whole and not merged with the old entry.
  ensure_object(models, "providers")[id] = value;
  return write_section(files, "models", models);
}

Result<WriteOutcome> upsert_provider_config(const Files& files, const std::string& id,
                                            const models::OpenClawProviderConfig& config) {
  return upsert_provider(files, id, models::to_value(config));
}

// Having nothing to remove is a success with an empty outcome: no write, no backup and no
// warnings.
Result<WriteOutcome> remove_provider(const Files& files, const std::string& id) {
  json::Value root = TRY(read_config(files.config));
  if (!root.is_object()) {
    return WriteOutcome{};
  }
  auto models = root.find("models");
  if (models == root.end() || !models->is_object()) {
    return WriteOutcome{};
  }
  auto providers = models->find("providers");
  if (providers == models->end() || !providers->is_object() || !providers->contains(id)) {
    return WriteOutcome{};
  }
  // The last provider moves into the gap, so the order of the remaining entries can change.
  swap_remove(*providers, id);
  return write_section(files, "models", *models);
}

// ---- agent defaults, tools, environment -----------------------------------------------------

Result<std::optional<models::OpenClawAgentsDefaults>> read_agents_defaults(const fs::path& path) {
  json::Value root = TRY(read_config(path));
  if (!root.is_object()) {
    return std::nullopt;
  }
  auto agents = root.find("agents");
  // `defaults` is only tested for presence, so a value of the wrong type reaches `convert` instead
  // of passing as absent, as it would with `defaults_of`.
  if (agents == root.end() || !agents->is_object() || !agents->contains("defaults")) {
    return std::nullopt;
  }
  return TRY(convert<models::OpenClawAgentsDefaults>((*agents)["defaults"], "agents.defaults"));
}

Result<std::optional<models::OpenClawDefaultModel>> read_default_model(const fs::path& path) {
  json::Value root = TRY(read_config(path));
  const json::Value* defaults = defaults_of(root);
  if (!defaults || !defaults->contains("model")) {
    return std::nullopt;
  }
  return TRY(convert<models::OpenClawDefaultModel>(defaults->at("model"), "agents.defaults.model"));
}

Result<std::optional<models::OpenClawModelCatalog>> read_default_models(const fs::path& path) {
  json::Value root = TRY(read_config(path));
  const json::Value* defaults = defaults_of(root);
  if (!defaults || !defaults->contains("models")) {
    return std::nullopt;
  }
  return TRY(convert_catalog(defaults->at("models")));
}

Result<models::OpenClawToolsConfig> read_tools(const fs::path& path) {
  json::Value root = TRY(read_config(path));
  if (!root.is_object() || !root.contains("tools")) {
    return models::OpenClawToolsConfig{};
  }
  return convert<models::OpenClawToolsConfig>(root["tools"], "tools config");
}

Result<json::Value> read_env(const fs::path& path) {
  json::Value root = TRY(read_config(path));
  if (!root.is_object() || !root.contains("env")) {
    return json::Value::object();
  }
  const json::Value& env = root["env"];
  // A malformed `env` is an error and not an empty object, so a caller cannot mistake it for unset
  // and save over it.
  if (!env.is_object()) {
    return fail(AppError::config("Failed to parse env config: " +
                                 models::msg_invalid_type_of(env, "struct OpenClawEnvConfig")));
  }
  return env;
}

// Replaces `defaults` as a whole, so keys missing from the given value disappear, while other
// members of `agents` stay. The two writers below change one member of `defaults` instead.
Result<WriteOutcome> write_agents_defaults(const Files& files,
                                           const models::OpenClawAgentsDefaults& defaults) {
  json::Value value = models::to_value(defaults);
  swap_remove(value, "timeout");
  return write_agents(files, [&](json::Value& agents) { agents["defaults"] = value; });
}

Result<WriteOutcome> write_default_model(const Files& files,
                                         const models::OpenClawDefaultModel& model) {
  return write_agents(files, [&](json::Value& agents) {
    ensure_object(agents, "defaults")["model"] = models::to_value(model);
  });
}

Result<WriteOutcome> write_default_models(const Files& files,
                                          const models::OpenClawModelCatalog& catalog) {
  return write_agents(files, [&](json::Value& agents) {
    ensure_object(agents, "defaults")["models"] = catalog_value(catalog);
  });
}

Result<WriteOutcome> write_tools(const Files& files, const models::OpenClawToolsConfig& tools) {
  return write_section(files, "tools", models::to_value(tools));
}

Result<WriteOutcome> write_env(const Files& files, const json::Value& env) {
  // Checked before the file is touched. The inner `vars` and `shellEnv` are not checked here;
  // wrong types there come back as warnings in the outcome.
  if (!env.is_object()) {
    return fail(AppError::invalid_input("OpenClaw env must be a JSON object"));
  }
  return write_section(files, "env", env);
}

}  // namespace tallowby::tools::openclaw
