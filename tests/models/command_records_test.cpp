// Maintenance command records, tool and catalog records, and the sign-in centre records.

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "core/unicode.hpp"
#include "models/base64_text.hpp"
#include "models/maintenance_records.hpp"
#include "models/record_impl.hpp"
#include "models/signin_centre_records.hpp"
#include "models/tool_records.hpp"
#include "record_cases.hpp"

namespace tallowby::models {
namespace {

using testing::Case;
using testing::value_read_error;

TEST(MaintenanceRecords, ReadingRules) {
  const Case deletes[] = {
      {R"({"providerId":"claude","sessionId":"s"})", "missing field `sourcePath`"},
      {R"({"providerId":"claude","sessionId":"s","sourcePath":"sqlite:x","x":1})", ""},
      {R"(["claude","s"])",
       "invalid length 2, expected struct DeleteSessionRequest with 3 elements"},
  };
  for (const auto& c : deletes) {
    EXPECT_EQ(value_read_error<DeleteSessionRequest>(c.input), c.error) << c.input;
  }
  const Case images[] = {
      {R"({"source":{"kind":"local_file","path":"/a.png"},"mediaType":"image/png","size":3})", ""},
      {R"({"source":{"kind":"inline","content":{}},"mediaType":"m","size":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"source":{"kind":"inline","content":{}},"mediaType":"m","size":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"source":{"kind":"remote"},"mediaType":"m","size":1})",
       "unknown variant `remote`, expected `inline` or `local_file`"},
      {R"([{"kind":"local_file","path":"p"},"m",1])", ""},
  };
  for (const auto& c : images) {
    EXPECT_EQ(value_read_error<ImageRef>(c.input), c.error) << c.input;
  }
  auto img = from_value<ImageRef>(*json::parse(images[0].input));
  EXPECT_EQ(to_compact(*img),
            R"({"source":{"kind":"local_file","path":"/a.png"},"mediaType":"image/png","size":3})");

  EXPECT_EQ(value_read_error<ToolUninstallPlan>(
                R"({"tool":"codex","path":"p","real_path":"r","command":"c"})"),
            "missing field `native`");
  auto plan = from_value<ToolUninstallPlan>(*json::parse(
      R"({"tool":"codex","path":"p","real_path":"r","command":"c","native":true,"wsl_distro":null})"));
  ASSERT_TRUE(plan);
  EXPECT_EQ(
      to_compact(*plan),
      R"({"tool":"codex","path":"p","real_path":"r","command":"c","native":true,"wsl_distro":null})");
  ToolUninstallPlan other = *plan;
  other.command = "d";
  EXPECT_NE(other, *plan);
}

TEST(ToolRecords, UsableGroupsFilter) {
  const std::string long_id(121, 'a');
  const std::string max_id(120, 'a');
  const std::string doc =
      std::string(R"({"schema_version":1,"expires_at":"2030-01-01T00:00:00+02:00","groups":[)") +
      R"({"id":1,"name":"ok","status":"active","platform":"openai","has_upstream":true,"codex_models":["gpt-5.1_x",")" +
      max_id + R"("]},)" +
      R"({"id":2,"name":"caps","status":"Active","platform":"openai","has_upstream":true,"codex_models":["m"]},)" +
      R"({"id":3,"name":"long","status":"active","platform":"openai","has_upstream":true,"codex_models":[")" +
      long_id + R"("]},)" +
      R"({"id":4,"name":"dash","status":"active","platform":"openai","has_upstream":true,"codex_models":["-m"]},)" +
      R"({"id":5,"name":"slash","status":"active","platform":"openai","has_upstream":true,"codex_models":["a/b"]},)" +
      R"({"id":6,"name":"  ","status":"active","platform":"openai","has_upstream":true,"codex_models":["m"]},)" +
      R"({"id":7,"name":"nomodels","status":"active","platform":"openai","has_upstream":true},)" +
      R"(42,)" +
      R"({"id":8,"name":"noup","status":"active","platform":"openai","has_upstream":false,"codex_models":["m"]},)" +
      R"({"id":9,"name":"last","status":"active","platform":"openai","has_upstream":true,"codex_models":["m"]}]})";
  auto catalog = from_text<Catalog>(doc);
  ASSERT_TRUE(catalog) << catalog.error().display();
  EXPECT_EQ(to_value(catalog->expires_at), json::Value("2029-12-31T22:00:00Z"));
  auto groups = usable_codex_groups(*catalog);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].id, 1u);
  EXPECT_EQ(groups[1].name, "last");

  EXPECT_FALSE(from_text<Catalog>(R"({"schema_version":1,"groups":[]})"));
  EXPECT_FALSE(from_text<Catalog>(R"({"schema_version":1,"expires_at":"soon","groups":[]})"));
  EXPECT_FALSE(from_text<Catalog>(
      R"({"schema_version":1,"schema_version":1,"expires_at":"2030-01-01T00:00:00Z","groups":[]})"));
}

