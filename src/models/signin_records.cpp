#include "models/signin_records.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/fs.hpp"
#include "models/record_impl.hpp"

namespace tallowby::models {

namespace {

constexpr std::size_t kStashMaxBytes = 64u * 1024 * 1024;

}  // namespace

const RecordDesc<CodexAccountData>& record_desc(Tag<CodexAccountData>) {
  using A = CodexAccountData;
  static const auto d = record<A>("CodexAccountData")
                            .field("account_id", &A::account_id)
                            .field("chatgpt_account_id", &A::chatgpt_account_id)
                            .field("email", &A::email)
                            .field("refresh_token", &A::refresh_token)
                            .field("authenticated_at", &A::authenticated_at)
                            .field("id_token", &A::id_token)
                            .field("token_updated_at_ms", &A::token_updated_at_ms, UseDefault{});
  return d;
}

const RecordDesc<CodexOAuthStore>& record_desc(Tag<CodexOAuthStore>) {
  using S = CodexOAuthStore;
  static const auto d = record<S>("CodexOAuthStore")
                            .field("version", &S::version, UseDefault{})
                            .field("accounts", &S::accounts, UseDefault{})
                            .field("default_account_id", &S::default_account_id, DefaultNone{});
  return d;
}

const RecordDesc<OAuthTokenResponse>& record_desc(Tag<OAuthTokenResponse>) {
  using T = OAuthTokenResponse;
  static const auto d = record<T>("OAuthTokenResponse")
                            .field("access_token", &T::access_token)
                            .field("refresh_token", &T::refresh_token)
                            .field("id_token", &T::id_token)
                            .field("expires_in", &T::expires_in);
  return d;
}

const RecordDesc<OpenAiAuthClaim>& record_desc(Tag<OpenAiAuthClaim>) {
  using T = OpenAiAuthClaim;
  static const auto d =
      record<T>("OpenAiAuthClaim").field("chatgpt_account_id", &T::chatgpt_account_id);
  return d;
}

const RecordDesc<IdTokenClaims>& record_desc(Tag<IdTokenClaims>) {
  using T = IdTokenClaims;
  static const auto d = record<T>("IdTokenClaims")
                            .field("chatgpt_account_id", &T::chatgpt_account_id)
                            .field("email", &T::email)
                            .field(std::string(kOpenAiAuthClaimKey), &T::openai_auth);
  return d;
}

const RecordDesc<XaiTokenClaims>& record_desc(Tag<XaiTokenClaims>) {
  using T = XaiTokenClaims;
  static const auto d = record<T>("XaiTokenClaims")
                            .field("sub", &T::sub)
                            .field("email", &T::email)
                            .field("preferred_username", &T::preferred_username)
                            .field("name", &T::name)
                            .field("exp", &T::exp)
                            .field("team_id", &T::team_id)
                            .field("principal_type", &T::principal_type)
                            .field("principal_id", &T::principal_id);
  return d;
}

const RecordDesc<DiscoveryDocument>& record_desc(Tag<DiscoveryDocument>) {
  using D = DiscoveryDocument;
  static const auto d =
      record<D>("DiscoveryDocument")
          .field("issuer", &D::issuer)
          .field("token_endpoint", &D::token_endpoint)
          .field("device_authorization_endpoint", &D::device_authorization_endpoint);
  return d;
}

const RecordDesc<XaiAccountData>& record_desc(Tag<XaiAccountData>) {
  using A = XaiAccountData;
  static const auto d = record<A>("XaiAccountData")
                            .field("account_id", &A::account_id)
                            .field("login", &A::login)
                            .field("refresh_token", &A::refresh_token)
                            .field("authenticated_at", &A::authenticated_at)
                            .field("requires_reauth", &A::requires_reauth, UseDefault{});
  return d;
}

const RecordDesc<XaiOAuthStore>& record_desc(Tag<XaiOAuthStore>) {
  using S = XaiOAuthStore;
  static const auto d = record<S>("XaiOAuthStore")
                            .field("version", &S::version, UseDefault{})
                            .field("accounts", &S::accounts, UseDefault{})
                            .field("default_account_id", &S::default_account_id, DefaultNone{});
  return d;
}

const RecordDesc<ClaudeOAuthEntry>& record_desc(Tag<ClaudeOAuthEntry>) {
  using C = ClaudeOAuthEntry;
  static const auto d = record<C>("ClaudeOAuthEntry")
                            .field("accessToken", &C::access_token)
                            .field("expiresAt", &C::expires_at)
                            .field("refreshToken", &C::refresh_token)
                            .field("refreshTokenExpiresAt", &C::refresh_token_expires_at);
  return d;
}

Result<std::optional<ClaudeOAuthEntry>> claude_oauth_entry_from_credentials(
    const json::Value& credentials) {
  if (!credentials.is_object()) {
    return std::optional<ClaudeOAuthEntry>{};
  }
  auto it = credentials.find("claudeAiOauth");
  if (it == credentials.end()) {
    it = credentials.find("claude.ai_oauth");
  }
  if (it == credentials.end()) {
    return std::optional<ClaudeOAuthEntry>{};
  }
  auto entry = from_value<ClaudeOAuthEntry>(*it);
  if (!entry) {
    return fail(
        AppError::message(fmt::format("Failed to parse OAuth entry: {}", entry.error().display())));
  }
  return std::optional<ClaudeOAuthEntry>(std::move(*entry));
}

namespace xai {

const RecordDesc<DeviceCodeResponse>& record_desc(Tag<DeviceCodeResponse>) {
  using D = DeviceCodeResponse;
  static const auto d = record<D>("DeviceCodeResponse")
                            .field("device_code", &D::device_code)
                            .field("user_code", &D::user_code)
                            .field("verification_uri", &D::verification_uri)
                            .field("verification_uri_complete", &D::verification_uri_complete)
                            .field("expires_in", &D::expires_in)
                            .field("interval", &D::interval, UseDefault{});
  return d;
}

}  // namespace xai

namespace agy {

namespace {

AppError stash_unreadable(const std::filesystem::path& path, std::string_view detail) {
  return AppError::localized(
      "agy.account.login_stash_unreadable",
      fmt::format("Antigravity 登录暂存 {} 无法解析（{}）。这次要把钥匙串里没收录的登录存进去，"
                  "照写会覆盖暂存里原有的登录。请修复或移走这个文件后重试，本次没有改动钥匙串",
                  path.string(), detail),
      fmt::format("The Antigravity login stash {} cannot be parsed ({}). This action needs to "
                  "save the keychain's uncollected sign-in into it, and writing it would "
                  "overwrite the sign-ins it already holds. Repair or move the file away and try "
                  "again. The keychain was not changed",
                  path.string(), detail));
}

}  // namespace

const RecordDesc<StashedLogin>& record_desc(Tag<StashedLogin>) {
  static const auto d = record<StashedLogin>("StashedLogin")
                            .field("raw", &StashedLogin::raw)
                            .field("saved_at", &StashedLogin::saved_at);
  return d;
}

const RecordDesc<LoginStash>& record_desc(Tag<LoginStash>) {
  static const auto d = record<LoginStash>("LoginStash")
                            .field("version", &LoginStash::version, UseDefault{})
                            .field("logins", &LoginStash::logins, UseDefault{});
  return d;
}

std::expected<LoginStash, std::string> login_stash_from_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    return std::unexpected(parsed.error().display());
  }
  const json::Value& v = *parsed;
  if (v.is_object() && v.contains("logins")) {
    auto stash = from_value<LoginStash>(v);
    if (!stash) {
      return std::unexpected(stash.error().display());
    }
    return std::move(*stash);
  }
  if (v.is_object()) {
    auto raw = v.find("raw");
    if (raw != v.end() && raw->is_string()) {
      StashedLogin login;
      login.raw = raw->get<std::string>();
      auto saved = v.find("saved_at");
      if (saved != v.end() && saved->is_number_integer()) {
        if (saved->is_number_unsigned()) {
          const auto u = saved->get<std::uint64_t>();
          if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            login.saved_at = static_cast<std::int64_t>(u);
          }
        } else {
          login.saved_at = saved->get<std::int64_t>();
        }
      }
      LoginStash stash;
      stash.logins.emplace(std::string(kUnrecognizedLogin), std::move(login));
      return stash;
    }
  }
  return std::unexpected(std::string("missing `logins`"));
}

Result<LoginStash> load_login_stash(const std::filesystem::path& path) {
  auto bytes = core::fs::read_file_limited(path, kStashMaxBytes);
  if (!bytes) {
    if (bytes.error().is_not_found()) {
      return LoginStash{};
    }
    return fail(stash_unreadable(path, bytes.error().display()));
  }
  if (!*bytes) {
    return fail(stash_unreadable(path, "file too large"));
  }
  auto stash = login_stash_from_text(**bytes);
  if (!stash) {
    return fail(stash_unreadable(path, stash.error()));
  }
  return std::move(*stash);
}

Status save_login_stash(const std::filesystem::path& path, LoginStash stash) {
  stash.version = kLoginStashVersion;
  core::fs::WriteOptions options;
  options.secret = true;
  return core::fs::write_file_atomic(path, to_pretty(stash), options);
}

}  // namespace agy

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::CodexAccountData);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::CodexOAuthStore);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::OAuthTokenResponse);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::DiscoveryDocument);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::OpenAiAuthClaim);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::IdTokenClaims);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::XaiTokenClaims);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::XaiAccountData);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::XaiOAuthStore);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ClaudeOAuthEntry);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::xai::DeviceCodeResponse);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::agy::StashedLogin);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::agy::LoginStash);
