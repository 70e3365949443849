/*
 * Reads and edits ZCode's provider_config.json and cli/config.json. An edit runs inside
 * `with_zcode_lock`, which takes the program's own file lock and then a lock folder beside the
 * document; in there the document is read, changed in memory and written back whole. Provider
 * edits translate a card into a provider rule plus per-model limit rules, and the live reader
 * translates them back, with the template table filling in what a rule leaves out. Readers take no
 * lock. Writers refuse a document of unexpected shape rather than rebuild it.
 */
#include "tools/zcode/zcode_config.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <thread>

#include "core/fs.hpp"
#include "core/guarded_write.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "live/engine.hpp"
#include "models/list_filters.hpp"
#include "models/record.hpp"
#include "settings/settings_store.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::zcode {

namespace fs = std::filesystem;

namespace {

// Age at which a plain file sitting at the lock path, where a folder belongs, is removed.
constexpr std::int64_t kForeignFileAgeMs = 30000;
constexpr std::int64_t kOwnerlessDirAgeMs = 99;  // examined when older than this
// Age from which an owner file that names no usable process id counts as left behind.
constexpr std::int64_t kOwnerAgeMs = 100;
// Clocks may differ a little; a time further ahead than this is treated as unknown instead of as
// new.
constexpr std::int64_t kFutureToleranceMs = 300000;

std::int64_t now_millis() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

// A file time in milliseconds since 1970 under the time rule: none before 1970 or more than
// five minutes ahead.
std::optional<std::int64_t> usable_mtime(const fs::path& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0 ||
      st.st_mtim.tv_sec < 0) {
    return std::nullopt;
  }
  // Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12345.
  std::int64_t ms =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  // Callers read "no time" as "don't clean up", so a file dated far ahead is left in place rather
  // than judged by a meaningless age.
  if (ms - now_millis() > kFutureToleranceMs) {
    return std::nullopt;
  }
  return ms;
}

std::int64_t age_of(std::int64_t stamp) {
  std::int64_t d = now_millis() - stamp;
  // A stamp slightly ahead of the clock counts as brand new instead of giving a negative age.
  return d < 0 ? 0 : d;
}

Result<json::Value> read_document(const fs::path& path, std::string_view label) {
  std::error_code ec;
  // An absent document reads as an empty object, which lets the first write build the file from
  // nothing.
  if (fs::status(path, ec).type() == fs::file_type::not_found || ec) {
    return json::Value::object();
  }
  auto bytes = core::fs::read_file_bytes(path);
  if (!bytes) {
    return fail(AppError::io(path.string(), bytes.error()));
  }
  auto value = json::parse(*bytes);
  // The error ends an edit before its write, so a file that can't be parsed stays as the user left
  // it.
  if (!value) {
    return fail(AppError::config(fmt::format("Failed to parse ZCode {}: {}: {}", label,
                                             path.string(), value.error().display())));
  }
  return std::move(*value);
}

Status write_document(const fs::path& path, const json::Value& document, std::string_view what) {
  // The order matters: the folder has to exist for the write, and the copy has to be taken before
  // the write replaces the old content.
  TRY_VOID(create_tool_dir(path.parent_path()));
  TRY_VOID(keep_first_copy(live::home_app_dir(), path));
  // provider_config.json holds keys: a new one is owner-only.
  TRY_VOID(core::fs::write_file_atomic(path, json::dump_pretty(document), owner_only_new_file()));
  TLOG_DEBUG(kLogTarget, "ZCode {} written to {}", what, path.string());
  return {};
}

// Removes `key` from an object; the last member takes its place.
bool swap_remove(json::Value& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key)) {
    return false;
  }
  // The check above guarantees at least one member, so stepping back from the end is valid.
  // Removing `b` from {a, b, c, d} gives {a, d, c}: `d` fills the gap and is skipped at its old
  // place.
  auto last = object.end();
  --last;
  const std::string last_key = last.key();
  json::Value rebuilt = json::Value::object();
  for (auto& [k, v] : object.items()) {
    if (k == key) {
      // When the removed key is itself the last member there is nothing to fill the gap with, and
      // the others keep their order.
      if (key != last_key) {
        rebuilt[last_key] = std::move(object[last_key]);
      }
    } else if (k != last_key) {
      rebuilt[k] = std::move(v);
    }
  }
  object = std::move(rebuilt);
  return true;
}

std::string trim_copy(std::string_view s) { return std::string(core::trim_white_space(s)); }

}  // namespace

// ---- files ------------------------------------------------------------------------------------

fs::path get_zcode_dir() {
  if (auto dir = settings::config_dir_override(models::AppType::ZCode)) {
    return *dir;
  }
  return core::fs::get_home_dir() / ".zcode";
}

fs::path get_zcode_provider_config_path() {
  return get_zcode_dir() / "v2" / "provider_config.json";
}
fs::path get_zcode_cli_config_path() { return get_zcode_dir() / "cli" / "config.json"; }
fs::path get_zcode_db_path() { return get_zcode_dir() / "cli" / "db" / "db.sqlite"; }

Result<json::Value> read_zcode_provider_config() {
  return read_document(get_zcode_provider_config_path(), "provider config");
}

Result<json::Value> read_zcode_cli_config() {
  return read_document(get_zcode_cli_config_path(), "CLI config");
}

Status write_zcode_provider_config(const fs::path& path, const json::Value& document) {
  return write_document(path, document, "provider config");
}

