#include "tools/grok/auth.hpp"

#include <ctime>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "models/record_impl.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::grok {

namespace {

bool member_string_is(const json::Value& object, std::string_view key, std::string_view value) {
  if (!object.is_object()) {
    return false;
  }
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

}  // namespace

std::filesystem::path grok_auth_json_path(const std::filesystem::path& config_dir) {
  return config_dir / "auth.json";
}

live::LiveResult<live::JsonDocument> parse_grok_auth_json(std::string_view path,
                                                          const live::OptBytes& current) {
  std::optional<std::string_view> bytes;
  if (current) {
    bytes = *current;
  }
  return live::parse_json_document(path, bytes);
}

std::string grok_auth_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::int64_t secs = micros / 1'000'000;
  std::int64_t frac = micros % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(frac));
  return buf;
}

live::LiveResult<std::string> grok_auth_with_login(std::string_view path,
                                                   const live::OptBytes& current,
                                                   const GrokLoginAccount& account,
                                                   const GrokCliClient& client,
                                                   const std::optional<json::Value>& stashed_entry,
                                                   std::chrono::system_clock::time_point now) {
  auto doc = TRY(parse_grok_auth_json(path, current));
  const std::string key = client.entry_key();
  json::Value entry = json::Value::object();
  auto existing = doc.root.find(key);
  if (existing != doc.root.end() && member_string_is(*existing, "user_id", account.user_id)) {
    entry = *existing;
  } else if (stashed_entry && member_string_is(*stashed_entry, "user_id", account.user_id)) {
    entry = *stashed_entry;
  }
  // Far outside the clock's range the expiry is written as the current time.
  constexpr std::int64_t kMaxMs = 253402300799999;  // 9999-12-31T23:59:59.999Z
  const auto expiry =
      account.expires_at_ms < 0 || account.expires_at_ms > kMaxMs
          ? now
          : std::chrono::system_clock::time_point(std::chrono::milliseconds(account.expires_at_ms));
  entry["key"] = account.access_token;
  entry["auth_mode"] = "oidc";
  entry["create_time"] = grok_auth_time(now);
  entry["user_id"] = account.user_id;
  if (account.email && account.email->find('@') != std::string::npos) {
    entry["email"] = *account.email;
  }
  entry["principal_type"] = account.principal_type.value_or("User");
  entry["principal_id"] = account.principal_id.value_or(account.user_id);
  if (account.team_id) {
    entry["team_id"] = *account.team_id;
  }
  entry["refresh_token"] = account.refresh_token;
  entry["expires_at"] = grok_auth_time(expiry);
  entry["oidc_issuer"] = client.issuer;
  entry["oidc_client_id"] = client.client_id;
  doc.root[key] = std::move(entry);
  return live::render_json_document(path, doc.root, doc.style);
}

std::filesystem::path grok_login_stash_path(const std::filesystem::path& home) {
  return home / core::kAppDirName / "grok-login-stash.json";
}

const models::RecordDesc<GrokLoginStash>& record_desc(models::Tag<GrokLoginStash>) {
  using models::UseDefault;
  using models::WriteAlways;
  static const auto d =
      models::record<GrokLoginStash>("GrokLoginStash")
          .field("version", &GrokLoginStash::version, models::Default{std::uint32_t{0}})
          .field("user_id", &GrokLoginStash::user_id, WriteAlways{})
          .field("entry", &GrokLoginStash::entry, WriteAlways{})
          .field("file_existed", &GrokLoginStash::file_existed, models::Default{false});
  return d;
}

std::expected<std::optional<GrokLoginStash>, std::string> read_grok_login_stash(
    const std::filesystem::path& path) {
  auto bytes = live::read_live_text(path);
  if (!bytes) {
    return std::unexpected(bytes.error().display());
  }
  if (!*bytes) {
    return std::optional<GrokLoginStash>();
  }
  auto stash = models::from_text<GrokLoginStash>(**bytes);
  if (!stash) {
    return std::unexpected("Grok 登录暂存 " + path.string() +
                           " 无法解析: " + stash.error().display());
  }
  return std::optional<GrokLoginStash>(std::move(*stash));
}

std::string grok_login_stash_text(const GrokLoginStash& stash) {
  return models::to_pretty(stash) + "\n";
}

Status write_grok_login_stash(const std::filesystem::path& path, const GrokLoginStash& stash) {
  return core::fs::write_file_atomic(path, grok_login_stash_text(stash), secret_file());
}

}  // namespace tallowby::tools::grok
