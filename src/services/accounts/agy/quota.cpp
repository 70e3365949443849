#include "services/accounts/agy/quota.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/json_expiry.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/unicode.hpp"
#include "proxy/child_proxy_env.hpp"
#include "services/accounts/agy/current_login.hpp"
#include "services/accounts/agy_usage.hpp"
#include "services/subscription/quota.hpp"

namespace tallowby::services::accounts::agy_account {

using models::CredentialStatus;
using models::QuotaTier;
using models::SubscriptionQuota;
using services::subscription::subscription_quota_empty;
using services::subscription::subscription_quota_with_status;

namespace {

constexpr std::string_view kFailedToRun =
    "Failed to run agy to query quota. Check your agy installation and try again.";
constexpr std::string_view kNoQuota =
    "Antigravity did not return quota. Sign in with agy and try again.";

// A member of the report: absent or null is none; another type fails the whole report.
template <class Check>
bool optional_member(const json::Value& obj, const char* key, Check ok, const json::Value*& out) {
  out = nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return true;
  }
  if (!ok(*it)) {
    return false;
  }
  out = &*it;
  return true;
}

// The tiers of a report, or none when it is not a good one.
std::optional<std::vector<QuotaTier>> report_tiers(std::string_view text) {
  auto parsed = json::parse(core::trim_ascii_space(text));
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const auto is_obj = [](const json::Value& v) { return v.is_object(); };
  const auto is_arr = [](const json::Value& v) { return v.is_array(); };
  const auto is_str = [](const json::Value& v) { return v.is_string(); };
  const auto is_num = [](const json::Value& v) { return v.is_number(); };
  const json::Value* status = nullptr;
  const json::Value* command = nullptr;
  const json::Value* data = nullptr;
  const json::Value* groups = nullptr;
  if (!optional_member(*parsed, "status", is_str, status) ||
      !optional_member(*parsed, "command", is_obj, command)) {
    return std::nullopt;
  }
  if (command && !optional_member(*command, "data", is_obj, data)) {
    return std::nullopt;
  }
  if (data && !optional_member(*data, "groups", is_arr, groups)) {
    return std::nullopt;
  }
  std::vector<QuotaTier> tiers;
  if (groups) {
    for (const auto& group : *groups) {
      if (!group.is_object()) {
        return std::nullopt;
      }
      const json::Value* buckets = nullptr;
      if (!optional_member(group, "buckets", is_arr, buckets)) {
        return std::nullopt;
      }
      if (!buckets) {
        continue;
      }
      for (const auto& bucket : *buckets) {
        if (!bucket.is_object()) {
          return std::nullopt;
        }
        const json::Value *id = nullptr, *fraction = nullptr, *reset = nullptr;
        if (!optional_member(bucket, "id", is_str, id) ||
            !optional_member(bucket, "remaining_fraction", is_num, fraction) ||
            !optional_member(bucket, "reset_time", is_str, reset)) {
          return std::nullopt;
        }
        if (!id) {
          continue;
        }
        auto tier = agy_bucket_to_tier(
            id->get_ref<const std::string&>(),
            fraction ? std::optional<double>(fraction->get<double>()) : std::nullopt,
            reset ? std::optional<std::string>(reset->get<std::string>()) : std::nullopt);
        if (tier) {
          tiers.push_back(std::move(*tier));
        }
      }
    }
  }
  if (!status || status->get_ref<const std::string&>() != "SUCCESS" || !command || !data ||
      tiers.empty()) {
    return std::nullopt;
  }
  sort_agy_tiers(tiers);
  return tiers;
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

template <class T>
T copy_of(const T& v) {
  return v;
}

}  // namespace

std::optional<QuotaTier> agy_bucket_to_tier(std::string_view id,
                                            std::optional<double> remaining_fraction,
                                            std::optional<std::string> reset_time) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"3p-5h", "agy_third_party_five_hour"},
      {"gemini-5h", "agy_gemini_five_hour"},
      {"3p-weekly", "agy_third_party_weekly"},
      {"gemini-weekly", "agy_gemini_weekly"},
      {"gemini-argon-wtu-weekly", "agy_gemini_argon_weekly"},
  };
  if (!remaining_fraction) {
    return std::nullopt;
  }
  for (const auto& [bucket, name] : kTable) {
    if (bucket == id) {
      QuotaTier tier;
      tier.name = std::string(name);
      tier.utilization = (1.0 - std::min(1.0, std::max(0.0, *remaining_fraction))) * 100.0;
      tier.resets_at = std::move(reset_time);
      return tier;
    }
  }
  return std::nullopt;
}

void sort_agy_tiers(std::vector<QuotaTier>& tiers) {
  std::stable_sort(tiers.begin(), tiers.end(), [](const QuotaTier& a, const QuotaTier& b) {
    return agy_quota_tier_rank(a.name) < agy_quota_tier_rank(b.name);
  });
}

