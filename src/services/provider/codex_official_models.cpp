#include "services/provider/codex_official_models.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <thread>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/sqlite.hpp"
#include "live/engine.hpp"
#include "live/predicates.hpp"
#include "mode/codex_readers.hpp"
#include "platform/spawn.hpp"
#include "services/tools_install/discovery.hpp"
#include "tools/codex/cli.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/history/state_db.hpp"
#include "tools/codex/templates.hpp"

namespace tallowby::services::provider {

namespace {

constexpr const char* kCodexOfficialModelsLog = "tallowby_lib::services::provider::codex_official_models";
constexpr int kMaxRedirects = 10;

// ---- the blocking fetch -----------------------------------------------------------------------

struct Transfer {
  std::string body;
  bool too_large = false;
  std::optional<std::string> etag;
  std::string reason;  // the status line's reason phrase
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->body.size() + len > kOfficialModelsMaxBody) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

bool visible_ascii(std::string_view v) {
  return std::ranges::all_of(v, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u <= 0x7e) || u == '\t';
  });
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (line.ends_with('\n') || line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    t->etag.reset();
    std::size_t sp = line.find(' ');
    std::size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    t->reason = sp2 == std::string_view::npos ? "" : std::string(line.substr(sp2 + 1));
    return size * n;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos &&
      core::ascii_lower(std::string(line.substr(0, colon))) == "etag") {
    std::string_view value = core::trim_white_space(line.substr(colon + 1));
    if (visible_ascii(value)) {
      t->etag = std::string(value);
    } else {
      t->etag.reset();
    }
  }
  return size * n;
}

