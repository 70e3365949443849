/*
 * Loads, upgrades and saves the JSON configuration kept as one file in the app directory, and
 * works out the order in which apps are shown. A load looks for the file, builds and saves a
 * default when it is absent, and otherwise parses it, turns away the v1 shape and decodes the rest
 * through the record descriptions below. The upgrade steps then change the decoded config in
 * memory, and one save at the end writes the result if a step changed something. Saving runs the
 * same descriptions the other way and then puts the keys in a fixed order.
 */
#include "app/legacy_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <utility>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "models/mcp_records.hpp"
#include "models/prompt_record.hpp"
#include "models/record_impl.hpp"

namespace tallowby::app {

namespace fs = std::filesystem;
using models::AppType;

namespace {

constexpr std::string_view kT = kLegacyConfigLogTarget;

// Write condition of the per-app MCP sections: an empty section is left out of the written file.
bool servers_not_empty(const McpConfig& c) { return !c.servers.empty(); }

// The sample JSON goes in as an argument, not as part of the format text, because fmt would read
// its braces as replacement fields.
std::string unsupported_v1_text(bool zh) {
  const char* object_line = R"(   {"version": 2, "claude": {...}, "codex": {...}, "mcp": {...}})";
  if (zh) {
    return fmt::format(
        "检测到旧版 v1 配置格式。当前版本已不再支持运行时自动迁移。\n\n解决方案：\n"
        "1. 安装 v3.2.x 版本进行一次性自动迁移\n"
        "2. 或手动编辑 ~/.quillmark-tallowby/config.json，将顶层结构调整为：\n{}\n\n",
        object_line);
  }
  return fmt::format(
      "Detected legacy v1 config. Runtime auto-migration is no longer supported.\n\n"
      "Solutions:\n1. Install v3.2.x for one-time auto-migration\n"
      "2. Or manually edit ~/.quillmark-tallowby/config.json to adjust the top-level "
      "structure:\n{}\n\n",
      object_line);
}

// How a file's presence was found out: a path that does not exist is absent; any other
// failure to look at it is an error of its own, so an unreadable file is never taken for a
// missing one (and replaced by a default).
enum class Presence { Present, Absent, Unknown };

// Follows symbolic links, so a link to nothing is Absent. On Unknown, ec holds the reason for the
// caller to report; on Absent it may still be set and means nothing more.
Presence presence_of(const fs::path& p, std::error_code& ec) {
  ec.clear();
  auto st = fs::status(p, ec);
  if (!ec) {
    return st.type() == fs::file_type::not_found ? Presence::Absent : Presence::Present;
  }
  // A library may report a missing path through the error code instead of the file type, so both
  // ways must end in Absent. not_a_directory arises when a parent in the path is an ordinary file,
  // which also means the target cannot exist.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    return Presence::Absent;
  }
  return Presence::Unknown;
}

// The failure carries the path as well as the system error, so callers can log or return it as it
// is.
Result<std::string> read_text(const fs::path& p) {
  auto bytes = core::fs::read_file_bytes(p);
  if (!bytes) {
    return fail(AppError::io(p.string(), bytes.error()));
  }
  return std::move(*bytes);
}

// A value that is not an object, a missing key and a member of another type all give nullopt.
// Badly typed optional text in an old entry is therefore dropped and does not stop the migration.
std::optional<std::string> string_member(const json::Value& entry, const char* key) {
  if (entry.is_object()) {
    auto it = entry.find(key);
    if (it != entry.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

// Flag keys of a unified server, in their own order (no flag for claude-desktop/openclaw).
constexpr const char* kMcpAppKeys[] = {
    "claude", "codex", "gemini",    "grokbuild", "opencode", "hermes",    "pi",    "omp",  "mcode",
    "kimi",   "dsh",   "workbuddy", "agy",       "copilot",  "codebuddy", "zcode", "qoder"};

// Builds the unified record for an id met for the first time. Every app flag is written out, and
// only the one for the source app can be true: with app "codex" and enabled true, codex is true
// and the other sixteen are false. Later sections holding the same id then only change their own
// flag.
json::Value new_unified_server(const std::string& id, const json::Value& entry,
                               std::string_view app, bool enabled) {
  json::Value s = json::Value::object();
  s["id"] = id;
  s["name"] = string_member(entry, "name").value_or(id);
  if (entry.is_object() && entry.contains("server")) {
    s["server"] = entry.at("server");
  } else {
    // The migration uses the same empty object for an incoming entry without "server", so two such
    // entries compare equal and raise no conflict.
    s["server"] = json::Value::object();
  }
  json::Value apps = json::Value::object();
  for (const char* k : kMcpAppKeys) {
    // app is a string_view, so this compares the text and not the pointers.
    apps[k] = (app == k) ? enabled : false;
  }
  s["apps"] = std::move(apps);
  for (const char* k : {"description", "homepage", "docs"}) {
    if (auto v = string_member(entry, k)) {
      s[k] = *v;
    }
  }
  json::Value tags = json::Value::array();
  if (entry.is_object()) {
    auto it = entry.find("tags");
    if (it != entry.end() && it->is_array()) {
      for (const auto& t : *it) {
        // Tags that are not strings are skipped one by one; the array is written even when none
        // are left.
        if (t.is_string()) {
          tags.push_back(t);
        }
      }
    }
  }
  s["tags"] = std::move(tags);
  return s;
}

std::string local_minute_text(std::int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The text takes 16 characters plus the terminator for a four-digit year, so the buffer has room
  // to spare.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// Claude Desktop has a prompt section but is not in this list, so no file is imported for it,
// although PromptRoot::all_empty does count its prompts.
constexpr AppType kPromptImportOrder[] = {AppType::Claude,    AppType::Codex,    AppType::Gemini,
                                          AppType::GrokBuild, AppType::OpenCode, AppType::OpenClaw,
                                          AppType::Hermes};

// True when at least one app gained a prompt. The first error ends the loop, and the only error
// auto_import_prompt_file returns is a path that could not be worked out; prompts added before it
// stay in config.
Result<bool> import_all_prompts(MultiAppConfig& config, const PromptFilePathFn& path_fn) {
  bool any = false;
  for (AppType app : kPromptImportOrder) {
    auto r = auto_import_prompt_file(config, app, path_fn);
    if (!r) {
      return fail(std::move(r.error()));
    }
    // The import has already run by this point, so the short circuit of || skips no app.
    any = any || *r;
  }
  return any;
}

// A map whose every value must read as record R; kept in R's written form.
template <class R>
std::expected<models::OrderedMap<json::Value>, std::string> read_record_map(const json::Value& v) {
  if (!v.is_object()) {
    return std::unexpected(models::msg_invalid_type_of(v, "a map"));
  }
  models::OrderedMap<json::Value> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto rec = models::decode<R>(it.value());
    // The first bad value ends the read with its error, so a caller gets a complete map or none.
    if (!rec) {
      return std::unexpected(std::move(rec.error()));
    }
    out[it.key()] = models::to_value(*rec);
  }
  return out;
}

std::expected<std::optional<models::OrderedMap<json::Value>>, std::string> read_unified_servers(
    const json::Value& v) {
  // Null must stay distinct from an empty map: null says the servers have not been unified yet,
  // while {} says they have and there are none. migrate_mcp_to_unified decides on this difference
  // alone.
  if (v.is_null()) {
    return std::optional<models::OrderedMap<json::Value>>{};
  }
  auto m = read_record_map<models::McpServer>(v);
  if (!m) {
    return std::unexpected(std::move(m.error()));
  }
  return std::optional<models::OrderedMap<json::Value>>(std::move(*m));
}

// Counterpart of read_unified_servers: an absent map is written as null and reads back as absent.
json::Value write_unified_servers(const std::optional<models::OrderedMap<json::Value>>& m) {
  return m ? models::to_value(*m) : json::Value(nullptr);
}

}  // namespace

// ---- records ----------------------------------------------------------------------------------

const models::RecordDesc<ProviderManager>& record_desc(models::Tag<ProviderManager>) {
  // A function-local static is built once, on first use and safely across threads, so the returned
  // reference stays good for later calls. The other descriptions follow the same pattern.
  static const auto d = models::record<ProviderManager>("ProviderManager")
                            .field("providers", &ProviderManager::providers)
                            .field("current", &ProviderManager::current);
  return d;
}

const models::RecordDesc<McpConfig>& record_desc(models::Tag<McpConfig>) {
  static const auto d = models::record<McpConfig>("McpConfig")
                            .field("servers", &McpConfig::servers, models::UseDefault{});
  return d;
}

const models::RecordDesc<McpRoot>& record_desc(models::Tag<McpRoot>) {
  // Shared by the per-app sections, so each is written only when it has servers. The "servers"
  // field has no such condition, which keeps an empty unified map visible in the file.
  auto opt = [] { return models::WriteIf{servers_not_empty}; };
  static const auto d =
      models::record<McpRoot>("McpRoot")
          .field("servers", &McpRoot::servers,
                 models::Custom<std::optional<models::OrderedMap<json::Value>>>{
                     read_unified_servers, write_unified_servers})
          .field("claude", &McpRoot::claude, models::UseDefault{}, opt())
          .field("claude-desktop", &McpRoot::claude_desktop,
                 models::Alt{"claudeDesktop", "claude_desktop"}, models::UseDefault{}, opt())
          .field("codex", &McpRoot::codex, models::UseDefault{}, opt())
          .field("gemini", &McpRoot::gemini, models::UseDefault{}, opt())
          .field("grokbuild", &McpRoot::grokbuild, models::UseDefault{}, opt())
          .field("opencode", &McpRoot::opencode, models::UseDefault{}, opt())
          .field("openclaw", &McpRoot::openclaw, models::UseDefault{}, opt())
          .field("hermes", &McpRoot::hermes, models::UseDefault{}, opt());
  return d;
}

const models::RecordDesc<PromptConfig>& record_desc(models::Tag<PromptConfig>) {
  // Checking happens on reading, through models::Prompt. No writer function is given, as the
  // stored values are already JSON.
  static const auto d = models::record<PromptConfig>("PromptConfig")
                            .field("prompts", &PromptConfig::prompts, models::UseDefault{},
                                   models::Custom<models::OrderedMap<json::Value>>{
                                       read_record_map<models::Prompt>, nullptr});
  return d;
}

const models::RecordDesc<PromptRoot>& record_desc(models::Tag<PromptRoot>) {
  using P = PromptRoot;
  // Unlike the MCP sections, these carry no write condition.
  static const auto d =
      models::record<P>("PromptRoot")
          .field("claude", &P::claude, models::UseDefault{})
          .field("claude-desktop", &P::claude_desktop,
                 models::Alt{"claudeDesktop", "claude_desktop"}, models::UseDefault{})
          .field("codex", &P::codex, models::UseDefault{})
          .field("gemini", &P::gemini, models::UseDefault{})
          .field("grokbuild", &P::grokbuild, models::UseDefault{})
          .field("opencode", &P::opencode, models::UseDefault{})
          .field("openclaw", &P::openclaw, models::UseDefault{})
          .field("hermes", &P::hermes, models::UseDefault{});
  return d;
}

const models::RecordDesc<CommonConfigSnippets>& record_desc(models::Tag<CommonConfigSnippets>) {
  using C = CommonConfigSnippets;
  static const auto d = models::record<C>("CommonConfigSnippets")
                            .field("claude", &C::claude, models::DefaultNone{})
                            .field("codex", &C::codex, models::DefaultNone{})
                            .field("gemini", &C::gemini, models::DefaultNone{})
                            .field("opencode", &C::opencode, models::DefaultNone{})
                            .field("openclaw", &C::openclaw, models::DefaultNone{})
                            .field("hermes", &C::hermes, models::DefaultNone{});
  return d;
}

const models::RecordDesc<MultiAppConfig>& record_desc(models::Tag<MultiAppConfig>) {
  using M = MultiAppConfig;
  // A file without "version" reads as version 2. App entries sit at the top level beside the fixed
  // keys, so the keys not named here are gathered into apps.
  static const auto d =
      models::record<M>("MultiAppConfig")
          .field("version", &M::version, models::Default{std::uint32_t{2}})
          .field("mcp", &M::mcp, models::UseDefault{})
          .field("prompts", &M::prompts, models::UseDefault{})
          .field("skills", &M::skills, models::UseDefault{})
          .field("common_config_snippets", &M::common_config_snippets, models::UseDefault{})
          .field("claude_common_config_snippet", &M::claude_common_config_snippet)
          .extras(&M::apps);
  return d;
}

// Decides whether loading an existing file tries the prompt import again. A single prompt in one
// section is enough to hold it back for all apps.
bool PromptRoot::all_empty() const {
  for (const PromptConfig* c :
       {&claude, &claude_desktop, &codex, &gemini, &grokbuild, &opencode, &openclaw, &hermes}) {
    if (!c->prompts.empty()) {
      return false;
    }
  }
  return true;
}

// The pointer leads into this object and lives only as long as it does. Apps without a prompt
// section give nullptr, which callers must check.
PromptConfig* PromptRoot::section(AppType app) {
  switch (app) {
    case AppType::Claude:
      return &claude;
    case AppType::ClaudeDesktop:
      return &claude_desktop;
    case AppType::Codex:
      return &codex;
    case AppType::Gemini:
      return &gemini;
    case AppType::GrokBuild:
      return &grokbuild;
    case AppType::OpenCode:
      return &opencode;
    case AppType::OpenClaw:
      return &openclaw;
    case AppType::Hermes:
      return &hermes;
    default:
      return nullptr;
  }
}

McpRoot default_mcp_root() {
  McpRoot r;
  // Sets the optional to an empty map, so the migration takes this root as already unified and
  // leaves it alone.
  r.servers.emplace();
  return r;
}

// Used when no file exists yet. A file already on disk is not filled up from this list; the load
// adds only "gemini" there.
MultiAppConfig default_multi_app_config() {
  MultiAppConfig c;
  for (const char* id : {"claude", "claude-desktop", "codex", "gemini", "grokbuild", "opencode",
                         "openclaw", "hermes", "agy", "copilot"}) {
    c.apps.emplace(id, ProviderManager{});
  }
  return c;
}

// Rebuilds the object in a set order: version, then the apps in the order of config.apps, then the
// shared sections. A new fixed field in the MultiAppConfig description must also be added to the
// list below, or it will be lost on saving.
json::Value multi_app_config_to_value(const MultiAppConfig& config) {
  json::Value written = models::to_value(config);
  json::Value out = json::Value::object();
  out["version"] = written["version"];
  for (const auto& [id, _] : config.apps) {
    out[id] = written[id];
  }
  for (const char* k :
       {"mcp", "prompts", "skills", "common_config_snippets", "claude_common_config_snippet"}) {
    // Indexing a missing key would create it as null, so a key the description left out has to be
    // tested for first.
    if (written.contains(k)) {
      out[k] = written[k];
    }
  }
  return out;
}

models::ReadResult<MultiAppConfig> multi_app_config_from_value(const json::Value& value) {
  return models::from_value<MultiAppConfig>(value);
}

// ---- migrations -------------------------------------------------------------------------------

bool migrate_mcp_to_unified(MultiAppConfig& config) {
  // The presence of the map is the marker, not its size: an empty map also counts as migrated.
  // This makes a second call do nothing and return false.
  if (config.mcp.servers) {
    TLOG_DEBUG(kT, "MCP 配置已是统一结构，跳过迁移");
    return false;
  }
  TLOG_INFO(kT, "检测到旧版 MCP 配置格式，开始迁移到 v3.7.0 统一结构...");
  models::OrderedMap<json::Value> unified;
  std::vector<std::string> conflicts;
  // The order settles conflicts, because the first section to name an id supplies its definition.
  // If claude and codex both have "files" with different "server" values, the result is one record
  // with claude's server, a flag set from each section, and one conflict logged.
  const std::pair<const char*, McpConfig*> sections[] = {{"claude", &config.mcp.claude},
                                                         {"codex", &config.mcp.codex},
                                                         {"gemini", &config.mcp.gemini},
                                                         {"opencode", &config.mcp.opencode}};
  for (const auto& [app, section] : sections) {
    for (const auto& [id, entry] : section->servers) {
      // A missing or non-boolean "enabled" counts as on.
      bool enabled = true;
      if (entry.is_object()) {
        auto it = entry.find("enabled");
        if (it != entry.end() && it->is_boolean()) {
          enabled = it->get<bool>();
        }
      }
      auto found = unified.find(id);
      if (found != unified.end()) {
        // Only this app's flag is taken over; name, description, links and tags stay as the first
        // entry gave them.
        found->second["apps"][app] = enabled;
        json::Value incoming = (entry.is_object() && entry.contains("server"))
                                   ? entry.at("server")
                                   : json::Value::object();
        if (!json::equal(found->second["server"], incoming)) {
          conflicts.push_back(
              fmt::format("MCP '{}' 在 {} 和之前的应用中配置不同，将使用首次遇到的配置", id, app));
        }
      } else {
        unified.emplace(id, new_unified_server(id, entry, app, enabled));
      }
    }
  }
  if (!conflicts.empty()) {
    TLOG_WARN(kT, "MCP 迁移过程中检测到配置冲突：");
    for (const auto& c : conflicts) {
      TLOG_WARN(kT, "  - {}", c);
    }
  }
  std::string suffix =
      conflicts.empty() ? std::string() : fmt::format("（存在 {} 个冲突）", conflicts.size());
  // Logged before the map is moved away below, while its size is still the number of servers.
  TLOG_INFO(kT, "MCP 迁移完成，共迁移 {} 个服务器{}", unified.size(), suffix);
  config.mcp.servers = std::move(unified);
  config.mcp.claude.servers.clear();
  config.mcp.codex.servers.clear();
  config.mcp.gemini.servers.clear();
  return true;
}

// True means a prompt was added to config. False covers every case that leaves config as it was:
// no file, a file that cannot be examined or read, blank text, or an app without a prompt section.
// An error comes back only when the path itself cannot be worked out. Nothing is saved here; that
// is up to the caller.
Result<bool> auto_import_prompt_file(MultiAppConfig& config, AppType app,
                                     const PromptFilePathFn& prompt_file_path) {
  auto path = prompt_file_path(app);
  if (!path) {
    return fail(std::move(path.error()));
  }
  std::error_code ec;
  if (presence_of(*path, ec) != Presence::Present) {
    TLOG_DEBUG(kT, "提示词文件不存在，跳过自动导入: {}", path->string());
    return false;
  }
  auto text = read_text(*path);
  if (!text) {
    TLOG_WARN(kT, "读取提示词文件失败: {}, 错误: {}", path->string(), text.error().display());
    return false;
  }
  // Trimming serves only this test; the prompt keeps the file's text with its outer white space.
  if (core::trim_ascii_space(*text).empty()) {
    TLOG_DEBUG(kT, "提示词文件内容为空，跳过导入: {}", path->string());
    return false;
  }
  TLOG_INFO(kT, "发现提示词文件，自动导入: {}", path->string());
  auto since = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (now < 0) {
    TLOG_WARN(kT, "Failed to get system time, using 0 as timestamp");
    now = 0;
  }
  PromptConfig* section = config.prompts.section(app);
  if (section == nullptr) {
    return false;
  }
  // The id is unique to the second within one section. Two apps imported in the same second get
  // the same id, but in separate maps, so they do not collide.
  std::string id = fmt::format("auto-imported-{}", now);
  json::Value prompt = json::Value::object();
  prompt["id"] = id;
  prompt["name"] = fmt::format("Auto-imported Prompt {}", local_minute_text(now));
  prompt["content"] = std::move(*text);
  prompt["description"] = "Automatically imported on first launch";
  prompt["enabled"] = true;
  prompt["createdAt"] = now;
  prompt["updatedAt"] = now;
  section->prompts[id] = std::move(prompt);
  TLOG_INFO(kT, "自动导入完成: {}", models::app_type_id(app));
  return true;
}

// ---- load and save ----------------------------------------------------------------------------

Status save_multi_app_config(const fs::path& app_dir, const MultiAppConfig& config) {
  fs::path path = core::fs::legacy_config_path(app_dir);
  std::error_code ec;
  // The copy has to come before the write, which replaces the old content. A failed copy is only
  // logged, so a backup problem does not block saving.
  if (presence_of(path, ec) == Presence::Present) {
    auto copied = core::fs::copy_file_checked(path, app_dir / "config.json.bak");
    if (!copied) {
      TLOG_WARN(kT, "备份 config.json 到 .bak 失败: {}", copied.error().display());
    }
  }
  return core::fs::write_json_file(path, multi_app_config_to_value(config));
}

// Returns a config in the current structure and may write to disk on the way. Unreadable or
// malformed main files, records that do not decode, an unknown prompt path and a failed save all
// fail the load; trouble with skills.json is only logged.
Result<MultiAppConfig> load_multi_app_config(const fs::path& app_dir,
                                             const PromptFilePathFn& prompt_file_path) {
  fs::path path = core::fs::legacy_config_path(app_dir);
  std::error_code ec;
  Presence presence = presence_of(path, ec);
  if (presence == Presence::Unknown) {
    return fail(AppError::io(path.string(), ec));
  }
  if (presence == Presence::Absent) {
    TLOG_INFO(kT, "配置文件不存在，创建新的多应用配置并自动导入提示词");
    TLOG_INFO(kT, "首次启动，创建默认配置并检测提示词文件");
    MultiAppConfig config = default_multi_app_config();
    auto imported = import_all_prompts(config, prompt_file_path);
    if (!imported) {
      return fail(std::move(imported.error()));
    }
    // Saved even if no prompt was found, so the next start takes the path for an existing file. If
    // the save fails, the new config is not returned.
    TRY_VOID(save_multi_app_config(app_dir, config));
    return config;
  }

  auto text = read_text(path);
  if (!text) {
    return fail(std::move(text.error()));
  }
  auto value = json::parse(*text);
  if (!value) {
    return fail(AppError::json(path.string(), value.error().display()));
  }
  // Must run before decoding, where "providers" and "current" would be gathered as if they were
  // app ids. For example, {"providers": {}, "current": "x"} is refused here, while the same object
  // with an "apps" key goes on to the decoder.
  if (value->is_object() && value->contains("providers") && value->at("providers").is_object() &&
      value->contains("current") && value->at("current").is_string() && !value->contains("apps")) {
    return fail(AppError::localized("config.unsupported_v1", unsupported_v1_text(true),
                                    unsupported_v1_text(false)));
  }
  // Asked of the raw JSON, because the decoded config does not show whether the key was in the
  // file.
  bool has_skills = value->is_object() && value->contains("skills");
  auto read = multi_app_config_from_value(*value);
  if (!read) {
    return fail(AppError::json(path.string(), read.error().display()));
  }
  MultiAppConfig config = std::move(*read);
  bool changed = false;

  if (!has_skills) {
    fs::path skills_path = app_dir / "skills.json";
    Presence sp = presence_of(skills_path, ec);
    // Unknown enters this branch too, so that a file that cannot be examined is logged instead of
    // being passed over like a missing one. presence_of clears ec first, so it holds the error for
    // this path only.
    if (sp != Presence::Absent) {
      auto skills_text = sp == Presence::Present
                             ? read_text(skills_path)
                             : Result<std::string>(fail(AppError::io(skills_path.string(), ec)));
      if (!skills_text) {
        TLOG_WARN(kT, "读取旧版 skills.json 失败: {}", skills_text.error().display());
      } else if (auto store = skill_store_from_text(*skills_text); !store) {
        TLOG_WARN(kT, "解析旧版 skills.json 失败: {}", store.error().display());
      } else {
        config.skills = std::move(*store);
        TLOG_INFO(kT, "已从旧版 skills.json 导入 Claude Skills 配置");
        changed = true;
      }
    }
  }

  if (!config.apps.contains("gemini")) {
    config.apps.emplace("gemini", ProviderManager{});
    changed = true;
  }

  if (migrate_mcp_to_unified(config)) {
    TLOG_INFO(kT, "MCP 配置已迁移到 v3.7.0 统一结构，保存配置...");
    changed = true;
  }

  // Tried on every load while all sections are empty, so prompts removed down to the last one are
  // filled in again from any prompt files that still have text.
  if (config.prompts.all_empty()) {
    TLOG_INFO(kT, "检测到已存在配置文件且 Prompt 列表为空，将尝试从现有提示词文件自动导入");
    auto imported = import_all_prompts(config, prompt_file_path);
    if (!imported) {
      return fail(std::move(imported.error()));
    }
    changed = changed || *imported;
  }

  // The single old snippet moves to the claude slot and replaces whatever that slot held. Its
  // presence alone calls for a save, so changed is not set here; without it, and with no earlier
  // change, the load returns without touching the disk.
  if (config.claude_common_config_snippet) {
    std::string snippet = std::move(*config.claude_common_config_snippet);
    // Moving the string out leaves the optional set, so it has to be reset or the old field would
    // still count as present.
    config.claude_common_config_snippet.reset();
    TLOG_INFO(kT, "迁移通用配置：claude_common_config_snippet → common_config_snippets.claude");
    config.common_config_snippets.claude = std::move(snippet);
  } else if (!changed) {
    return config;
  }

  TLOG_INFO(kT, "配置结构已更新（包括 MCP 迁移或 Prompt 自动导入），保存配置...");
  TRY_VOID(save_multi_app_config(app_dir, config));
  return config;
}

// ---- display order ----------------------------------------------------------------------------

std::vector<AppType> resolve_app_order(const std::optional<std::vector<std::string>>& saved) {
  // Saved ids come first in their saved order, with unknown and repeated ids dropped; then each
  // app still missing is placed right after the one before it in kAllAppTypes. With known apps 1,
  // 2, 3, 4 and saved 3, 1, the list grows from 3, 1 to 3, 1, 2 and then 3, 4, 1, 2. With nothing
  // saved, the result is kAllAppTypes in its own order.
  std::vector<AppType> out;
  out.reserve(models::kAppTypeCount);
  auto placed = [&](AppType a) { return std::find(out.begin(), out.end(), a) != out.end(); };
  if (saved) {
    for (const auto& id : *saved) {
      for (AppType a : models::kAllAppTypes) {
        if (models::app_type_id(a) == id && !placed(a)) {
          out.push_back(a);
          break;
        }
      }
    }
  }
  for (std::size_t i = 0; i < models::kAllAppTypes.size(); ++i) {
    AppType a = models::kAllAppTypes[i];
    if (placed(a)) {
      continue;
    }
    // The front is used only for the first known app. For later ones, every earlier app is already
    // in the list, so the search below succeeds at its first step.
    auto at = out.begin();
    // The index is unsigned, so it is tested before it is lowered: i = 3 visits 2, 1, 0, and i = 0
    // skips the body.
    for (std::size_t j = i; j-- > 0;) {
      auto it = std::find(out.begin(), out.end(), models::kAllAppTypes[j]);
      if (it != out.end()) {
        at = it + 1;
        break;
      }
    }
    out.insert(at, a);
  }
  return out;
}

}  // namespace tallowby::app

// These lines stand outside the namespace, hence the fully qualified names. A record type added
// above needs a line here as well.
TALLOWBY_RECORD_INSTANTIATE(::tallowby::app::ProviderManager);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::app::McpConfig);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::app::McpRoot);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::app::PromptConfig);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::app::PromptRoot);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::app::CommonConfigSnippets);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::app::MultiAppConfig);