AgyQuotaOutcome finish_agy_quota(const AgyUsageRun& run) {
  switch (run.end) {
    case AgyUsageRun::End::StartFailed:
      TLOG_WARN(kQuotaTarget, "[AgyQuota] 启动或执行 agy 失败: {}", run.error);
      return subscription_quota_with_status("agy", CredentialStatus::Valid,
                                            std::string(kFailedToRun));
    case AgyUsageRun::End::TimedOut:
      TLOG_WARN(kQuotaTarget, "[AgyQuota] agy /usage 查询超时（{}s）", 30);
      return std::unexpected(std::string("Antigravity quota query timed out"));
    case AgyUsageRun::End::Finished:
      break;
  }
  if (run.status == 0) {
    if (auto tiers = report_tiers(run.stdout_text)) {
      SubscriptionQuota quota;
      quota.tool = "agy";
      quota.credential_status = CredentialStatus::Valid;
      quota.success = true;
      quota.tiers = std::move(*tiers);
      quota.queried_at = core::now_unix_millis();
      return quota;
    }
  }
  TLOG_WARN(kQuotaTarget, "[AgyQuota] agy /usage 未返回有效额度（exit=Some({}), stdout={}B, stderr={}B）",
            run.status, run.stdout_text.size(), run.stderr_text.size());
  return subscription_quota_with_status("agy", CredentialStatus::Valid, std::string(kNoQuota));
}

std::optional<SubscriptionQuota> load_agy_quota_credentials(
    const Result<std::optional<std::string>>& read) {
  if (!read) {
    return subscription_quota_with_status(
        "agy", CredentialStatus::Valid,
        "Could not read the Antigravity sign-in. Check keychain access and try again.");
  }
  const auto signed_out = [] {
    return subscription_quota_with_status("agy", CredentialStatus::Expired,
                                          "Sign in with Antigravity before checking quota.");
  };
  if (!*read) {
    return signed_out();
  }
  auto signin = decode_agy_keyring_value(**read);
  if (!signin) {
    return signed_out();
  }
  if (agy_token_refresh_token(*signin)) {
    return std::nullopt;
  }
  const json::Value::json_pointer access("/token/access_token");
  const json::Value::json_pointer expiry("/token/expiry");
  if (!signin->contains(access) || !signin->at(access).is_string() ||
      signin->at(access).get_ref<const std::string&>().empty()) {
    return signed_out();
  }
  if (!signin->contains(expiry) || signin->at(expiry).is_null()) {
    return std::nullopt;
  }
  const auto& when = signin->at(expiry);
  if (when.is_string()) {
    auto secs = core::rfc3339_unix_seconds(when.get_ref<const std::string&>());
    if (secs && *secs > core::now_unix_seconds()) {
      return std::nullopt;
    }
  }
  return signed_out();
}

bool agy_uses_file_token_storage() {
  return env_present("SSH_CONNECTION") || env_present("SSH_CLIENT") || env_present("SSH_TTY") ||
         env_present("AGY_CLI_FORCE_FILE_TOKEN_STORAGE");
}

awaitable<AgyQuotaOutcome> query_agy_quota(AgyAccountState& state) {
  const AgyQuotaEnv env = state.quota_env;
  auto gateway_check =
      runtime::erased_job([env] { return env.gateway_enabled ? env.gateway_enabled() : false; });
  auto gateway = co_await runtime::blocking(*state.runtime, std::move(gateway_check));
  if (gateway && *gateway) {
    co_return subscription_quota_empty("agy");
  }
  auto find = runtime::erased_job([env] { return env.find_agy ? env.find_agy() : std::nullopt; });
  auto agy = co_await runtime::blocking(*state.runtime, std::move(find));
  if (!agy) {
    co_return std::unexpected(agy.error().display());
  }
  if (!*agy) {
    TLOG_DEBUG(kQuotaTarget, "[AgyQuota] 未找到 agy 可执行文件，跳过额度查询");
    co_return subscription_quota_empty("agy");
  }
  const char* adc = std::getenv("AGY_ADC_AUTH");
  const bool adc_auth = adc != nullptr && core::ascii_iequals(adc, "true");
  if (!adc_auth && !agy_uses_file_token_storage()) {
    auto read = state.keychain.read_login;
    auto check = runtime::erased_job([read] { return load_agy_quota_credentials(read()); });
    auto checked = co_await runtime::blocking(*state.runtime, std::move(check));
    if (!checked) {
      co_return std::unexpected(checked.error().display());
    }
    if (*checked) {
      co_return std::move(**checked);
    }
  }
  auto command = agy_usage_command(**agy, env.proxy_url ? env.proxy_url() : std::nullopt,
                                   tallowby::proxy::own_env_has_no_proxy(),
                                   env.config_dir_override ? env.config_dir_override()
                                                           : std::nullopt,
                                   env.home);
  platform::CapturedRun run = agy_captured_run(command, env.timeout);
  auto execute = runtime::erased_job([run] {
    AgyUsageRun out;
    auto done = platform::run_captured(run);
    if (!done) {
      const bool timed_out = done.error().kind == ErrorKind::Io &&
                             done.error().code == std::errc::timed_out;
      out.end = timed_out ? AgyUsageRun::End::TimedOut : AgyUsageRun::End::StartFailed;
      out.error = done.error().display();
      return out;
    }
    out.status = done->status;
    out.stdout_text = std::move(done->stdout_text);
    out.stderr_text = std::move(done->stderr_text);
    return out;
  });
  auto ran = co_await runtime::blocking(*state.runtime, std::move(execute));
  if (!ran) {
    AgyUsageRun failed;
    failed.end = AgyUsageRun::End::StartFailed;
    failed.error = ran.error().display();
    co_return finish_agy_quota(failed);
  }
  co_return finish_agy_quota(*ran);
}