std::string url_escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::expected<FetchOutcome, std::string> fetch_blocking(std::string_view origin,
                                                        const CodexOfficialModelsLogin& login,
                                                        std::string_view client_version,
                                                        const std::optional<std::string>& etag,
                                                        const std::optional<std::string>& proxy) {
  std::string base(origin);
  while (base.ends_with('/')) {
    base.pop_back();
  }
  std::string url = base + "/backend-api/codex/models?client_version=" + url_escape(client_version);
  const std::string backend_host = mode::url_host(base);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    return std::unexpected("网络错误: curl_easy_init failed");
  }
  curl_slist* raw_headers = nullptr;
  for (const std::string& h :
       {"Authorization: Bearer " + login.access_token, "ChatGPT-Account-Id: " + login.account_id,
        std::string("Accept: application/json")}) {
    raw_headers = curl_slist_append(raw_headers, h.c_str());
  }
  if (etag) {
    raw_headers = curl_slist_append(raw_headers, ("If-None-Match: " + *etag).c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers,
                                                                      curl_slist_free_all);
  for (int hop = 0;; ++hop) {
    Transfer t;
    CURL* e = curl.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    // Redirects are followed by hand, and only on the backend's own host, so the access token
    // never reaches another host.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 10'000L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    CURLcode rc = curl_easy_perform(e);
    if (t.too_large) {
      return std::unexpected("响应过大");
    }
    if (rc != CURLE_OK) {
      return std::unexpected(fmt::format("网络错误: {}", curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
    if (status >= 300 && status < 400 && status != 304 && location != nullptr) {
      std::string target(location);
      if (mode::url_host(target) != backend_host || hop >= kMaxRedirects) {
        return std::unexpected(fmt::format("被重定向到 {}", target));
      }
      url = std::move(target);
      continue;
    }
    if (status == 304) {
      return NotModified{};
    }
    if (status < 200 || status > 299) {
      return std::unexpected(t.reason.empty() ? fmt::format("HTTP {}", status)
                                              : fmt::format("HTTP {} {}", status, t.reason));
    }
    auto parsed = json::parse(t.body);
    if (!parsed || !parsed->is_object() || !parsed->contains("models") ||
        !(*parsed)["models"].is_array()) {
      return std::unexpected("响应里没有 models");
    }
    FetchedModels out;
    for (const json::Value& m : (*parsed)["models"]) {
      out.models.push_back(m);
    }
    out.etag = t.etag;
    return out;
  }
}

std::optional<std::vector<json::Value>> normalized(std::vector<json::Value> models) {
  return tools::codex::normalize_template_models(std::move(models));
}

}  // namespace

std::string_view builtin_unavailable_text(BuiltinModelsUnavailable reason) {
  switch (reason) {
    case BuiltinModelsUnavailable::NoCli:
      return "找不到 Codex 命令行";
    case BuiltinModelsUnavailable::NoList:
      return "Codex 命令行没有输出列表";
    case BuiltinModelsUnavailable::NoUsableModel:
      return "列表里没有能用的模型";
  }
  return "";
}

std::expected<FetchOutcome, std::string> fetch_codex_official_models(
    std::string_view origin, const CodexOfficialModelsLogin& login, std::string_view client_version,
    const std::optional<std::string>& etag, const std::optional<std::string>& proxy) {
  // The fetch runs on a thread of its own that the caller waits for.
  std::optional<std::expected<FetchOutcome, std::string>> result;
  std::thread worker([&] {
    try {
      result = fetch_blocking(origin, login, client_version, etag, proxy);
    } catch (const std::exception& e) {
      TLOG_ERROR(kCodexOfficialModelsLog, "拉取 Codex 官方模型列表的线程出错: {}", e.what());
    }
  });
  worker.join();
  if (!result) {
    return std::unexpected("拉取线程异常退出");
  }
  return std::move(*result);
}

std::vector<std::string> read_codex_thread_client_versions(const std::filesystem::path& db_path) {
  auto fail_with = [&](const std::string& error) {
    TLOG_DEBUG(kCodexOfficialModelsLog, "读取 Codex 线程的客户端版本失败 {}: {}", db_path.string(), error);
    return std::vector<std::string>{};
  };
  auto conn = database::Connection::open(db_path, {.read_only = true});
  if (!conn) {
    return fail_with(conn.error().display());
  }
  conn->set_busy_timeout(2000);
  auto columns = conn->query_map("SELECT name FROM pragma_table_info('threads')", {},
                                 [](const database::Row& r) { return r.get_text(0); });
  if (!columns) {
    return fail_with(columns.error().display());
  }
  const bool usable = std::ranges::find(*columns, "cli_version") != columns->end() &&
                      std::ranges::find(*columns, "created_at") != columns->end();
  if (!usable) {
    return {};
  }
  auto versions = conn->query_map(
      "SELECT cli_version FROM threads WHERE cli_version <> '' ORDER BY created_at DESC LIMIT ?1",
      {std::int64_t{20}}, [](const database::Row& r) { return r.get_text(0); });
  if (!versions) {
    return fail_with(versions.error().display());
  }
  return std::move(*versions);
}

std::optional<std::string> codex_client_version(const std::filesystem::path& codex_dir) {
  // The copy the user runs, else the first other copy that answers its version.
  std::optional<std::string> first =
      tools_install::installed_tool_version(tools_install::real_tool_host(), "codex");
  std::deque<std::string> candidates;
  const std::string config = tools::codex::read_codex_config_text(codex_dir).value_or("");
  for (const auto& path : tools::codex::history::codex_state_db_candidates(
           codex_dir, config, core::fs::get_home_dir())) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
      auto versions = read_codex_thread_client_versions(path);
      candidates.insert(candidates.end(), versions.begin(), versions.end());
    }
  }
  for (const std::string& v : tools::codex::installed_codex_app_versions()) {
    candidates.push_back(v);
  }
  if (auto cache = core::fs::read_json_file(codex_dir / "models_cache.json");
      cache && cache->is_object() && cache->contains("client_version") &&
      (*cache)["client_version"].is_string()) {
    candidates.push_back((*cache)["client_version"].get<std::string>());
  }
  // The first valid candidate, then the highest of it and the valid ones after it (of two
  // equal ones the later).
  std::optional<std::string> best = first ? live::keep_valid_client_version(std::move(*first))
                                          : std::nullopt;
  if (!best) {
    best = live::next_valid_client_version(candidates);
  }
  if (!best) {
    return std::nullopt;
  }
  const std::vector<std::string> rest(std::make_move_iterator(candidates.begin()),
                                      std::make_move_iterator(candidates.end()));
  return tools::codex::newest_client_version(std::move(*best), rest);
}