// ---- the lock folder --------------------------------------------------------------------------

bool zcode_pid_alive(std::uint64_t pid) { return core::fs::lock_holder_alive(pid); }

// Other files in the folder are ignored, and a folder that can't be listed gives an empty list.
// Callers that must tell "no owner" from "not readable" have to check that first, as
// `inspect_existing_lock` does.
std::vector<std::string> list_zcode_lock_owners(const fs::path& lock_dir) {
  std::vector<std::string> owners;
  std::error_code ec;
  for (fs::directory_iterator it(lock_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("owner-") && name.ends_with(".json")) {
      owners.push_back(std::move(name));
    }
  }
  return owners;
}

// Judges by the best evidence the file offers: a positive process id decides alone, whatever the
// age; otherwise "createdAt" does, and otherwise the file's own time. A file that can't be read
// counts as in use. An owner without a process id, created 250 ms ago, is stale because 250 is at
// least 100.
bool is_zcode_lock_owner_stale(const fs::path& owner_file) {
  auto bytes = core::fs::read_file_bytes(owner_file);
  if (!bytes) {
    return false;
  }
  if (auto value = json::parse(*bytes); value && value->is_object()) {
    auto pid = value->find("pid");
    if (pid != value->end() && pid->is_number_integer() &&
        !(pid->is_number_integer() && *pid < 0) && *pid != 0) {
      return !zcode_pid_alive(pid->get<std::uint64_t>());
    }
    auto created = value->find("createdAt");
    if (created != value->end() && created->is_number()) {
      double at = created->get<double>();
      // A negative time or one more than five minutes ahead is not used, and the file time below
      // decides instead.
      if (std::isfinite(at) && at >= 0 &&
          at - static_cast<double>(now_millis()) <= kFutureToleranceMs) {
        return age_of(static_cast<std::int64_t>(at)) >= kOwnerAgeMs;
      }
    }
  }
  // Also reached for text that isn't a JSON object yet, so a writer still filling its new owner
  // file has 100 ms before others may clear it.
  auto mtime = usable_mtime(owner_file, true);
  return mtime && age_of(*mtime) >= kOwnerAgeMs;
}

ZCodeConfigLock::ZCodeConfigLock(ZCodeConfigLock&& other) noexcept
    : dir_(std::move(other.dir_)), owner_(std::move(other.owner_)) {
  // A moved-from path may still hold its old text, and the destructor of `other` would then
  // release the lock that this object now holds.
  other.dir_.clear();
  other.owner_.clear();
}

namespace {

// The owner file goes first because rmdir only removes an empty folder. A missing file or folder
// means it was already cleared, and a folder that isn't empty belongs to another writer by now, so
// neither is logged. Empty paths, as in a moved-from lock, are skipped.
void release_lock_files(const fs::path& dir, const fs::path& owner) {
  if (!owner.empty() && ::unlink(owner.c_str()) != 0 && errno != ENOENT) {
    TLOG_WARN(kLogTarget, "Failed to remove ZCode lock owner file '{}': {}", owner.string(),
              os_error_text({errno, std::generic_category()}));
  }
  if (!dir.empty() && ::rmdir(dir.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY &&
      errno != EEXIST) {
    TLOG_WARN(kLogTarget, "Failed to remove ZCode config lock dir '{}': {}", dir.string(),
              os_error_text({errno, std::generic_category()}));
  }
}

// Clears what a dead or vanished writer left at the lock path.
void inspect_existing_lock(const fs::path& dir) {
  struct stat st {};
  // The lock vanished since the failed mkdir; the caller's next round tries again.
  if (::stat(dir.c_str(), &st) != 0) {
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    auto mtime = usable_mtime(dir, true);
    if (mtime && age_of(*mtime) >= kForeignFileAgeMs) {
      ::unlink(dir.c_str());
    }
    return;
  }
  std::error_code ec;
  // Checks that the folder can be listed at all. Otherwise it would look like a folder without
  // owners and be cleared by age below.
  fs::directory_iterator probe(dir, ec);
  if (ec) {
    return;
  }
  auto owners = list_zcode_lock_owners(dir);
  // The usual case: one holder, judged by its own file and not by the folder's age. The folder is
  // removed only when this call deleted the owner file.
  if (owners.size() == 1) {
    fs::path owner = dir / owners.front();
    if (is_zcode_lock_owner_stale(owner) && ::unlink(owner.c_str()) == 0) {
      ::rmdir(dir.c_str());
    }
    return;
  }
  // No owner or several. A new holder creates the folder before its owner file, so a folder
  // younger than 100 ms is left alone to give it time to finish.
  auto mtime = usable_mtime(dir, true);
  if (!mtime || age_of(*mtime) <= kOwnerlessDirAgeMs) {
    return;
  }
  for (const auto& name : owners) {
    // A single owner that may still be at work keeps the whole folder.
    if (!is_zcode_lock_owner_stale(dir / name)) {
      return;
    }
  }
  // Other files left in the folder have to go as well, since rmdir fails on a folder that isn't
  // empty.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rec;
    fs::remove(it->path(), rec);
  }
  ::rmdir(dir.c_str());
}

}  // namespace

ZCodeConfigLock::~ZCodeConfigLock() { release_lock_files(dir_, owner_); }

