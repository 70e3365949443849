#include "proxy/rate_limit_headers.hpp"

#include "proxy/header_text.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "models/base64_text.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::proxy {

namespace {

constexpr std::string_view kCodexLimit = "codex";

std::atomic<std::uint64_t> g_sequence{0};

// Values reaching here are printable ASCII or tabs, so ASCII blanks are all the white space.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && blank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<std::string> trimmed_header(const HttpHeaders& headers, std::string_view name) {
  auto v = printable_header_value(headers, name);
  if (!v) {
    return std::nullopt;
  }
  return std::string(trim(*v));
}

// Signed 64-bit decimal, optional leading sign; nothing else.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  const std::string text = negative ? "-" + std::string(s) : std::string(s);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

bool is_word(std::string_view s, std::string_view word) { return core::ascii_iequals(s, word); }

// A decimal floating-point number: [sign] (digits [. digits] | . digits) [e [sign] digits], or
// inf / infinity / nan in any case. Overflow gives an infinity.
std::optional<double> parse_f64(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    body.remove_prefix(1);
  }
  const bool special = is_word(body, "inf") || is_word(body, "infinity") || is_word(body, "nan");
  if (!special) {
    std::size_t i = 0, digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
      ++i, ++digits;
    }
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
        ++i, ++digits;
      }
    }
    if (digits == 0) {
      return std::nullopt;
    }
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
        ++i;
      }
      std::size_t exp_digits = 0;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
        ++i, ++exp_digits;
      }
      if (exp_digits == 0) {
        return std::nullopt;
      }
    }
    if (i != body.size()) {
      return std::nullopt;
    }
  }
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string text(s);
  return ::strtod_l(text.c_str(), nullptr, c_locale);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Reads one limit's two windows; nothing when no used-percent header of it parsed.
std::optional<CodexRateLimitSnapshot> read_limit(const HttpHeaders& h, std::string_view limit,
                                                 std::int64_t now) {
  CodexRateLimitSnapshot snap;
  bool has_data = false;
  for (std::string_view window : {"primary", "secondary"}) {
    auto name = [&](std::string_view field) {
      return fmt::format("x-{}-{}-{}", limit, window, field);
    };
    auto used_text = trimmed_header(h, name("used-percent"));
    if (!used_text) {
      continue;
    }
    auto used = parse_f64(*used_text);
    if (!used) {
      continue;
    }
    has_data = true;
    if (!std::isfinite(*used) || *used < 0) {
      continue;
    }
    auto minutes_text = trimmed_header(h, name("window-minutes"));
    auto minutes = minutes_text ? parse_i64(*minutes_text) : std::nullopt;
    std::optional<CodexWindowUsage>* slot = nullptr;
    if (minutes == 300) {
      slot = &snap.five_hour;
    } else if (minutes == 10080) {
      slot = &snap.weekly;
    } else {
      continue;
    }
    std::optional<std::int64_t> resets_at;
    auto reset_at_text = trimmed_header(h, name("reset-at"));
    if (auto at = reset_at_text ? parse_i64(*reset_at_text) : std::nullopt) {
      resets_at = *at;
    } else {
      auto after_text = trimmed_header(h, name("reset-after-seconds"));
      if (auto after = after_text ? parse_i64(*after_text) : std::nullopt) {
        resets_at = saturating_add(now, *after);
      }
    }
    *slot = CodexWindowUsage{resets_at, *used};
  }
  if (!has_data) {
    return std::nullopt;
  }
  snap.observed_at = now;
  snap.from_active_limit = limit != kCodexLimit;
  return snap;
}

std::optional<std::string> jwt_subject(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = token.substr(first + 1);
  std::string_view payload = rest.substr(0, rest.find('.'));
  auto decoded = models::base64url_decode_unpadded(payload);
  if (!decoded) {
    return std::nullopt;
  }
  auto value = json::parse(*decoded);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  auto sub = value->find("sub");
  if (sub == value->end() || !sub->is_string()) {
    return std::nullopt;
  }
  return sub->get<std::string>();
}

}  // namespace

std::int64_t unix_now_secs() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

bool is_fresh_codex_snapshot(const CodexRateLimitSnapshot& snapshot, std::int64_t now) {
  auto reset_by_now = [&](const std::optional<CodexWindowUsage>& w) {
    return w && w->resets_at && *w->resets_at <= now;
  };
  // Saturating: an observation far in the past or future never wraps into freshness.
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, snapshot.observed_at, &age)) {
    return false;
  }
  return age <= kCodexSnapshotFreshSecs && !reset_by_now(snapshot.five_hour) &&
         !reset_by_now(snapshot.weekly);
}