CodexOfficialModelsDeps default_codex_official_models_deps(
    std::filesystem::path codex_dir, std::string origin,
    std::function<std::optional<std::string>()> proxy) {
  CodexOfficialModelsDeps deps;
  deps.client_version = [codex_dir] { return codex_client_version(codex_dir); };
  deps.fetch = [origin, proxy](const CodexOfficialModelsLogin& login, std::string_view version,
                               const std::optional<std::string>& etag) {
    return fetch_codex_official_models(origin, login, version, etag,
                                       proxy ? proxy() : std::nullopt);
  };
  deps.builtin = []() -> std::expected<std::vector<json::Value>, std::string> {
    auto models = tools::codex::read_codex_cli_models(
        tools::codex::process_cli_environment(core::fs::get_home_dir()));
    if (!models) {
      return std::unexpected(models.error().message.value_or(""));
    }
    if (!models->is_array()) {
      return std::unexpected(std::string("Codex 命令行没有输出列表"));
    }
    return std::vector<json::Value>(models->begin(), models->end());
  };
  deps.now_seconds = [] {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s < 0 ? std::int64_t{0} : static_cast<std::int64_t>(s);
  };
  deps.spawn = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  return deps;
}

CodexOfficialModels& process_codex_official_models(
    const std::filesystem::path& app_dir, const std::filesystem::path& codex_dir,
    const std::string& origin, std::function<std::optional<std::string>()> proxy) {
  static CodexOfficialModels models(
      app_dir, default_codex_official_models_deps(codex_dir, origin, std::move(proxy)));
  return models;
}

bool official_models_selectable(const std::vector<json::Value>& models) {
  return std::ranges::any_of(models, [](const json::Value& m) {
    return m.is_object() && m.contains("visibility") && m["visibility"] == "list";
  });
}

// ---- the cache and the resolution ---------------------------------------------------------------

CodexOfficialModels::CodexOfficialModels(std::filesystem::path app_dir,
                                         CodexOfficialModelsDeps deps)
    : app_dir_(std::move(app_dir)), deps_(std::move(deps)) {}

OfficialModelsState CodexOfficialModels::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void CodexOfficialModels::set_state(std::uint8_t kind, std::uint8_t detail) {
  std::lock_guard lock(state_mutex_);
  state_ = {kind, detail};
}

std::int64_t CodexOfficialModels::now() const {
  return deps_.now_seconds ? deps_.now_seconds() : 0;
}

std::optional<CodexOfficialModels::Entry> CodexOfficialModels::entry_for(
    const std::string& key, std::string_view version) const {
  auto text = live::read_live_text(cache_path());
  if (!text || !*text) {
    return std::nullopt;
  }
  auto cache = json::parse(**text);
  if (!cache || !cache->is_object()) {
    TLOG_WARN(kCodexOfficialModelsLog, "Codex 官方模型缓存 {} 无法解析，当作空的: {}", cache_path().string(),
              cache ? std::string("invalid type: expected a map") : cache.error().display());
    return std::nullopt;
  }
  auto it = cache->find(key);
  if (it == cache->end() || !it->is_object()) {
    return std::nullopt;
  }
  const json::Value& e = *it;
  auto version_it = e.find("client_version");
  auto fetched_it = e.find("fetched_at");
  auto models_it = e.find("models");
  if (version_it == e.end() || !version_it->is_string() || fetched_it == e.end() ||
      !fetched_it->is_number_unsigned() || models_it == e.end() || !models_it->is_array() ||
      version_it->get_ref<const std::string&>() != version) {
    return std::nullopt;
  }
  Entry entry;
  entry.client_version = version_it->get<std::string>();
  entry.fetched_at = fetched_it->get<std::uint64_t>();
  entry.models.assign(models_it->begin(), models_it->end());
  if (auto etag_it = e.find("etag"); etag_it != e.end() && etag_it->is_string()) {
    entry.etag = etag_it->get<std::string>();
  }
  return entry;
}