Result<ZCodeConfigLock> acquire_zcode_config_lock(const fs::path& document,
                                                  const ZCodeLockTiming& timing) {
  const fs::path dir(document.string() + ".lock");
  // The waiting time uses the steady clock, so a change of the system time can't shorten or
  // stretch it. "createdAt" needs the wall clock, since other processes compare it with theirs.
  const auto started = std::chrono::steady_clock::now();
  const std::int64_t created_at = now_millis();
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Process id, milliseconds and nanoseconds cut to hundreds (123456789 becomes 123456700)
  // together tell this attempt's owner file from those of other holders.
  const std::string token = fmt::format("{}-{}-{}", static_cast<std::uint32_t>(::getpid()),
                                        created_at, ts.tv_sec < 0 ? 0 : ts.tv_nsec / 100 * 100);
  const std::string owner_name = fmt::format("owner-{}.json", token);
  const std::string content =
      fmt::format("{{\"pid\":{},\"createdAt\":{},\"token\":{}}}\n", ::getpid(), created_at,
                  json::dump_compact(json::Value(token)));
  for (;;) {
    if (::mkdir(dir.c_str(), 0700) == 0) {
      fs::path owner = dir / owner_name;
      int fd = ::open(owner.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      bool written = fd >= 0 && ::write(fd, content.data(), content.size()) ==
                                    static_cast<ssize_t>(content.size());
      // Taken before close(), which may change errno.
      int failure = fd < 0 || !written ? errno : 0;
      if (fd >= 0) {
        ::close(fd);
      }
      if (failure == 0) {
        // Another process may have cleared the folder and made it anew between the mkdir and the
        // owner file. The lock counts as held only when this owner file is the one found;
        // otherwise it is withdrawn and the loop tries again.
        auto owners = list_zcode_lock_owners(dir);
        if (owners.size() == 1 && owners.front() == owner_name) {
          return ZCodeConfigLock(dir, owner);
        }
        release_lock_files(dir, owner);
      } else {
        release_lock_files(dir, owner);
        // A missing folder means that another process removed it after the mkdir, which is worth
        // another round. Other errors, such as missing permission, would only repeat.
        if (failure != ENOENT) {
          return fail(AppError::io(dir.string(), {failure, std::generic_category()}));
        }
      }
    } else if (errno == EEXIST) {
      inspect_existing_lock(dir);
    } else {
      return fail(AppError::io(dir.string(), {errno, std::generic_category()}));
    }
    if (std::chrono::steady_clock::now() - started >= timing.deadline) {
      return fail(AppError::config(
          fmt::format("Timed out waiting for ZCode config lock: {}", dir.string())));
    }
    std::this_thread::sleep_for(timing.pause);
  }
}

Status with_zcode_lock(const fs::path& document, const std::function<Status()>& edit) {
  // The lock folder lies beside the document, so the document's folder has to exist before the
  // lock can be taken.
  TRY_VOID(create_tool_dir(document.parent_path()));
  // The two locks are taken in this order in every edit and released in reverse when the function
  // returns. `edit` must not call back into a function that locks the same document: the lock
  // folder's owner is this live process, so it would not be cleared as stale.
  auto mutex = TRY(core::fs::lock_file_operations(core::fs::FileTarget::ZCodeConfig));
  auto lock = TRY(acquire_zcode_config_lock(document));
  return edit();
}

// ---- rules and templates ----------------------------------------------------------------------

namespace {

// Each row gives the id, base URL, access type and API type. Base URLs are written without a
// trailing slash, because `build_zcode_provider_rule` strips slashes from the card's URL before
// comparing. The ids also decide which rules count as ZCode's own, so adding or removing a row
// changes that too.
constexpr ZCodeTemplate kTemplates[] = {
    {"zai-api", "https://api.z.ai/api/anthropic", "zhipu-coding-plan-api-key",
     "anthropic-messages"},
    {"zai-standard-api", "https://api.z.ai/api/paas/v4", "api-key", "openai-chat-completions"},
    {"bigmodel-api", "https://open.bigmodel.cn/api/anthropic", "zhipu-coding-plan-api-key",
     "anthropic-messages"},
    {"bigmodel-standard-api", "https://open.bigmodel.cn/api/paas/v4", "api-key",
     "openai-chat-completions"},
    {"moonshot-kimi", "https://api.moonshot.cn/anthropic", "api-key", "anthropic-messages"},
    {"minimax", "https://api.minimaxi.com/anthropic", "api-key", "anthropic-messages"},
    {"deepseek", "https://api.deepseek.com/anthropic", "api-key", "anthropic-messages"},
    {"qwen-alibaba-model-studio-cn", "https://dashscope.aliyuncs.com/apps/anthropic", "api-key",
     "anthropic-messages"},
    {"qwen-alibaba-model-studio-intl", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1",
     "api-key", "openai-chat-completions"},
    {"xiaomi-mimo", "https://api.xiaomimimo.com/anthropic", "api-key", "anthropic-messages"},
    {"openai", "https://api.openai.com/v1", "api-key", "openai-responses"},
    {"anthropic", "https://api.anthropic.com/v1", "api-key", "anthropic-messages"},
    {"xai", "https://api.x.ai/v1", "api-key", "openai-responses"},
    {"openrouter", "https://openrouter.ai/api", "api-key", "anthropic-messages"},
};

// 2^53 - 1, the largest value up to which a double represents each integer exactly.
constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;

// Zero and values above the maximum count as "no limit given", which on an automatic rule clears a
// limit stored earlier.
std::optional<std::uint64_t> valid_limit(const std::optional<std::uint64_t>& v) {
  if (v && *v >= 1 && *v <= kMaxSafeInteger) {
    return v;
  }
  return std::nullopt;
}

// Where a model rule keeps its two limits. Writing, clearing and reading all go through these
// paths, so a change here moves them together.
const std::vector<std::string> kContextPath = {"config", "properties", "contextWindow"};
const std::vector<std::string> kOutputPath = {"config", "optionSpecs", "maxOutputTokens", "max"};

AppError shape_error(std::string_view reason) {
  return AppError::config(fmt::format(
      "ZCode provider_config.json has an unexpected shape ({}); refusing to rewrite it", reason));
}

bool string_equals(const json::Value& object, const char* key, std::string_view text) {
  if (!object.is_object()) {
    return false;
  }
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// Gives the first match. The pointer leads into the array and is invalid once an element is added
// or erased.
json::Value* find_rule(json::Value& list, std::string_view provider_id, std::string_view model_id) {
  for (auto& element : list) {
    if (string_equals(element, "providerId", provider_id) &&
        string_equals(element, "modelId", model_id)) {
      return &element;
    }
  }
  return nullptr;
}

}  // namespace

// The kinds not named here, unknown ones included, become "anthropic-messages".
// `read_zcode_live_providers` holds the reverse mapping, and the two have to be changed together.
std::string_view zcode_api_type_for_kind(std::string_view kind) {
  if (kind == "openai") {
    return "openai-responses";
  }
  if (kind == "openai-compatible") {
    return "openai-chat-completions";
  }
  return "anthropic-messages";
}

const ZCodeTemplate* find_zcode_template(std::string_view id) {
  for (const auto& t : kTemplates) {
    if (t.id == id) {
      return &t;
    }
  }
  return nullptr;
}

json::Value build_zcode_provider_rule(std::string_view provider_id,
                                      const models::ZCodeProviderConfig& config) {
  std::string_view api_type = zcode_api_type_for_kind(config.kind);
  std::string base_url = trim_copy(config.options.base_url.value_or(""));
  const ZCodeTemplate* tmpl = nullptr;
  if (!base_url.empty()) {
    std::string stripped = base_url;
    while (!stripped.empty() && stripped.back() == '/') {
      stripped.pop_back();
    }
    for (const auto& t : kTemplates) {
      // The type has to match as well: a rule with a template stores no type of its own, so a
      // match by URL alone would lose the card's kind.
      if (t.api_type == api_type && t.base_url == stripped) {
        tmpl = &t;
        break;
      }
    }
  }
  json::Value access = json::Value::object();
  access["type"] = tmpl ? std::string(tmpl->access_type) : "api-key";
  if (std::string key = trim_copy(config.options.api_key.value_or("")); !key.empty()) {
    access["apiKey"] = key;
  }
  json::Value ids = json::Value::array();
  for (const auto& [id, model] : config.models) {
    if (!id.empty()) {
      ids.push_back(id);
    }
  }
  json::Value rule_config = json::Value::object();
  rule_config["group"] = "standard-personal";
  rule_config["access"] = std::move(access);
  // Both lists hold the same ids in the card's order; models with an empty id are left out.
  rule_config["personalModelIds"] = ids;
  rule_config["modelOrder"] = ids;
  if (!tmpl) {
    json::Value api = json::Value::object();
    api["type"] = std::string(api_type);
    if (!base_url.empty()) {
      api["baseUrl"] = base_url;
    }
    rule_config["api"] = std::move(api);
  }
  json::Value rule = json::Value::object();
  rule["providerId"] = std::string(provider_id);
  rule["config"] = std::move(rule_config);
  if (std::string name = trim_copy(config.name.value_or("")); !name.empty()) {
    rule["providerName"] = name;
  }
  // Left out when the card doesn't say, so an unset flag isn't turned into a value.
  if (config.enabled) {
    rule["enabled"] = *config.enabled;
  }
  if (tmpl) {
    rule["templateId"] = std::string(tmpl->id);
  }
  return rule;
}

bool matches_id_or_numbered(std::string_view id, std::string_view base) {
  if (id == base) {
    return true;
  }
  // At least a dash and one digit must follow: "new-provider-12" passes, "new-provider-" is too
  // short, and "new-provider-1a" fails the digit test below.
  if (id.size() < base.size() + 2 || id.substr(0, base.size()) != base || id[base.size()] != '-') {
    return false;
  }
  std::string_view digits = id.substr(base.size() + 1);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Tells ZCode's own rules from those of cards. A rule without a text id counts as ZCode's, and so
// do reserved prefixes, template ids and "new-provider" with or without a number. A known
// "templateId" alone is not enough, because cards get one too: with template "openai", the id
// "openai-2" is ZCode's and "my-card" is not.
bool is_zcode_native_rule(const json::Value& rule) {
  if (!rule.is_object() || !rule.contains("providerId") || !rule["providerId"].is_string()) {
    return true;
  }
  const auto& id = rule["providerId"].get_ref<const std::string&>();
  if (id.size() >= 8 && (id.starts_with("builtin:") || id.starts_with("account:"))) {
    return true;
  }
  if (find_zcode_template(id) || matches_id_or_numbered(id, "new-provider")) {
    return true;
  }
  auto tmpl = rule.find("templateId");
  if (tmpl == rule.end() || !tmpl->is_string()) {
    return false;
  }
  const auto& template_id = tmpl->get_ref<const std::string&>();
  // Cards receive template ids from the table only, so an unknown one can't come from
  // `build_zcode_provider_rule`.
  if (!find_zcode_template(template_id)) {
    return true;
  }
  return matches_id_or_numbered(id, template_id);
}

std::vector<std::string> collect_zcode_model_ids(const json::Value& rule_config) {
  std::vector<std::string> ids;
  if (!rule_config.is_object()) {
    return ids;
  }
  // "modelOrder" is read first and so sets the order; the second list adds only ids not seen yet.
  // [b, a] and [a, c] give [b, a, c].
  for (const char* key : {"modelOrder", "personalModelIds"}) {
    auto list = rule_config.find(key);
    if (list == rule_config.end() || !list->is_array()) {
      continue;
    }
    for (const auto& v : *list) {
      if (v.is_string() && !v.get_ref<const std::string&>().empty() &&
          std::find(ids.begin(), ids.end(), v.get<std::string>()) == ids.end()) {
        ids.push_back(v.get<std::string>());
      }
    }
  }
  return ids;
}

void set_json_path(json::Value& object, const std::vector<std::string>& keys, json::Value value) {
  json::Value* at = &object;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // A value on the way that isn't an object is replaced by one. This also covers the null that
    // `[]` creates for a missing key, so `{}` grows the full chain down to the last key. An empty
    // path changes nothing.
    if (!at->is_object()) {
      *at = json::Value::object();
    }
    if (i + 1 == keys.size()) {
      (*at)[keys[i]] = std::move(value);
      return;
    }
    at = &(*at)[keys[i]];
  }
}

// An existing member is returned as it is, whatever its type; `update_zcode_model_config_rules`
// does the check.
json::Value& ensure_model_config_rules(json::Value& config) {
  if (!config.contains("modelConfigRules")) {
    json::Value rules = json::Value::object();
    rules["providerModelRules"] = json::Value::array();
    rules["manualProviderModelRules"] = json::Value::array();
    config["modelConfigRules"] = std::move(rules);
  }
  return config["modelConfigRules"];
}

// Brings the stored limits in line with the card's models and returns a reason when the shape is
// unexpected, none on success. It may have changed `rules` before it returns a reason, so callers
// should pass a copy, as `upsert_zcode_provider_rule` does.
std::optional<std::string> update_zcode_model_config_rules(
    json::Value& rules, std::string_view provider_id,
    const models::OrderedMap<models::ZCodeModel>& models,
    const std::vector<std::string>& previous_ids) {
  if (!rules.is_object()) {
    return "modelConfigRules is not an object";
  }
  for (const char* key : {"providerModelRules", "manualProviderModelRules"}) {
    if (!rules.contains(key)) {
      rules[key] = json::Value::array();
    }
    if (!rules[key].is_array()) {
      return "modelConfigRules entry is not an array";
    }
  }
  struct Update {
    std::string id;
    std::optional<std::uint64_t> context;
    std::optional<std::uint64_t> output;
  };
  std::vector<Update> updates;
  // A model the card had before but no longer has gets an update without limits, which clears
  // those in its automatic rule.
  for (const auto& id : previous_ids) {
    if (models.find(id) == models.end()) {
      updates.push_back({id, std::nullopt, std::nullopt});
    }
  }
  for (const auto& [id, model] : models) {
    if (id.empty()) {
      continue;
    }
    Update u{id, std::nullopt, std::nullopt};
    if (model.limit) {
      u.context = valid_limit(model.limit->context);
      u.output = valid_limit(model.limit->output);
    }
    updates.push_back(std::move(u));
  }
  json::Value& automatic = rules["providerModelRules"];
  json::Value& manual = rules["manualProviderModelRules"];
  for (const auto& u : updates) {
    // A manual rule takes precedence when limits are read, so new limits go there and the
    // automatic rule is left alone. Limits the card doesn't give are kept here, unlike in the
    // automatic rule below.
    if (json::Value* m = find_rule(manual, provider_id, u.id)) {
      if (u.context) {
        set_json_path(*m, kContextPath, *u.context);
      }
      if (u.output) {
        set_json_path(*m, kOutputPath, *u.output);
      }
      continue;
    }
    json::Value* element = find_rule(automatic, provider_id, u.id);
    if (!element) {
      // Nothing to store and nothing to clear, so no empty rule is created.
      if (!u.context && !u.output) {
        continue;
      }
      json::Value fresh = json::Value::object();
      fresh["providerId"] = std::string(provider_id);
      fresh["modelId"] = u.id;
      fresh["config"] = json::Value::object();
      automatic.push_back(std::move(fresh));
      // Taken after the append, which may have moved the array's elements.
      element = &automatic.back();
    }
    if (u.context) {
      set_json_path(*element, kContextPath, *u.context);
    } else {
      json::remove_json_path(*element, kContextPath);
    }
    if (u.output) {
      set_json_path(*element, kOutputPath, *u.output);
    } else {
      json::remove_json_path(*element, kOutputPath);
    }
    // A rule whose config is gone or empty after the clearing is dropped, while one that holds
    // other settings stays.
    auto config = element->find("config");
    if (config == element->end() || (config->is_object() && config->empty())) {
      // The array is contiguous, so the pointer's distance from the first element is its index.
      // `element` is invalid afterwards; the next round looks its rule up anew.
      automatic.erase(automatic.begin() + (element - &automatic.front()));
    }
  }
  return std::nullopt;
}

// Puts `rule` into the document and, when `models` is given, updates the limit rules. Missing
// containers are created and ones of the wrong type are refused. With null `models` the stored
// limits are not touched.
Status upsert_zcode_provider_rule(json::Value& document, std::string_view provider_id,
                                  const json::Value& rule,
                                  const models::OrderedMap<models::ZCodeModel>* models) {
  if (!document.is_object()) {
    return fail(shape_error("root is not an object"));
  }
  // All edits go to a copy that replaces the document at the very end, so a refusal halfway leaves
  // the caller's document as it was.
  json::Value copy = document;
  if (copy.contains("schemaVersion")) {
    const auto& v = copy["schemaVersion"];
    // A version other than the integer 1 is refused, since its layout may differ from the one
    // written here; a missing version is filled in as 1.
    if (!v.is_number_integer() || v != 1) {
      return fail(shape_error("unsupported schemaVersion"));
    }
  } else {
    copy["schemaVersion"] = 1;
  }
  if (!copy.contains("config")) {
    copy["config"] = json::Value::object();
  }
  json::Value& config = copy["config"];
  if (!config.is_object()) {
    return fail(shape_error("config is not an object"));
  }
  ensure_model_config_rules(config);
  if (!config.contains("providerConfigRules")) {
    config["providerConfigRules"] = json::Value::object();
  }
  json::Value& provider_rules = config["providerConfigRules"];
  if (!provider_rules.is_object()) {
    return fail(shape_error("providerConfigRules is not an object"));
  }
  if (!provider_rules.contains("providerRules")) {
    provider_rules["providerRules"] = json::Value::array();
  }
  json::Value& list = provider_rules["providerRules"];
  if (!list.is_array()) {
    return fail(shape_error("providerRules is not an array"));
  }
  std::vector<std::string> previous_ids;
  bool replaced = false;
  for (auto& element : list) {
    if (string_equals(element, "providerId", provider_id)) {
      // Read before the replacement below, which overwrites the old model lists. Without these ids
      // the limits of removed models would stay behind.
      if (element.contains("config")) {
        previous_ids = collect_zcode_model_ids(element["config"]);
      }
      // The rule is replaced whole at its old position, so the order of providers stays; members
      // of the old rule that `rule` lacks are gone.
      element = rule;
      replaced = true;
      break;
    }
  }
  if (!replaced) {
    list.push_back(rule);
  }
  if (models) {
    if (auto reason = update_zcode_model_config_rules(config["modelConfigRules"], provider_id,
                                                      *models, previous_ids)) {
      return fail(shape_error(*reason));
    }
  }
  document = std::move(copy);
  return {};
}

namespace {

Status write_rule(std::string_view provider_id, const json::Value& rule,
                  const models::OrderedMap<models::ZCodeModel>* models) {
  fs::path path = get_zcode_provider_config_path();
  return with_zcode_lock(path, [&]() -> Status {
    // Read inside the lock: a copy read earlier could miss another writer's change, and writing it
    // back would undo that change.
    json::Value document = TRY(read_zcode_provider_config());
    TRY_VOID(upsert_zcode_provider_rule(document, provider_id, rule, models));
    return write_zcode_provider_config(path, document);
  });
}

}  // namespace

Status write_zcode_provider(std::string_view provider_id,
                            const models::ZCodeProviderConfig& config) {
  return write_rule(provider_id, build_zcode_provider_rule(provider_id, config), &config.models);
}

Status write_zcode_provider_from_value(std::string_view provider_id, const json::Value& settings) {
  auto parsed = models::from_value<models::ZCodeProviderConfig>(settings);
  if (parsed) {
    return write_zcode_provider(provider_id, *parsed);
  }
  // Logged as the provider service's live write, whose step this is.
  TLOG_WARN("tallowby_lib::services::provider::live",
            "Failed to parse ZCode provider config for '{}': {}", provider_id,
            parsed.error().display());
  // Settings that don't parse as a whole are still written from the members that are usable alone,
  // with kind "anthropic" unless text is given. No models are taken over, so the rule's model
  // lists are empty; the null passed below keeps the stored limit rules from being cleared.
  models::ZCodeProviderConfig minimal;
  minimal.kind = "anthropic";
  if (settings.is_object()) {
    if (auto it = settings.find("kind"); it != settings.end() && it->is_string()) {
      minimal.kind = it->get<std::string>();
    }
    if (auto it = settings.find("options"); it != settings.end()) {
      // Parsed on its own, so a fault elsewhere in the settings doesn't cost the URL and key.
      if (auto options = models::from_value<models::ZCodeProviderOptions>(*it)) {
        minimal.options = std::move(*options);
      }
    }
    if (auto it = settings.find("name"); it != settings.end() && it->is_string()) {
      minimal.name = it->get<std::string>();
    }
    if (auto it = settings.find("enabled"); it != settings.end() && it->is_boolean()) {
      minimal.enabled = it->get<bool>();
    }
  }
  return write_rule(provider_id, build_zcode_provider_rule(provider_id, minimal), nullptr);
}

// Takes the provider out of each place that can name it: the order list, the provider rules, both
// lists of limit rules and the default model selection. A rule left in one of them would refer to
// a provider that no longer exists.
Status remove_zcode_provider(std::string_view provider_id) {
  fs::path path = get_zcode_provider_config_path();
  return with_zcode_lock(path, [&]() -> Status {
    std::error_code ec;
    // Checked inside the lock, so that a removal doesn't create the file.
    if (!fs::exists(path, ec)) {
      return {};
    }
    json::Value document = TRY(read_zcode_provider_config());
    if (!document.is_object() || !document.contains("config") || !document["config"].is_object()) {
      return {};
    }
    json::Value& config = document["config"];
    bool shortened = false;
    if (config.contains("providerOrder") && config["providerOrder"].is_array()) {
      auto& order = config["providerOrder"].get_ref<json::Value::array_t&>();
      const std::size_t before = order.size();
      // Elements that aren't text are kept as they are.
      std::erase_if(order, [&](const json::Value& v) {
        return v.is_string() && v.get_ref<const std::string&>() == provider_id;
      });
      shortened = shortened || order.size() != before;
    }
    // Compares the length before and after, so `shortened` records whether any list lost an entry.
    // A value that isn't an array is left alone.
    auto drop_rules = [&](json::Value& list) {
      if (!list.is_array()) {
        return;
      }
      const std::size_t before = list.size();
      models::remove_entries_of_provider_id(list.get_ref<json::Value::array_t&>(), provider_id);
      shortened = shortened || list.size() != before;
    };
    if (config.contains("providerConfigRules") && config["providerConfigRules"].is_object() &&
        config["providerConfigRules"].contains("providerRules")) {
      drop_rules(config["providerConfigRules"]["providerRules"]);
    }
    if (config.contains("modelConfigRules") && config["modelConfigRules"].is_object()) {
      for (const char* key : {"providerModelRules", "manualProviderModelRules"}) {
        if (config["modelConfigRules"].contains(key)) {
          drop_rules(config["modelConfigRules"][key]);
        }
      }
    }
    bool default_removed = false;
    // A default that points at another provider is kept.
    if (config.contains("defaultModelSelection") &&
        string_equals(config["defaultModelSelection"], "providerId", provider_id)) {
      swap_remove(config, "defaultModelSelection");
      default_removed = true;
    }
    // Nothing named the provider, so the file is not rewritten.
    if (!default_removed && !shortened) {
      return {};
    }
    return write_zcode_provider_config(path, document);
  });
}

// ---- reading providers ------------------------------------------------------------------------

ZCodeModelLimits lookup_zcode_model_limits(const json::Value& rules, std::string_view provider_id,
                                           std::string_view model_id) {
  auto look = [&](const std::vector<std::string>& path) -> std::optional<std::uint64_t> {
    // Manual rules come first, and each limit is looked up separately. If the manual rule has only
    // output 4096 and the automatic one has context 200000 and output 8192, the result is context
    // 200000 and output 4096.
    for (const char* list_key : {"manualProviderModelRules", "providerModelRules"}) {
      if (!rules.is_object() || !rules.contains(list_key) || !rules[list_key].is_array()) {
        continue;
      }
      for (const auto& element : rules[list_key]) {
        if (!string_equals(element, "providerId", provider_id) ||
            !string_equals(element, "modelId", model_id)) {
          continue;
        }
        const json::Value* at = &element;
        for (const auto& key : path) {
          if (!at->is_object() || !at->contains(key)) {
            at = nullptr;
            break;
          }
          at = &(*at)[key];
        }
        // A missing, negative or non-integer value counts as not given, and the search goes on in
        // the next list.
        if (at && at->is_number_integer() && !(*at < 0)) {
          return at->get<std::uint64_t>();
        }
        break;  // only the first matching element of each list counts
      }
    }
    return std::nullopt;
  };
  return {look(kContextPath), look(kOutputPath)};
}

// Turns the provider rules back into card settings keyed by provider id. A document or rule list
// of unexpected shape gives an empty object, while a file that can't be parsed is an error. Of two
// rules with the same id, the later one's settings win.
Result<json::Value> read_zcode_live_providers() {
  json::Value document = TRY(read_zcode_provider_config());
  json::Value result = json::Value::object();
  if (!document.is_object() || !document.contains("config") || !document["config"].is_object()) {
    return result;
  }
  const json::Value& config = document["config"];
  json::Value model_rules = config.value("modelConfigRules", json::Value());
  json::Value rules;
  if (config.contains("providerConfigRules") && config["providerConfigRules"].is_object()) {
    rules = config["providerConfigRules"].value("providerRules", json::Value());
  }
  if (!rules.is_array()) {
    return result;
  }
  for (const auto& rule : rules) {
    if (!rule.is_object() || !rule.contains("providerId") || !rule["providerId"].is_string() ||
        !rule.contains("config")) {
      TLOG_WARN(kLogTarget, "Skipping malformed ZCode provider rule (missing providerId/config)");
      continue;
    }
    const std::string id = rule["providerId"].get<std::string>();
    const json::Value& rc = rule["config"];
    auto member_text = [](const json::Value& obj, const char* key) -> std::optional<std::string> {
      if (obj.is_object() && obj.contains(key) && obj[key].is_string()) {
        return obj[key].get<std::string>();
      }
      return std::nullopt;
    };
    json::Value access = rc.is_object() ? rc.value("access", json::Value()) : json::Value();
    json::Value api = rc.is_object() ? rc.value("api", json::Value()) : json::Value();
    const ZCodeTemplate* tmpl = nullptr;
    if (auto t = member_text(rule, "templateId")) {
      tmpl = find_zcode_template(*t);
    }
    auto key = member_text(access, "apiKey");
    auto base = member_text(api, "baseUrl");
    // A rule with a template usually has no "api", so URL and type come from the template table;
    // values in the rule itself take precedence.
    if (!base && tmpl) {
      base = std::string(tmpl->base_url);
    }
    auto type = member_text(api, "type");
    if (!type && tmpl) {
      type = std::string(tmpl->api_type);
    }
    models::ZCodeProviderConfig out;
    out.name = member_text(rule, "providerName");
    // Reverses `zcode_api_type_for_kind`; a missing or unknown type reads as "anthropic", matching
    // that function's default.
    out.kind = type == "openai-responses"          ? "openai"
               : type == "openai-chat-completions" ? "openai-compatible"
                                                   : "anthropic";
    out.options.base_url = base;
    out.options.api_key = key;
    if (rule.contains("enabled") && rule["enabled"].is_boolean()) {
      out.enabled = rule["enabled"].get<bool>();
    }
    for (const auto& model_id : collect_zcode_model_ids(rc)) {
      auto limits = lookup_zcode_model_limits(model_rules, id, model_id);
      models::ZCodeModel model;
      // The limit record is set even when both values are empty.
      model.limit = models::ZCodeModelLimit{limits.context, limits.output};
      out.models[model_id] = std::move(model);
    }
    result[id] = models::to_value(out);
  }
  return result;
}

Result<std::set<std::string>> zcode_native_provider_ids() {
  json::Value document = TRY(read_zcode_provider_config());
  std::set<std::string> ids;
  if (!document.is_object() || !document.contains("config") || !document["config"].is_object()) {
    return ids;
  }
  const json::Value& config = document["config"];
  if (!config.contains("providerConfigRules") || !config["providerConfigRules"].is_object()) {
    return ids;
  }
  json::Value rules = config["providerConfigRules"].value("providerRules", json::Value());
  if (!rules.is_array()) {
    return ids;
  }
  for (const auto& rule : rules) {
    // `is_zcode_native_rule` is also true for rules without a text id, so the id is checked again
    // before it is read.
    if (is_zcode_native_rule(rule) && rule.is_object() && rule.contains("providerId") &&
        rule["providerId"].is_string()) {
      ids.insert(rule["providerId"].get<std::string>());
    }
  }
  return ids;
}

// ---- MCP servers ------------------------------------------------------------------------------

Result<json::Value> read_zcode_mcp_servers() {
  json::Value root = TRY(read_zcode_cli_config());
  // Anything but an object at "mcp" or "mcp.servers" reads as no servers.
  if (root.is_object() && root.contains("mcp") && root["mcp"].is_object() &&
      root["mcp"].contains("servers") && root["mcp"]["servers"].is_object()) {
    return root["mcp"]["servers"];
  }
  return json::Value::object();
}

// Sets the entry, or removes it when none is given. Setting refuses a value of the wrong type on
// the way to "servers" instead of overwriting it; removing leaves such a value as it is. It takes
// no lock itself, because `set_zcode_mcp_server_guarded` calls it with the lock already held, so
// callers have to hold the lock.
Status write_zcode_mcp_servers(const fs::path& path, std::string_view name,
                               const std::optional<json::Value>& entry) {
  json::Value root = TRY(read_document(path, "CLI config"));
  if (entry) {
    if (!root.is_object()) {
      return fail(AppError::config("ZCode CLI config root is not a JSON object"));
    }
    if (!root.contains("mcp")) {
      root["mcp"] = json::Value::object();
    }
    if (!root["mcp"].is_object()) {
      return fail(AppError::config("ZCode CLI config 'mcp' is not a JSON object"));
    }
    if (!root["mcp"].contains("servers")) {
      root["mcp"]["servers"] = json::Value::object();
    }
    if (!root["mcp"]["servers"].is_object()) {
      return fail(AppError::config("ZCode CLI config 'mcp.servers' is not a JSON object"));
    }
    root["mcp"]["servers"][std::string(name)] = *entry;
  } else if (root.is_object() && root.contains("mcp") && root["mcp"].is_object() &&
             root["mcp"].contains("servers")) {
    swap_remove(root["mcp"]["servers"], std::string(name));
  }
  return write_document(path, root, "CLI config");
}

Status upsert_zcode_mcp_server(std::string_view name, const json::Value& entry) {
  fs::path path = get_zcode_cli_config_path();
  return with_zcode_lock(path, [&] { return write_zcode_mcp_servers(path, name, entry); });
}

Status remove_zcode_mcp_server(std::string_view name) {
  fs::path path = get_zcode_cli_config_path();
  return with_zcode_lock(path, [&] { return write_zcode_mcp_servers(path, name, std::nullopt); });
}

Status set_zcode_mcp_server_guarded(std::string_view name, const std::optional<json::Value>& entry,
                                    const std::function<Status()>& database_step) {
  fs::path path = get_zcode_cli_config_path();
  // The lock spans both the file write and the database step, so another program that respects the
  // lock folder can't change the file between them. An empty step counts as success.
  return with_zcode_lock(path, [&]() -> Status {
    return core::fs::guarded_config_write(
        path, [&] { return write_zcode_mcp_servers(path, name, entry); },
        [&]() -> Status { return database_step ? database_step() : Status{}; });
  });
}

}  // namespace tallowby::tools::zcode
