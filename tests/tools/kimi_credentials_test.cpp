// Kimi Code's credentials files: the reference that names one, the read results, the time
// rules and the reply field readers.
#include <gtest/gtest.h>

#include <fstream>

#include "core/scoped_temp_home.hpp"
#include "tools/kimi/credentials.hpp"
#include "json_text.hpp"

namespace tallowby::tools::kimi {
namespace {

TEST(KimiCredentials, ReferenceNamesTheFile) {
  // The second member is the path on success or the error text on failure. The oauth/ prefix is
  // optional, and a storage value that is not a string is ignored. Names with dots are refused, so
  // oauth/../x cannot lead out of the credentials folder.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"key":"oauth/kimi-code"})", "/h/credentials/kimi-code.json"},
      {R"({"key":"kimi-code","storage":"file"})", "/h/credentials/kimi-code.json"},
      {R"({"key":"a_b","storage":1})", "/h/credentials/a_b.json"},
      {R"({"key":"oauth/"})", "Invalid Kimi OAuth credential name"},
      {R"({"key":"oauth/a.b"})", "Invalid Kimi OAuth credential name"},
      {R"({"key":"oauth/../x"})", "Invalid Kimi OAuth credential name"},
      {R"({"key":"x","storage":"keyring"})",
       "This Kimi login uses a keyring; manage it in Kimi Code"},
      {R"({"storage":"file"})", "Missing Kimi OAuth reference"},
  };
  for (const auto& [ref, expected] : cases) {
    const json::Value v = parse_json(ref);
    auto path = kimi_credentials_file_path("/h", &v);
    EXPECT_EQ(path ? path->string() : path.error(), expected) << ref;
  }
  EXPECT_EQ(kimi_credentials_file_path("/h", nullptr).error(), "Missing Kimi OAuth reference");
}

TEST(KimiCredentials, ReadResultsAndTimeRules) {
  tallowby::testing::TempDir dir;
  const auto file = dir.path() / "c.json";
  EXPECT_TRUE(std::holds_alternative<CredentialsMissing>(read_kimi_credentials(file)));
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the next read.
  std::ofstream(file) << "{nope";
  EXPECT_EQ(std::get<std::string>(read_kimi_credentials(file)),
            "Invalid Kimi Code credentials; sign in again");
  std::ofstream(file, std::ios::trunc) << R"({"access_token":""})";
  EXPECT_TRUE(std::holds_alternative<CredentialsUnusable>(read_kimi_credentials(file)));

  const std::int64_t now = 1'000'000;
  // The first four checks sit around half the lifetime. With expires_in 600, 299 seconds left is
  // due for refresh and 301 is not; 602 puts the limit at 301, so 300 is due, and 3600 puts it at
  // 1800, so 1799 is due.
  EXPECT_TRUE(kimi_needs_refresh(parse_json(R"({"expires_at":1000299,"expires_in":600})"), now));
  EXPECT_FALSE(kimi_needs_refresh(parse_json(R"({"expires_at":1000301,"expires_in":600})"), now));
  EXPECT_TRUE(kimi_needs_refresh(parse_json(R"({"expires_at":1000300,"expires_in":602})"), now));
  EXPECT_TRUE(kimi_needs_refresh(parse_json(R"({"expires_at":1001799,"expires_in":3600})"), now));
  // A fractional expires_at is not used as a time: 5.5 is long past yet asks for no refresh, and
  // 2000000.5 lies ahead yet does not count as fresh.
  EXPECT_FALSE(kimi_needs_refresh(parse_json(R"({"expires_at":5.5})"), now));
  EXPECT_FALSE(kimi_access_token_fresh(parse_json(R"({"access_token":"a","expires_at":2000000.5})"), now));
  EXPECT_TRUE(kimi_access_token_fresh(parse_json(R"({"access_token":"a","expires_at":2000000})"), now));
  EXPECT_EQ(kimi_refresh_token_fingerprint(parse_json(R"({"refresh_token":""})")), std::nullopt);
  EXPECT_EQ(kimi_refresh_token_fingerprint(parse_json(R"({"refresh_token":"abc"})"))->size(), 16u);
}

TEST(KimiCredentials, PositiveSecondsAndTokenReplies) {
  // The fallback covers a missing field and text that is not a number. A number out of range, such
  // as 0, is an error even when a fallback is given.
  const std::tuple<std::string, std::optional<std::uint64_t>, std::string> cases[] = {
      {R"({"v":"7"})", 5, "7"},
      {R"({"v":"soon"})", 5, "5"},
      {R"({})", 600, "600"},
      {R"({"v":0})", 5, "Kimi response has invalid v"},
      {R"({"v":"-3"})", std::nullopt, "Kimi response has invalid v"},
      {R"({"v":31536001})", 5, "Kimi response has invalid v"},
  };
  for (const auto& [reply, fallback, expected] : cases) {
    auto v = kimi_positive_seconds_field(parse_json(reply), "v", fallback);
    EXPECT_EQ(v ? std::to_string(*v) : v.error(), expected) << reply;
  }
  // The lifetime arrives as the string "60" and is stored as a number, and expires_at becomes 100
  // + 60 = 160.
  auto creds = kimi_credentials_from_token_response(
      parse_json(R"({"access_token":"a","refresh_token":"r","expires_in":"60"})"), 100);
  ASSERT_TRUE(creds);
  EXPECT_EQ(
      json::dump_compact(*creds),
      R"({"access_token":"a","refresh_token":"r","expires_at":160,"expires_in":60,"token_type":"Bearer","scope":""})");
  EXPECT_EQ(kimi_credentials_from_token_response(parse_json(R"({"access_token":"a"})"), 0).error(),
            "Kimi response missing refresh_token");
  // Blanking clears the tokens and times but keeps the scope; the extra member x is dropped.
  EXPECT_EQ(
      json::dump_compact(blank_kimi_credentials(parse_json(R"({"scope":"s","x":1})"))),
      R"({"access_token":"","refresh_token":"","expires_at":0,"expires_in":0,"scope":"s","token_type":"Bearer"})");
}

}  // namespace
}  // namespace tallowby::tools::kimi