std::optional<std::string> printable_header_value(const HttpHeaders& headers,
                                                  std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (!core::ascii_iequals(key, name)) {
      continue;
    }
    if (!is_printable_header_value(value)) {
      return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

std::optional<CodexRateLimitSnapshot> parse_codex_rate_limit_headers(const HttpHeaders& response,
                                                                     std::int64_t now) {
  std::vector<std::string> limits;
  if (auto active = trimmed_header(response, "x-codex-active-limit");
      active && !active->empty() && *active != kCodexLimit) {
    limits.push_back(*active);
  }
  limits.emplace_back(kCodexLimit);
  for (const auto& limit : limits) {
    if (auto snap = read_limit(response, limit, now)) {
      return snap;
    }
  }
  return std::nullopt;
}

std::string codex_account_fingerprint(std::string_view access_token,
                                      std::optional<std::string_view> account_id) {
  std::string material = jwt_subject(access_token).value_or(std::string(access_token));
  material.push_back('\0');
  if (account_id) {
    material.append(*account_id);
  }
  return core::fs::sha256_hex(material);
}

void CodexRateLimitCache::remember(const std::string& key, CodexRateLimitSnapshot snapshot) {
  std::lock_guard lock(mu_);
  store_locked(key, std::move(snapshot));
}

void CodexRateLimitCache::store_locked(const std::string& key, CodexRateLimitSnapshot snapshot) {
  snapshot.sequence = g_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second = std::move(snapshot);
    return;
  }
  if (entries_.size() >= kMaxAccounts) {
    auto oldest = entries_.begin();
    for (auto e = entries_.begin(); e != entries_.end(); ++e) {
      if (e->second.observed_at < oldest->second.observed_at) {
        oldest = e;
      }
    }
    entries_.erase(oldest);
  }
  entries_.emplace(key, std::move(snapshot));
}

bool CodexRateLimitCache::remember_unless_newer(const std::string& key,
                                                CodexRateLimitSnapshot snapshot,
                                                std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    const CodexRateLimitSnapshot& stored = it->second;
    if (stored.sequence > ticket) {
      return false;
    }
    if (is_fresh_codex_snapshot(stored, snapshot.observed_at)) {
      if (stored.from_active_limit) {
        return false;
      }
      bool took = false;
      if (!snapshot.five_hour && stored.five_hour) {
        snapshot.five_hour = stored.five_hour;
        took = true;
      }
      if (!snapshot.weekly && stored.weekly) {
        snapshot.weekly = stored.weekly;
        took = true;
      }
      if (took) {
        snapshot.observed_at = std::min(snapshot.observed_at, stored.observed_at);
      }
    }
  }
  store_locked(key, std::move(snapshot));
  return true;
}

std::optional<CodexRateLimitSnapshot> CodexRateLimitCache::get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::optional<CodexRateLimitSnapshot> CodexRateLimitCache::get_fresh(const std::string& key,
                                                                    std::int64_t now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !is_fresh_codex_snapshot(it->second, now)) {
    return std::nullopt;
  }
  return it->second;
}

CodexRateLimitSnapshot CodexRateLimitCache::record_or_reuse(const std::string& key,
                                                            CodexRateLimitSnapshot snapshot,
                                                            std::int64_t now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end() && is_fresh_codex_snapshot(it->second, now)) {
    return it->second;
  }
  store_locked(key, snapshot);
  return entries_.find(key)->second;
}

std::size_t CodexRateLimitCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void CodexRateLimitCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::uint64_t take_codex_rate_limit_ticket() {
  return g_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

CodexRateLimitCache& codex_rate_limit_cache() {
  static CodexRateLimitCache cache;
  return cache;
}

void capture_codex_rate_limit_headers(std::string_view access_token, const HttpHeaders& request,
                                      const HttpHeaders& response) {
  if (!settings::settings_snapshot().codex_quota_protection.enabled) {
    return;
  }
  auto snapshot = parse_codex_rate_limit_headers(response, unix_now_secs());
  if (!snapshot) {
    return;
  }
  auto account = printable_header_value(request, "chatgpt-account-id");
  const std::string key = codex_account_fingerprint(
      access_token, account ? std::optional<std::string_view>(*account) : std::nullopt);
  codex_rate_limit_cache().remember(key, std::move(*snapshot));
}

}  // namespace tallowby::proxy
