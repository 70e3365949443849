#include "services/accounts/kimi/kimi_oauth.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/redact.hpp"
#include "core/runtime.hpp"
#include "core/uuid.hpp"
#include "proxy/http_client.hpp"
#include "services/coding_plan/kimi_platform.hpp"
#include "services/coding_plan/vendors.hpp"
#include "services/usage_http/usage_http.hpp"
#include "tools/kimi/credentials.hpp"
#include "tools/kimi/kimi_config.hpp"

namespace tallowby::services::accounts::kimi {

namespace kc = tools::kimi;
namespace http = usage_http;
using tallowby::proxy::HttpClientRequest;

KimiOAuthState::KimiOAuthState(std::optional<fs::path> accounts_path)
    : mutex_(std::make_unique<runtime::AsyncMutex>()), accounts_path_(std::move(accounts_path)) {}
KimiOAuthState::~KimiOAuthState() = default;

std::string describe_http_failure(std::string_view context, std::string_view url,
                                  std::string_view error) {
  return fmt::format("{} ({}): {}", context, core::url_origin_for_log(url), error);
}

namespace {

AppError text_error(std::string text) { return AppError::message(std::move(text)); }

Clock::time_point now_of(const KimiOAuthEnv& env) { return env.now ? env.now() : Clock::now(); }

const json::Value* kimi_oauth_member(const json::Value& v, std::string_view key) {
  return v.is_object() ? json::find_member(v, key) : nullptr;
}

struct Reply {
  std::uint16_t status = 0;
  json::Value body;
};
// A transport failure (the client's text, `transport` set) or a body that is not JSON.
struct ReplyError {
  bool transport = false;
  std::string text;
};

// Sends a request with the platform headers for the device and reads the whole reply as JSON.
awaitable<std::expected<Reply, ReplyError>> kimi_exchange(const KimiOAuthEnv& env,
                                                          HttpClientRequest request,
                                                          std::string_view device_id) {
  auto prepared = coding_plan::kimi_platform_headers(std::move(request), device_id);
  if (!prepared) {
    co_return std::unexpected(ReplyError{true, prepared.error()});
  }
  auto client = env.client();
  auto sent = co_await http::send_request(*client, std::move(*prepared));
  if (!sent) {
    co_return std::unexpected(ReplyError{true, sent.error()});
  }
  Reply reply{sent->status, {}};
  auto body = co_await http::read_body(std::move(sent->body));
  std::optional<json::Value> parsed;
  if (body) {
    if (auto p = json::parse(*body)) {
      parsed = std::move(*p);
    }
  }
  if (!parsed) {
    co_return std::unexpected(
        ReplyError{false, fmt::format("Unexpected Kimi response (HTTP {})", reply.status)});
  }
  reply.body = std::move(*parsed);
  co_return reply;
}

std::string failure_text(const ReplyError& e, std::string_view context, std::string_view url) {
  return e.transport ? describe_http_failure(context, url, e.text) : e.text;
}

HttpClientRequest bearer_get(std::string url, const std::string& token) {
  HttpClientRequest r;
  r.method = "GET";
  r.url = std::move(url);
  r.headers.push_back({"Authorization", "Bearer " + token});
  return r;
}

HttpClientRequest form_post(std::string url, const http::QueryPairs& form) {
  HttpClientRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  r.body = std::make_shared<const std::string>(http::form_encode(form));
  return r;
}

HttpClientRequest device_authorization_request(const std::string& url) {
  return form_post(url, {{"client_id", std::string(kc::kKimiClientId)}});
}

HttpClientRequest token_request(const std::string& url, const std::string& device_code) {
  return form_post(url, {{"client_id", std::string(kc::kKimiClientId)},
                         {"device_code", device_code},
                         {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
}

std::optional<std::string> text_member(const json::Value& body, std::string_view key) {
  return kc::kimi_text_field(body, key);
}

fs::path home_of(const KimiOAuthEnv& env) { return env.kimi_home(); }

std::string ui_language(const KimiOAuthEnv& env) {
  return env.ui_language ? env.ui_language() : std::string();
}

json::Value start_answer(const std::string& flow_id, const std::string& user_code,
                         const std::string& uri, std::uint64_t expires_in, std::uint64_t interval) {
  json::Value out = json::Value::object();
  out["flowId"] = flow_id;
  out["userCode"] = user_code;
  out["verificationUri"] = uri;
  out["expiresIn"] = expires_in;
  out["interval"] = interval;
  return out;
}

struct DeviceAuthorization {
  std::string device_code;
  std::string user_code;
  std::string uri;
  std::uint64_t expires_in = 600;
  std::uint64_t interval = 5;
};

std::expected<DeviceAuthorization, std::string> read_device_authorization(const Reply& reply) {
  if (reply.status != 200) {
    return std::unexpected(fmt::format("Kimi device authorization failed (HTTP {})", reply.status));
  }
  const json::Value& body = reply.body;
  DeviceAuthorization out;
  auto device_code = kc::kimi_required_string(body, "device_code");
  if (!device_code) {
    return std::unexpected(device_code.error());
  }
  out.device_code = *device_code;
  auto user_code = kc::kimi_required_string(body, "user_code");
  if (!user_code) {
    return std::unexpected(user_code.error());
  }
  out.user_code = *user_code;
  if (const std::string* c = json::find_string(body, "verification_uri_complete");
      c && !c->empty()) {
    out.uri = *c;
  } else if (const std::string* v = json::find_string(body, "verification_uri")) {
    out.uri = *v;
  } else {
    return std::unexpected("Kimi response missing verification URI");
  }
  const auto origin = core::url_origin_for_log(out.uri);
  if (!out.uri.starts_with("https://") || !origin.starts_with("https://") || origin.size() <= 8) {
    return std::unexpected("Invalid Kimi verification URL");
  }
  auto expires_in = kc::kimi_positive_seconds_field(body, "expires_in", 600);
  if (!expires_in) {
    return std::unexpected(expires_in.error());
  }
  out.expires_in = *expires_in;
  auto interval = kc::kimi_positive_seconds_field(body, "interval", 5);
  if (!interval) {
    return std::unexpected(interval.error());
  }
  out.interval = *interval;
  return out;
}

}  // namespace

// ---- identity ---------------------------------------------------------------------------------

awaitable<std::expected<Identity, std::string>> lookup_kimi_identity(const KimiOAuthEnv& env,
                                                                     std::string api_base,
                                                                     std::string access_token,
                                                                     std::string device_id) {
  const std::string url = api_base + "/me";
  auto reply = co_await kimi_exchange(env, bearer_get(url, access_token), device_id);
  if (!reply) {
    co_return std::unexpected(failure_text(reply.error(), "Kimi account lookup failed", url));
  }
  if (reply->status != 200) {
    co_return std::unexpected(fmt::format("Kimi account lookup failed (HTTP {})", reply->status));
  }
  auto user_id = text_member(reply->body, "user_id");
  if (!user_id) {
    user_id = text_member(reply->body, "id");
  }
  if (!user_id) {
    co_return std::unexpected("Kimi account lookup returned no user id");
  }
  co_return Identity{*user_id, text_member(reply->body, "nickname"),
                     text_member(reply->body, "avatar"), std::nullopt};
}

awaitable<void> sync_kimi_accounts_from_config(const KimiOAuthEnv& env, fs::path home,
                                               fs::path accounts_path) {
  auto config = kc::read_config(kc::config_path(home));
  if (!config) {
    co_return;
  }
  const KimiAccountsStore store = load_kimi_accounts_store(accounts_path).store;
  const json::Value* providers = kimi_oauth_member(*config, "providers");
  if (providers == nullptr) {
    co_return;
  }
  std::optional<std::string> device_id;
  const auto now = kc::unix_now_seconds();
  for (const auto& [key, entry] : providers->items()) {
    json::Value settings = json::Value::object();
    settings["provider"] = entry;
    if (!is_kimi_oauth_provider(settings)) {
      continue;
    }
    auto path = kc::kimi_credentials_file_path(home, kimi_oauth_member(entry, "oauth"));
    if (!path) {
      continue;
    }
    auto read = kc::read_kimi_credentials(*path);
    const json::Value* credentials = std::get_if<json::Value>(&read);
    if (credentials == nullptr) {
      continue;
    }
    const auto fingerprint = kc::kimi_refresh_token_fingerprint(*credentials);
    if (auto known = store.accounts.find(key);
        known != store.accounts.end() && known->second.token == fingerprint) {
      continue;
    }
    const std::string* base = json::find_string(entry, "base_url");
    if (!kc::kimi_access_token_fresh(*credentials, now) || base == nullptr) {
      continue;
    }
    // An edited file may point an account anywhere: its token only goes to a Kimi API origin.
    if (!is_kimi_api_base(env.endpoints, *base)) {
      continue;
    }
    if (!device_id) {
      auto id = coding_plan::read_kimi_device_id(home);
      if (!id) {
        co_return;
      }
      device_id = *id;
    }
    auto identity =
        co_await lookup_kimi_identity(env, *base, kc::kimi_access_token(*credentials), *device_id);
    if (!identity) {
      continue;
    }
    identity->token = fingerprint;
    (void)record_kimi_identity(accounts_path, key, *identity);
  }
}

// ---- start, poll, cancel ----------------------------------------------------------------------

awaitable<Result<json::Value>> kimi_oauth_start(const KimiOAuthEnv& env, KimiOAuthState& state,
                                                KimiRegion region,
                                                std::optional<std::string> account_id) {
  const fs::path home = home_of(env);
  auto target = resolve_kimi_login_target(env.endpoints, home, region, account_id);
  if (!target) {
    co_return fail(text_error(target.error()));
  }
  auto guard = co_await state.mutex().lock();
  auto device_id = coding_plan::read_kimi_device_id(home);
  if (!device_id) {
    co_return fail(text_error(device_id.error()));
  }
  const std::string url = target->hosts.oauth_origin + "/api/oauth/device_authorization";
  HttpClientRequest request = device_authorization_request(url);
  auto reply = co_await kimi_exchange(env, std::move(request), *device_id);
  if (!reply) {
    co_return fail(
        text_error(failure_text(reply.error(), "Kimi authorization request failed", url)));
  }
  auto auth = read_device_authorization(*reply);
  if (!auth) {
    co_return fail(text_error(auth.error()));
  }
  const auto now = now_of(env);
  KimiOAuthFlow flow;
  flow.flow_id = core::random_uuid_v4();
  flow.home = home;
  flow.accounts_path = state.accounts_path();
  flow.hosts = target->hosts;
  flow.device_id = *device_id;
  flow.device_code = auth->device_code;
  flow.target = target->existing;
  flow.expires_at = now + std::chrono::seconds(auth->expires_in);
  flow.next_poll_at = now + std::chrono::seconds(auth->interval);
  flow.interval = auth->interval;
  json::Value out =
      start_answer(flow.flow_id, auth->user_code, auth->uri, auth->expires_in, auth->interval);
  state.flow = std::move(flow);
  co_return out;
}

namespace {

json::Value poll_answer(bool authenticated, std::uint64_t interval,
                        std::optional<std::string_view> ended) {
  json::Value out = json::Value::object();
  out["authenticated"] = authenticated;
  out["interval"] = interval;
  out["ended"] = ended ? json::Value(std::string(*ended)) : json::Value(nullptr);
  return out;
}

struct Outcome {
  enum class Kind : std::uint8_t { Waiting, Ended, Failure, Models };
  Kind kind = Kind::Waiting;
  std::string text;  // the ended word or the failure
  ModelTable models;
};

Outcome failure(std::string text) { return {Outcome::Kind::Failure, std::move(text), {}}; }

// Steps 5 to 7 on the copy, outside the state's mutex.
awaitable<Outcome> poll_outside(const KimiOAuthEnv& env, KimiOAuthFlow& flow) {
  if (!flow.token) {
    const std::string url = flow.hosts.oauth_origin + "/api/oauth/token";
    HttpClientRequest request = token_request(url, flow.device_code);
    auto reply = co_await kimi_exchange(env, std::move(request), flow.device_id);
    if (!reply) {
      co_return failure(failure_text(reply.error(), "Kimi token request failed", url));
    }
    if (reply->status == 200) {
      auto token = kc::kimi_credentials_from_token_response(reply->body, kc::unix_now_seconds());
      if (!token) {
        co_return failure(token.error());
      }
      flow.token = std::move(*token);
    } else {
      const std::string* error = json::find_string(reply->body, "error");
      const std::string word = error ? *error : std::string();
      if (word == "authorization_pending") {
        co_return Outcome{};
      }
      if (word == "slow_down") {
        flow.interval += 5;
        flow.next_poll_at = now_of(env) + std::chrono::seconds(flow.interval);
        co_return Outcome{};
      }
      if (word == "expired_token") {
        co_return Outcome{Outcome::Kind::Ended, "expired", {}};
      }
      if (word == "access_denied") {
        co_return Outcome{Outcome::Kind::Ended, "denied", {}};
      }
      co_return failure(fmt::format("Kimi token request failed (HTTP {})", reply->status));
    }
  }
  auto access = kc::kimi_required_string(*flow.token, "access_token");
  if (!access) {
    co_return failure(access.error());
  }
  if (!flow.identity) {
    auto identity =
        co_await lookup_kimi_identity(env, flow.hosts.api_base, *access, flow.device_id);
    if (identity) {
      flow.identity = std::move(*identity);
      co_await sync_kimi_accounts_from_config(env, flow.home, flow.accounts_path);
    }
  }
  const std::string url = flow.hosts.api_base + "/models";
  auto reply = co_await kimi_exchange(env, bearer_get(url, *access), flow.device_id);
  if (!reply) {
    co_return failure(failure_text(reply.error(), "Kimi model discovery failed", url));
  }
  if (reply->status != 200) {
    co_return failure(fmt::format("Kimi model discovery failed (HTTP {})", reply->status));
  }
  auto models = parse_kimi_models(reply->body);
  if (!models) {
    co_return failure(models.error());
  }
  co_return Outcome{Outcome::Kind::Models, {}, std::move(*models)};
}

// Step 9, under the state's mutex.
awaitable<std::expected<void, std::string>> save_signed_in(const KimiOAuthEnv& env,
                                                           const KimiOAuthFlow& flow,
                                                           ModelTable models) {
  auto target = choose_kimi_save_target(env.endpoints, flow.home, flow.accounts_path, flow.hosts,
                                        flow.target, flow.identity, ui_language(env));
  if (!target) {
    co_return std::unexpected(target.error());
  }
  auto path = kc::kimi_credentials_file_path(flow.home, &target->oauth);
  if (!path) {
    co_return std::unexpected(path.error());
  }
  const std::string credential = kc::credential_file_stem(*path);
  const std::optional<std::string> label = flow.identity ? flow.identity->nickname : std::nullopt;
  models = rekey_kimi_models(std::move(models), target->key, credential, label);
  // Two writes of one credentials file never interleave; the lock is held until the end.
  auto lock = co_await acquire_kimi_oauth_lock(flow.home, credential);
  if (!lock) {
    co_return std::unexpected(lock.error());
  }
  kc::SigninProvider signin{.key = target->key,
                            .base_url = flow.hosts.api_base,
                            .oauth = target->oauth,
                            .models = std::move(models),
                            .credential_path = *path,
                            .credential_bytes = json::dump_pretty(*flow.token)};
  if (auto saved = kc::upsert_signin_provider(flow.home, signin); !saved) {
    co_return std::unexpected(saved.error().display());
  }
  if (flow.identity) {
    Identity record = *flow.identity;
    record.token = kc::kimi_refresh_token_fingerprint(*flow.token);
    (void)record_kimi_sign_in_identity(flow.accounts_path, target->key, record);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

awaitable<std::expected<KimiOAuthLock, std::string>> acquire_kimi_oauth_lock(
    fs::path kimi_home, std::string credential, std::uint32_t attempts) {
  const fs::path path = kimi_oauth_lock_path(kimi_home, credential);
  for (std::uint32_t n = 0; n < attempts; ++n) {
    auto taken = lock_kimi_oauth(path);
    if (!taken) {
      co_return std::unexpected(std::move(taken.error()));
    }
    if (*taken) {
      co_return hold_kimi_oauth_lock(path);
    }
    if (n + 1 < attempts) {
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor,
                                     kimi_lock_retry_delay(n));
      co_await wait.async_wait(boost::asio::use_awaitable);
    }
  }
  co_return std::unexpected(kimi_lock_busy_text(credential));
}

awaitable<Result<json::Value>> kimi_oauth_poll(const KimiOAuthEnv& env, KimiOAuthState& state,
                                               std::string flow_id) {
  KimiOAuthFlow copy;
  {
    auto guard = co_await state.mutex().lock();
    if (!state.flow || state.flow->flow_id != flow_id) {
      co_return poll_answer(false, 0, "cancelled");
    }
    const auto now = now_of(env);
    if (now >= state.flow->expires_at) {
      state.flow.reset();
      co_return poll_answer(false, 0, "expired");
    }
    if (state.flow->busy || now < state.flow->next_poll_at) {
      co_return poll_answer(false, state.flow->interval, std::nullopt);
    }
    state.flow->busy = true;
    state.flow->next_poll_at = now + std::chrono::seconds(state.flow->interval);
    copy = *state.flow;
  }
  Outcome outcome = co_await poll_outside(env, copy);
  auto guard = co_await state.mutex().lock();
  if (!state.flow || state.flow->flow_id != flow_id) {
    co_return poll_answer(false, 0, "cancelled");
  }
  copy.busy = false;
  switch (outcome.kind) {
    case Outcome::Kind::Waiting:
      state.flow = copy;
      co_return poll_answer(false, copy.interval, std::nullopt);
    case Outcome::Kind::Failure:
      state.flow = copy;
      co_return fail(text_error(outcome.text));
    case Outcome::Kind::Ended:
      state.flow.reset();
      co_return poll_answer(false, 0, outcome.text);
    case Outcome::Kind::Models:
      break;
  }
  if (auto saved = co_await save_signed_in(env, copy, std::move(outcome.models)); !saved) {
    state.flow = copy;
    co_return fail(text_error(saved.error()));
  }
  state.flow.reset();
  co_return poll_answer(true, 0, std::nullopt);
}

awaitable<bool> kimi_oauth_cancel(KimiOAuthState& state, std::string flow_id) {
  auto guard = co_await state.mutex().lock();
  if (state.flow && state.flow->flow_id == flow_id) {
    state.flow.reset();
    co_return true;
  }
  co_return false;
}

// ---- accounts ---------------------------------------------------------------------------------

awaitable<Result<json::Value>> kimi_oauth_status(const KimiOAuthEnv& env, KimiOAuthState& state,
                                                 bool identify) {
  const fs::path home = home_of(env);
  const fs::path store = state.accounts_path();
  if (identify) {
    co_await sync_kimi_accounts_from_config(env, home, store);
  }
  auto list = list_kimi_accounts(env.endpoints, home, store);
  if (!list) {
    co_return fail(text_error(list.error().display()));
  }
  co_return std::move(*list);
}

awaitable<Result<json::Value>> kimi_oauth_use_account(const KimiOAuthEnv& env,
                                                      KimiOAuthState& state,
                                                      std::string account_id) {
  auto guard = co_await state.mutex().lock();
  const fs::path home = home_of(env);
  auto config = kc::read_config(kc::config_path(home));
  if (!config) {
    co_return fail(text_error(config.error().display()));
  }
  auto entry = find_kimi_official_provider(*config, account_id);
  if (!entry) {
    co_return fail(text_error(entry.error()));
  }
  const KimiRegion region =
      is_kimi_global_provider(env.endpoints, **entry) ? KimiRegion::Global : KimiRegion::MainlandCn;
  auto view =
      describe_kimi_account(home, account_id, region, kimi_oauth_member(**entry, "oauth"), std::nullopt);
  if (!view) {
    co_return fail(text_error(view.error()));
  }
  if (!view->authenticated) {
    co_return fail(text_error("Sign in to Kimi Code first"));
  }
  if (auto used = use_kimi_account_in_config(home, account_id); !used) {
    co_return fail(text_error(used.error().display()));
  }
  co_return json::Value(nullptr);
}

awaitable<Result<json::Value>> kimi_oauth_remove(const KimiOAuthEnv& env, KimiOAuthState& state,
                                                 const database::Database& db,
                                                 std::string account_id) {
  auto guard = co_await state.mutex().lock();
  if (state.flow && state.flow->target && state.flow->target->key == account_id) {
    state.flow.reset();
  }
  const fs::path home = home_of(env);
  const fs::path store_path = state.accounts_path();
  auto config = kc::read_config(kc::config_path(home));
  if (!config) {
    co_return fail(text_error(config.error().display()));
  }
  auto entry = find_kimi_official_provider(*config, account_id);
  if (!entry) {
    co_return fail(text_error(entry.error()));
  }
  if (account_id == kPrimaryAccount) {
    const KimiAccountsStore store = load_kimi_accounts_store(store_path).store;
    auto known = store.accounts.find(account_id);
    const std::string value =
        known != store.accounts.end() ? known->second.user_id : std::string(kPrimaryAccount);
    if (auto dismissed = dismiss_kimi_account(store_path, value); !dismissed) {
      co_return fail(text_error(dismissed.error().display()));
    }
    co_return json::Value(nullptr);
  }
  auto path = kc::kimi_credentials_file_path(home, kimi_oauth_member(**entry, "oauth"));
  if (!path) {
    co_return fail(text_error(path.error()));
  }
  const bool own = kc::credential_file_stem(*path).starts_with(kc::kOwnCredentialPrefix);
  if (auto removed = remove_kimi_account_from_config(home, account_id, db, own, *path); !removed) {
    co_return fail(text_error(removed.error().display()));
  }
  if (auto forgot = forget_kimi_account(store_path, account_id); !forgot) {
    co_return fail(text_error(forgot.error().display()));
  }
  co_return json::Value(nullptr);
}

awaitable<Result<json::Value>> kimi_oauth_models(const KimiOAuthEnv& env, KimiOAuthState& state,
                                                 std::string account_id) {
  const fs::path home = home_of(env);
  auto device_id = coding_plan::read_kimi_device_id(home);
  if (!device_id) {
    co_return fail(text_error(device_id.error()));
  }
  auto config = kc::read_config(kc::config_path(home));
  if (!config) {
    co_return fail(text_error(config.error().display()));
  }
  auto entry = find_kimi_official_provider(*config, account_id);
  if (!entry) {
    co_return fail(text_error(entry.error()));
  }
  const std::string* base = json::find_string(**entry, "base_url");
  if (base == nullptr) {
    co_return fail(text_error("Kimi account has no base URL"));
  }
  if (!is_kimi_api_base(env.endpoints, *base)) {
    co_return fail(text_error(std::string(kNotKimiApi)));
  }
  auto path = kc::kimi_credentials_file_path(home, kimi_oauth_member(**entry, "oauth"));
  if (!path) {
    co_return fail(text_error(path.error()));
  }
  auto read = kc::read_kimi_credentials(*path);
  if (const std::string* error = std::get_if<std::string>(&read)) {
    co_return fail(text_error(*error));
  }
  const json::Value* credentials = std::get_if<json::Value>(&read);
  if (credentials == nullptr) {
    co_return fail(text_error("Sign in to this Kimi account again in the Authorization Center"));
  }
  const auto now = kc::unix_now_seconds();
  if (kc::kimi_needs_refresh(*credentials, now) &&
      !kc::kimi_access_token_fresh(*credentials, now)) {
    co_return fail(text_error("Use this account once in Kimi Code, then try again"));
  }
  const std::string url = *base + "/models";
  auto reply =
      co_await kimi_exchange(env, bearer_get(url, kc::kimi_access_token(*credentials)), *device_id);
  if (!reply) {
    co_return fail(text_error(failure_text(reply.error(), "Kimi model discovery failed", url)));
  }
  if (reply->status != 200) {
    co_return fail(text_error(fmt::format("Kimi model discovery failed (HTTP {})", reply->status)));
  }
  const KimiAccountsStore store = load_kimi_accounts_store(state.accounts_path()).store;
  std::optional<std::string> label;
  if (auto known = store.accounts.find(account_id); known != store.accounts.end()) {
    label = known->second.nickname;
  }
  auto table = parse_kimi_models(reply->body);
  if (!table) {
    co_return fail(text_error(table.error()));
  }
  co_return model_table_json(
      rekey_kimi_models(std::move(*table), account_id, kc::credential_file_stem(*path), label));
}

// ---- quota ------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kQuotaTool = "kimi_oauth";

models::SubscriptionQuota state_quota(models::CredentialStatus status,
                                      std::optional<std::string> message) {
  models::SubscriptionQuota q;
  q.tool = std::string(kQuotaTool);
  q.credential_status = status;
  q.credential_message = std::move(message);
  q.success = false;
  q.queried_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return q;
}

awaitable<std::optional<std::string>> lookup_kimi_user_level(const KimiOAuthEnv& env,
                                                             std::string api_base,
                                                             std::string token,
                                                             std::string device_id) {
  auto reply = co_await kimi_exchange(env, bearer_get(api_base + "/me", token), device_id);
  if (!reply || reply->status != 200) {
    co_return std::nullopt;
  }
  co_return kc::kimi_text_field(reply->body, "user_level_name");
}

awaitable<coding_plan::QuotaOutcome> usage_of(const KimiOAuthEnv& env, std::string base,
                                              std::string token) {
  coding_plan::CodingPlanEnv cp;
  cp.client = env.client;
  cp.endpoints = env.endpoints;
  co_return co_await coding_plan::query_kimi_usage(cp, base, token);
}

}  // namespace

awaitable<Result<models::SubscriptionQuota>> kimi_oauth_quota(const KimiOAuthEnv& env,
                                                              KimiOAuthState& state,
                                                              std::string account_id) {
  using models::CredentialStatus;
  const fs::path home = home_of(env);
  auto device_id = coding_plan::read_kimi_device_id(home);
  if (!device_id) {
    co_return fail(text_error(device_id.error()));
  }
  const fs::path store_path = state.accounts_path();
  auto config = kc::read_config(kc::config_path(home));
  if (!config) {
    co_return fail(text_error(config.error().display()));
  }
  auto entry = find_kimi_official_provider(*config, account_id);
  if (!entry) {
    co_return state_quota(CredentialStatus::NotFound, std::nullopt);
  }
  auto path = kc::kimi_credentials_file_path(home, kimi_oauth_member(**entry, "oauth"));
  if (!path) {
    co_return fail(text_error(path.error()));
  }
  auto first = kc::read_kimi_credentials(*path);
  if (const std::string* error = std::get_if<std::string>(&first)) {
    co_return fail(text_error(*error));
  }
  if (std::holds_alternative<kc::CredentialsMissing>(first)) {
    co_return state_quota(CredentialStatus::NotFound, std::nullopt);
  }
  const std::string* base = json::find_string(**entry, "base_url");
  if (base == nullptr) {
    co_return fail(text_error("Kimi account has no base URL"));
  }
  if (!is_kimi_api_base(env.endpoints, *base)) {
    co_return fail(text_error(std::string(kNotKimiApi)));
  }
  auto second = kc::read_kimi_credentials(*path);
  const json::Value* credentials = std::get_if<json::Value>(&second);
  if (const std::string* error = std::get_if<std::string>(&second)) {
    co_return fail(text_error(*error));
  }
  if (credentials == nullptr) {
    co_return state_quota(CredentialStatus::Expired, "Sign in again");
  }
  const auto now = kc::unix_now_seconds();
  if (kc::kimi_needs_refresh(*credentials, now) &&
      !kc::kimi_access_token_fresh(*credentials, now)) {
    co_return state_quota(CredentialStatus::RefreshPending,
                          "Use this account once in Kimi Code, then refresh");
  }
  const std::string token = kc::kimi_access_token(*credentials);
  const auto fingerprint = kc::kimi_refresh_token_fingerprint(*credentials);
  const KimiAccountsStore store = load_kimi_accounts_store(store_path).store;
  auto known = store.accounts.find(account_id);
  if (known == store.accounts.end() || known->second.token != fingerprint) {
    auto identity = co_await lookup_kimi_identity(env, *base, token, *device_id);
    if (identity) {
      identity->token = fingerprint;
      (void)record_kimi_identity(store_path, account_id, *identity);
    }
  }
  using namespace boost::asio::experimental::awaitable_operators;
  auto [usage, level] = co_await (usage_of(env, *base, token) &&
                                  lookup_kimi_user_level(env, *base, token, *device_id));
  if (!usage) {
    co_return fail(text_error(usage.error()));
  }
  models::SubscriptionQuota quota = std::move(*usage);
  quota.tool = std::string(kQuotaTool);
  if (quota.success) {
    quota.plan_name = level;
  }
  co_return quota;
}

}  // namespace tallowby::services::accounts::kimi
