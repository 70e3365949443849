// The migration ledger records and their time stamps.

#include "settings/local_migrations.hpp"

#include <gtest/gtest.h>

#include "parse_json.hpp"

namespace tallowby::settings {
namespace {

// Every input is read twice, from text and from a parsed value, and both readings must give the
// same record. The written form shows what a round trip keeps and what it leaves out.
TEST(LocalMigrations, ReadsResultRecordsWithTheirDefaultsAndWritesOmissions) {
  struct Case {
    const char* input;
    const char* written;
  };
  // A null marker reads like an absent one, while false is kept and written. Records may also come
  // as arrays filled by position: ["t","custom"] sets the first two fields and the rest take
  // defaults. Counts and scannedHistoryFiles are written even at 0 or false, but an empty
  // sourceProviderIds is left out. The largest count is 2^64 - 1, which a signed or floating-point
  // path would spoil.
  const Case cases[] = {
      {"{}", "{}"},
      {R"({"codexQuotaProtectionDefaultOnV1":null})", "{}"},
      {R"({"codexQuotaProtectionDefaultOnV1":false,"unknown":[1]})",
       R"({"codexQuotaProtectionDefaultOnV1":false})"},
      {R"({"codexProviderTemplateV1":{"completedAt":"x"}})",
       R"({"codexProviderTemplateV1":{"completedAt":"x"}})"},
      {R"({"codexProviderTemplateV1":{"completedAt":"x","migratedProviderIds":["a"]}})",
       R"({"codexProviderTemplateV1":{"completedAt":"x","migratedProviderIds":["a"]}})"},
      {R"({"codexOfficialHistoryUnifyV1":{"completedAt":"t","targetProviderId":"custom"}})",
       R"({"codexOfficialHistoryUnifyV1":{"completedAt":"t","targetProviderId":"custom",)"
       R"("migratedJsonlFiles":0,"migratedStateRows":0}})"},
      {R"({"codexLegacyOfficialHistoryBucketV1":["t","openai",2,3,"/c"]})",
       R"({"codexLegacyOfficialHistoryBucketV1":{"completedAt":"t","targetProviderId":"openai",)"
       R"("migratedJsonlFiles":2,"migratedStateRows":3,"codexConfigDir":"/c"}})"},
      {R"({"codexThirdPartyHistoryProviderBucketV1":["t","custom"]})",
       R"({"codexThirdPartyHistoryProviderBucketV1":{"completedAt":"t","targetProviderId":"custom",)"
       R"("migratedJsonlFiles":0,"migratedStateRows":0,"scannedHistoryFiles":false}})"},
      {R"({"codexThirdPartyHistoryProviderBucketV1":{"completedAt":"t","targetProviderId":"c",)"
       R"("sourceProviderIds":[],"migratedJsonlFiles":18446744073709551615}})",
       R"({"codexThirdPartyHistoryProviderBucketV1":{"completedAt":"t","targetProviderId":"c",)"
       R"("migratedJsonlFiles":18446744073709551615,"migratedStateRows":0,)"
       R"("scannedHistoryFiles":false}})"},
  };
  for (const auto& c : cases) {
    auto read = models::from_text<LocalMigrations>(c.input);
    ASSERT_TRUE(read.has_value()) << c.input << ": " << read.error().display();
    EXPECT_EQ(models::to_compact(*read), c.written) << c.input;
    auto from_value = models::from_value<LocalMigrations>(parse_json(c.input));
    ASSERT_TRUE(from_value.has_value()) << c.input;
    EXPECT_EQ(*from_value, *read);
  }
}

// Each input holds a single defect, so the expected text shows which check refused it.
TEST(LocalMigrations, RefusesIncompleteOrMistypedRecords) {
  struct Case {
    const char* input;
    const char* error;
  };
  // A short array is reported by its length, whereas an object names the missing field. Counts
  // accept non-negative integers alone: -1 is refused, and so is 2.0 although its value is whole.
  const Case cases[] = {
      {R"({"codexProviderTemplateV1":{}})", "missing field `completedAt`"},
      {R"({"codexOfficialHistoryUnifyV1":{"completedAt":"t"}})",
       "missing field `targetProviderId`"},
      {R"({"codexThirdPartyHistoryProviderBucketV1":["t"]})",
       "invalid length 1, expected struct CodexThirdPartyHistoryProviderBucketMigration with 6 "
       "elements"},
      {R"({"codexLegacyOfficialHistoryBucketV1":{"completedAt":"t","targetProviderId":"o",)"
       R"("migratedStateRows":-1}})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"codexLegacyOfficialHistoryBucketV1":{"completedAt":"t","targetProviderId":"o",)"
       R"("migratedStateRows":2.0}})",
       "invalid type: floating point `2.0`, expected usize"},
      {R"({"codexProviderTemplateV1":{"completedAt":"x","migratedProviderIds":"a"}})",
       "invalid type: string \"a\", expected a sequence"},
      {R"({"codexQuotaProtectionDefaultOnV1":1})", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto read = models::from_value<LocalMigrations>(parse_json(c.input));
    ASSERT_FALSE(read.has_value()) << c.input;
    EXPECT_EQ(read.error().message, c.error) << c.input;
  }
}

// The fraction has no digits, or three, six or nine, whichever is the first that loses nothing.
TEST(LocalMigrations, TimestampsUseTheFewestFractionDigitsAndAnExplicitOffset) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2025} / 1 / 31} + hours{8} + minutes{15} + seconds{30};
  struct Case {
    nanoseconds extra;
    const char* text;
  };
  // 120 ms gives ".120", not ".12", and a single nanosecond needs all nine digits with its leading
  // zeros.
  const Case cases[] = {
      {nanoseconds{0}, "2025-01-31T08:15:30+00:00"},
      {milliseconds{120}, "2025-01-31T08:15:30.120+00:00"},
      {microseconds{123456}, "2025-01-31T08:15:30.123456+00:00"},
      {nanoseconds{123456789}, "2025-01-31T08:15:30.123456789+00:00"},
      {nanoseconds{1}, "2025-01-31T08:15:30.000000001+00:00"},
  };
  for (const auto& c : cases) {
    // The sum is in nanoseconds, while the tick of system_clock is the library's choice, so it has
    // to be cast before the call. With a nanosecond tick the cast loses nothing.
    auto when = time_point_cast<system_clock::duration>(base + c.extra);
    EXPECT_EQ(migration_timestamp(when), c.text);
  }
}

}  // namespace
}  // namespace tallowby::settings