namespace {

awaitable<SubscriptionQuota> stored_or_empty(AgyAccountState& state, const std::string& id) {
  auto stored = co_await agy_last_quota(state, id);
  co_return stored ? std::move(*stored) : subscription_quota_empty("agy");
}

awaitable<void> record_agy_last_quota(AgyAccountState& state, const std::string& id,
                                      const SubscriptionQuota& quota) {
  auto store = co_await state.store_mu.lock();
  auto it = state.store.accounts.find(id);
  if (it == state.store.accounts.end()) {
    co_return;
  }
  it->second.last_quota = copy_of(quota);
  if (auto saved = save_agy_accounts(state); !saved) {
    TLOG_WARN(kServiceTarget, "[AgyAccount] 保存账号文件失败: {}", saved.error().display());
  }
}

bool usable_entry(const AgyQuotaCacheEntry& entry, const std::optional<std::string>& current,
                  std::chrono::seconds ttl) {
  if (entry.account_id != current) {
    return false;
  }
  const auto* quota = std::get_if<SubscriptionQuota>(&entry.result);
  const auto effective = quota && quota->success ? ttl : std::min(ttl, kQuotaTtl);
  return std::chrono::steady_clock::now() - entry.fetched_at < effective;
}

}  // namespace

awaitable<AgyCachedQuota> query_agy_quota_cached(AgyAccountState& state,
                                                 std::optional<std::string> account_id,
                                                 bool force, std::chrono::seconds ttl) {
  AgyCachedQuota answer;
  const std::optional<std::string> current = co_await current_agy_account_id(state);
  const AgyQuotaEnv env = state.quota_env;
  auto gateway_check =
      runtime::erased_job([env] { return env.gateway_enabled ? env.gateway_enabled() : false; });
  auto gateway = co_await runtime::blocking(*state.runtime, std::move(gateway_check));
  answer.gateway = gateway && *gateway;
  if (answer.gateway) {
    const auto target = account_id ? account_id : current;
    if (!target) {
      answer.outcome = subscription_quota_empty("agy");
      co_return answer;
    }
    answer.outcome = co_await stored_or_empty(state, *target);
    co_return answer;
  }
  if (account_id && account_id != current) {
    answer.outcome = co_await stored_or_empty(state, *account_id);
    co_return answer;
  }
  AgyQuotaOutcome outcome;
  bool stored = false;
  bool record = false;
  {
    auto cache = co_await state.quota_mu.lock();
    if (!force && state.quota_cache && usable_entry(*state.quota_cache, current, ttl)) {
      const auto& result = state.quota_cache->result;
      if (const auto* q = std::get_if<SubscriptionQuota>(&result)) {
        outcome = copy_of(*q);
      } else {
        outcome = std::unexpected(std::get<std::string>(result));
      }
      stored = true;
    } else {
      outcome = co_await query_agy_quota(state);
      const std::optional<std::string> after = co_await current_agy_account_id(state);
      if (after == current) {
        AgyQuotaCacheEntry entry;
        if (outcome) {
          entry.result = copy_of(*outcome);
        } else {
          entry.result = outcome.error();
        }
        entry.account_id = current;
        entry.fetched_at = std::chrono::steady_clock::now();
        state.quota_cache = std::move(entry);
        stored = true;
        record = outcome && outcome->success;
      }
    }
  }
  if (!outcome) {
    answer.outcome = std::move(outcome);
    co_return answer;
  }
  if (!stored && account_id) {
    answer.outcome = co_await stored_or_empty(state, *account_id);
    co_return answer;
  }
  if (record && current) {
    co_await record_agy_last_quota(state, *current, *outcome);
  }
  answer.outcome = std::move(outcome);
  co_return answer;
}

}  // namespace tallowby::services::accounts::agy_account