TEST(ToolRecords, WrittenFormsAndListingCollection) {
  ToolVersion v;
  v.name = "codex";
  v.env_type = "native";
  EXPECT_EQ(to_compact(v), R"({"name":"codex","version":null,"latest_version":null,"error":null,)"
                           R"("installed_but_broken":false,"env_type":"native","wsl_distro":null,)"
                           R"("update_blocked_by_node":null})");
  EXPECT_EQ(to_compact(DbBackupEntry{"b.db", 0, "t"}),
            R"({"filename":"b.db","sizeBytes":0,"createdAt":"t"})");
  EXPECT_EQ(to_compact(VsCodeSyncStatus{}), R"({"pending":false,"error":null})");

  std::vector<std::expected<ToolInstallations, std::string>> ok = {
      ToolInstallations{"claude", {{"/p", "path", true}}, false}};
  auto listed = collect_installation_listings(ok);
  ASSERT_TRUE(listed);
  EXPECT_EQ(
      to_compact((*listed)[0]),
      R"({"tool":"claude","installs":[{"path":"/p","source":"path","is_path_default":true}],"is_wsl":false})");
  std::vector<std::expected<ToolInstallations, std::string>> bad = {
      ToolInstallations{"claude", {}, false}, std::unexpected(std::string("panicked"))};
  auto failed = collect_installation_listings(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "installation listing task join error: panicked");
}

TEST(SigninCentreRecords, AnAccountSummaryBecomesAnEntryWithoutTheOtherKindsKeys) {
  const AccountSummary summary{.id = "Acc-1",
                               .login = "octo",
                               .github_domain = "github.com",
                               .avatar_url = std::nullopt,
                               .authenticated_at = 17,
                               .reauth_required = true};
  EXPECT_EQ(to_compact(summary_to_auth_account(summary, "github_copilot", "Acc-1")),
            R"({"id":"Acc-1","provider":"github_copilot","login":"octo","avatar_url":null,)"
            R"("authenticated_at":17,"is_default":true,"github_domain":"github.com",)"
            R"("reauth_required":true,"requires_reauth":false})");
  EXPECT_FALSE(summary_to_auth_account(summary, "codex_oauth", "acc-1").is_default);
  EXPECT_FALSE(summary_to_auth_account(summary, "codex_oauth", std::nullopt).is_default);
}

TEST(SigninCentreRecords, ProvidersAndWrittenForms) {
  EXPECT_EQ(*parse_auth_provider("xai_oauth"), "xai_oauth");
  for (const char* bad : {"XAI_OAUTH", "xai", ""}) {
    auto r = parse_auth_provider(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), std::string("Unsupported auth provider: ") + bad);
  }
  auto xai = managed_xai_account("0123456789abcdef", std::nullopt, 5, true, std::nullopt);
  EXPECT_EQ(xai.login, "xAI (0123456789ab)");
  EXPECT_FALSE(xai.is_default);
  EXPECT_EQ(to_compact(xai),
            R"x({"id":"0123456789abcdef","provider":"xai_oauth","login":"xAI (0123456789ab)",)x"
            R"("avatar_url":null,"authenticated_at":5,"is_default":false,"github_domain":"x.ai",)"
            R"("reauth_required":false,"requires_reauth":true})");
  EXPECT_EQ(managed_xai_account("abc", std::nullopt, 0, false, "abc").login, "xAI (abc)");
  EXPECT_TRUE(managed_xai_account("abc", "e@x", 0, false, "abc").is_default);
  EXPECT_EQ(core::first_chars("日本語テキスト", 3), "日本語");

  auto claude = managed_claude_account({"id", "label", 1, false, 9, "max", std::nullopt});
  EXPECT_FALSE(claude.is_default);
  EXPECT_EQ(to_value(claude)["login_expires_at"], json::Value(9));
  EXPECT_FALSE(to_value(claude).contains("rate_limit_tier"));

  ManagedAuthStatus status;
  status.provider = "xai_oauth";
  EXPECT_EQ(to_compact(status),
            R"({"provider":"xai_oauth","authenticated":false,"default_account_id":null,)"
            R"("migration_error":null,"accounts":[]})");
  EXPECT_EQ(to_compact(new_login_start("xai_oauth", "d", "u", "v", 600, 5)),
            R"({"provider":"xai_oauth","device_code":"d","user_code":"u","verification_uri":"v",)"
            R"("expires_in":600,"interval":5})");
}