void CodexOfficialModels::put_entry(const std::string& key, const Entry& entry) {
  std::lock_guard lock(cache_write_mutex_);
  json::Value cache = json::Value::object();
  if (auto text = live::read_live_text(cache_path()); text && *text) {
    if (auto parsed = json::parse(**text); parsed && parsed->is_object()) {
      cache = std::move(*parsed);
    }
  }
  json::Value e = json::Value::object();
  e["client_version"] = entry.client_version;
  if (entry.etag) {
    e["etag"] = *entry.etag;
  }
  e["fetched_at"] = entry.fetched_at;
  e["models"] = json::Value::array();
  for (const json::Value& m : entry.models) {
    e["models"].push_back(m);
  }
  cache[key] = std::move(e);
  Status st = core::fs::create_dir_all_checked(app_dir_);
  if (st) {
    st = core::fs::write_json_file(cache_path(), cache);
  }
  if (!st) {
    TLOG_WARN(kCodexOfficialModelsLog, "写入 Codex 官方模型缓存失败: {}", st.error().display());
  }
}

std::expected<std::vector<json::Value>, BuiltinModelsUnavailable>
CodexOfficialModels::load_builtin() {
  using B = BuiltinModelsUnavailable;
  auto loaded =
      deps_.builtin
          ? deps_.builtin()
          : std::expected<std::vector<json::Value>, std::string>(std::unexpected(std::string()));
  if (!loaded) {
    TLOG_WARN(kCodexOfficialModelsLog, "读取 Codex 自带的模型列表失败: {}", loaded.error());
    return std::unexpected(loaded.error().empty() ? B::NoCli : B::NoList);
  }
  auto list = normalized(*loaded);
  if (!list || !official_models_selectable(*list)) {
    return std::unexpected(B::NoUsableModel);
  }
  return std::move(*list);
}

ResolvedModels CodexOfficialModels::fall_back(OfficialModelsUnavailable reason) {
  auto builtin = load_builtin();
  const std::string_view official_text = tools::codex::official_unavailable_text(reason);
  if (builtin) {
    TLOG_WARN(kCodexOfficialModelsLog, "没用上 Codex 官方模型列表（{}），改用自带列表", official_text);
    set_state(4, static_cast<std::uint8_t>(reason));
    return ResolvedBuiltin{std::move(*builtin)};
  }
  TLOG_WARN(kCodexOfficialModelsLog, "Codex 模型列表都没取到，聚合的模型暂不可用：官方列表{}，自带列表{}",
            official_text, builtin_unavailable_text(builtin.error()));
  set_state(static_cast<std::uint8_t>(builtin.error()), static_cast<std::uint8_t>(reason));
  return std::monostate{};
}

ResolvedModels CodexOfficialModels::resolve(const OfficialLoginOrReason& login_or_reason) {
  using R = OfficialModelsUnavailable;
  const auto* login = std::get_if<CodexOfficialModelsLogin>(&login_or_reason);
  if (login == nullptr) {
    return fall_back(std::get<R>(login_or_reason));
  }
  auto version = deps_.client_version ? deps_.client_version() : std::nullopt;
  if (!version) {
    return fall_back(R::NoClientVersion);
  }
  const std::int64_t at = now();
  std::optional<std::vector<json::Value>> list;
  if (auto entry = entry_for(login->cache_key, *version)) {
    list = normalized(entry->models);
    if (list) {
      const std::int64_t age =
          std::max<std::int64_t>(at - static_cast<std::int64_t>(entry->fetched_at), 0);
      if (age > kOfficialModelsFreshSeconds && deps_.spawn) {
        deps_.spawn([this, copy = *login, v = *version] {
          if (auto stored = store(copy, v); !stored) {
            TLOG_WARN(kCodexOfficialModelsLog, "后台刷新 Codex 官方模型列表失败: {}", stored.error());
          } else if (*stored && deps_.refreshed_changed) {
            deps_.refreshed_changed();
          }
        });
      }
    } else {
      TLOG_WARN(kCodexOfficialModelsLog, "Codex 官方模型缓存里的列表不合格，重新拉取");
    }
  }
  if (!list) {
    auto fetched = deps_.fetch ? deps_.fetch(*login, *version, std::nullopt)
                               : std::expected<FetchOutcome, std::string>(
                                     std::unexpected(std::string("网络错误: 没有拉取操作")));
    if (!fetched) {
      TLOG_WARN(kCodexOfficialModelsLog, "拉取 Codex 官方模型列表失败，改用自带列表: {}", fetched.error());
      return fall_back(R::FetchFailed);
    }
    auto* got = std::get_if<FetchedModels>(&*fetched);
    if (got == nullptr) {
      return fall_back(R::FetchFailed);
    }
    list = normalized(got->models);
    if (!list) {
      TLOG_WARN(kCodexOfficialModelsLog, "Codex 官方模型列表不合格（缺必填字段或指令字段），改用自带列表");
      return fall_back(R::InvalidList);
    }
    put_entry(login->cache_key,
              Entry{*version, got->etag, static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0)),
                    got->models});
  }
  if (official_models_selectable(*list)) {
    set_state(3, 0);
    return ResolvedOfficial{std::move(*list), login->cache_key};
  }
  TLOG_WARN(kCodexOfficialModelsLog,
            "Codex {} 拉到的官方模型列表里没有可选的模型（Codex 版本过旧），改用自带列表",
            *version);
  set_state(6, 2);
  auto builtin = load_builtin();
  if (!builtin) {
    return std::monostate{};
  }
  return ResolvedBuiltin{std::move(*builtin)};
}

