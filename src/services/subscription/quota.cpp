#include "services/subscription/quota.hpp"

#include <algorithm>
#include <utility>

#include "core/json_expiry.hpp"
#include "core/unicode.hpp"
#include "core/unicode_case.hpp"
#include "models/record_impl.hpp"

namespace tallowby::services::subscription {

namespace {

bool is_word_separator(char c) { return c == '_' || c == '-' || c == ' '; }

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_word_separator(text[i])) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
  }
  return out;
}

template <class Rank>
void stable_sort_by(std::vector<models::QuotaTier>& tiers, Rank rank) {
  std::stable_sort(tiers.begin(), tiers.end(),
                   [&](const auto& a, const auto& b) { return rank(a.name) < rank(b.name); });
}

}  // namespace

SubscriptionQuota subscription_quota_empty(std::string_view tool) {
  SubscriptionQuota q;
  q.tool = std::string(tool);
  q.credential_status = CredentialStatus::NotFound;
  q.success = false;
  return q;
}

SubscriptionQuota subscription_quota_with_status(std::string_view tool, CredentialStatus status,
                                                 std::string message) {
  SubscriptionQuota q;
  q.tool = std::string(tool);
  q.credential_status = status;
  q.credential_message = message;
  q.error = std::move(message);
  q.success = false;
  q.queried_at = core::now_unix_millis();
  return q;
}

int claude_tier_rank(std::string_view name) {
  static constexpr std::string_view kOrder[] = {"five_hour", "seven_day", "seven_day_fable",
                                                "seven_day_opus", "seven_day_sonnet"};
  for (int i = 0; i < 5; ++i) {
    if (kOrder[i] == name) {
      return i;
    }
  }
  return 5;
}

int gemini_tier_rank(std::string_view name) {
  if (name == "gemini_pro") {
    return 0;
  }
  if (name == "gemini_flash") {
    return 1;
  }
  if (name == "gemini_flash_lite") {
    return 2;
  }
  return 3;
}

void sort_claude_tiers(std::vector<models::QuotaTier>& tiers) {
  stable_sort_by(tiers, claude_tier_rank);
}

void sort_gemini_tiers(std::vector<models::QuotaTier>& tiers) {
  stable_sort_by(tiers, gemini_tier_rank);
}

std::string title_case_words(std::string_view text) {
  std::string out;
  for (std::string_view piece : split_words(text)) {
    if (piece.empty()) {
      continue;
    }
    if (!out.empty()) {
      out += ' ';
    }
    char first = piece.front();
    if (first >= 'a' && first <= 'z') {
      first = static_cast<char>(first - 32);
    }
    out += first;
    out.append(piece.substr(1));
  }
  return out;
}

std::string humanize_plan_name(std::string_view text) {
  std::string out;
  bool first_piece = true;
  for (std::string_view piece : split_words(text)) {
    if (!first_piece) {
      out += ' ';
    }
    first_piece = false;
    if (piece.empty()) {
      continue;
    }
    const std::size_t len = std::max<std::size_t>(1, core::utf8_sequence_len(piece, 0));
    out += core::unicode_upper(piece.substr(0, len));
    out.append(piece.substr(std::min(len, piece.size())));
  }
  return out;
}

std::optional<std::string> codex_plan_display_name(std::string_view plan_type) {
  const std::string code = ascii_lower(core::trim_white_space(plan_type));
  if (code.empty() || code == "unknown") {
    return std::nullopt;
  }
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"free", "Free"},
      {"go", "Go"},
      {"plus", "Plus"},
      {"pro", "Pro 200"},
      {"prolite", "Pro 100"},
      {"promax", "Pro 500"},
      {"team", "Business"},
      {"business", "Enterprise"},
      {"self_serve_business_usage_based", "Business"},
      {"self_serve_business_prolite", "Business Premium"},
      {"edu", "Edu"},
      {"edu_plus", "Edu Plus"},
      {"edu_pro", "Edu Pro"},
      {"ent26", "Enterprise"},
  };
  for (const auto& [from, to] : kNames) {
    if (code == from) {
      return std::string(to);
    }
  }
  if (code.size() >= 10 && code.starts_with("enterprise")) {
    return std::string("Enterprise");
  }
  return humanize_plan_name(code);
}

ClaudeAccountQuota build_claude_account_quota(SubscriptionQuota quota,
                                              const std::optional<ClaudeAccountPlan>& plan) {
  ClaudeAccountQuota answer{.quota = std::move(quota), .plan = std::nullopt};
  if (plan && plan->subscription_type) {
    answer.plan = plan;
  }
  return answer;
}

json::Value claude_account_quota_json(const ClaudeAccountQuota& answer) {
  json::Value out = models::to_value(answer.quota);
  if (answer.plan) {
    auto text = [](const std::optional<std::string>& s) {
      return s ? json::Value(*s) : json::Value();
    };
    out["plan"] = json::Value{{"subscriptionType", text(answer.plan->subscription_type)},
                              {"rateLimitTier", text(answer.plan->rate_limit_tier)}};
  }
  return out;
}

std::optional<ClaudeAccountPlan> claude_plan_from_credentials(const json::Value& credentials) {
  const json::Value* entry = json::find_member(credentials, "claudeAiOauth");
  if (entry == nullptr || !entry->is_object()) {
    return std::nullopt;
  }
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    if (const std::string* s = json::find_string(*entry, key)) {
      return *s;
    }
    return std::nullopt;
  };
  return ClaudeAccountPlan{.subscription_type = text("subscriptionType"),
                           .rate_limit_tier = text("rateLimitTier")};
}

bool claude_credentials_time_expired(const json::Value& value) {
  return core::json_expiry_passed(value, core::now_unix_seconds());
}

std::string_view claude_identity_account_uuid(std::string_view identity_key) {
  return identity_key.substr(0, identity_key.find(':'));
}

}  // namespace tallowby::services::subscription