TEST(SigninCentreRecords, AgyAccountEmail) {
  // {"sub":"s1","email":" a@b.c ","name":"N"} as an unsigned token payload.
  const std::string token = "h.eyJzdWIiOiJzMSIsImVtYWlsIjoiIGFAYi5jICIsIm5hbWUiOiJOIn0.s";
  EXPECT_EQ(agy_account_email(*json::parse(R"({"id_token_email":" x@y "})")), "x@y");
  EXPECT_EQ(
      agy_account_email(*json::parse(R"({"id_token_email":"   ","id_token":")" + token + "\"}")),
      "a@b.c");
  EXPECT_FALSE(agy_account_email(*json::parse(R"({"id_token":"not-a-token"})")));
  EXPECT_FALSE(agy_account_email(json::Value("x")));
  auto id = decode_id_token_identity(token);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->sub, "s1");
  EXPECT_EQ(id->name, "N");
  // "+" is not of the URL-safe alphabet.
  EXPECT_FALSE(decode_id_token_identity("h.eyJzdWIiOiJ+Pz8ifQ+.s"));
}

// The claim record reads any of its forms; the identity of a token is only one that names its
// subject, and an account's e-mail is taken from such a token only.
TEST(SigninCentreRecords, IdentityClaimsAndTheIdentityOfATokenPayload) {
  using Claims = std::optional<IdentityClaims>;
  // (payload, the claim record read, the token's identity)
  const std::tuple<const char*, Claims, Claims> cases[] = {
      {R"({"email":"a@b.c"})", IdentityClaims{std::nullopt, "a@b.c", std::nullopt}, std::nullopt},
      {R"({"sub":"","email":"a@b.c"})", IdentityClaims{"", "a@b.c", std::nullopt}, std::nullopt},
      {R"({"sub":null,"email":"a@b.c"})", IdentityClaims{std::nullopt, "a@b.c", std::nullopt},
       std::nullopt},
      {R"({"iss":"x","aud":"y","exp":1,"sub":"s","email":null,"name":"N"})",
       IdentityClaims{"s", std::nullopt, "N"}, IdentityClaims{"s", std::nullopt, "N"}},
      {R"(["s","a@b.c","N"])", IdentityClaims{"s", "a@b.c", "N"}, IdentityClaims{"s", "a@b.c", "N"}},
      {R"([null,"a@b.c",null])", IdentityClaims{std::nullopt, "a@b.c", std::nullopt}, std::nullopt},
      {R"(["s","a@b.c"])", std::nullopt, std::nullopt},
      {R"({"sub":"s","sub":"t"})", std::nullopt, std::nullopt},
      {R"({"email":5})", std::nullopt, std::nullopt},
      {R"("s")", std::nullopt, std::nullopt},
  };
  for (const auto& [payload, claims, identity] : cases) {
    auto read = from_text<IdentityClaims>(payload);
    EXPECT_EQ(read ? Claims(*read) : std::nullopt, claims) << payload;
    const std::string token = "h." + base64url_encode(payload) + ".s";
    EXPECT_EQ(decode_id_token_identity(token), identity) << payload;
  }
  // A token without a subject gives no e-mail to the account either.
  const std::string email_only = "h." + base64url_encode(R"({"email":" a@b.c "})") + ".s";
  EXPECT_FALSE(agy_account_email(*json::parse(R"({"id_token":")" + email_only + "\"}")));
}

}  // namespace
}  // namespace tallowby::models