std::optional<std::string> CodexOfficialModels::refresh_due(const CodexOfficialModelsLogin& login) {
  auto version = deps_.client_version ? deps_.client_version() : std::nullopt;
  if (!version) {
    return std::nullopt;
  }
  auto entry = entry_for(login.cache_key, *version);
  if (!entry) {
    return version;
  }
  const std::int64_t age =
      std::max<std::int64_t>(now() - static_cast<std::int64_t>(entry->fetched_at), 0);
  return age > kOfficialModelsFreshSeconds ? version : std::nullopt;
}

void CodexOfficialModels::raise_unless_official_in_use() {
  const std::uint8_t kind = state().kind;
  if (kind <= 2 || kind == 4) {
    changed_.exchange(true);
  }
}

std::expected<bool, std::string> CodexOfficialModels::store(const CodexOfficialModelsLogin& login,
                                                            std::string_view client_version) {
  const std::int64_t at = now();
  const std::uint64_t stamp = static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0));
  auto entry = entry_for(login.cache_key, client_version);
  auto fetched = deps_.fetch
                     ? deps_.fetch(login, client_version, entry ? entry->etag : std::nullopt)
                     : std::expected<FetchOutcome, std::string>(
                           std::unexpected(std::string("网络错误: 没有拉取操作")));
  if (!fetched) {
    return std::unexpected(fetched.error());
  }
  if (auto* got = std::get_if<FetchedModels>(&*fetched)) {
    if (!normalized(got->models)) {
      return std::unexpected(std::string("官方模型列表不合格"));
    }
    const bool unchanged =
        entry && entry->models.size() == got->models.size() &&
        std::equal(entry->models.begin(), entry->models.end(), got->models.begin(),
                   [](const json::Value& a, const json::Value& b) { return json::equal(a, b); });
    put_entry(login.cache_key, Entry{std::string(client_version), got->etag, stamp, got->models});
    if (!unchanged) {
      changed_.exchange(true);
    } else {
      raise_unless_official_in_use();
    }
    return !unchanged;
  }
  if (entry) {
    entry->fetched_at = stamp;
    put_entry(login.cache_key, *entry);
    raise_unless_official_in_use();
  }
  return false;
}

void CodexOfficialModels::note_cache_ready(const CodexOfficialModelsLogin& login) {
  const std::uint8_t kind = state().kind;
  if (!(kind <= 2 || kind == 4)) {
    return;
  }
  auto version = deps_.client_version ? deps_.client_version() : std::nullopt;
  if (!version) {
    return;
  }
  if (auto entry = entry_for(login.cache_key, *version); entry && normalized(entry->models)) {
    changed_.exchange(true);
  }
}

}  // namespace tallowby::services::provider
