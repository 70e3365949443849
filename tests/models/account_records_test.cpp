// Saved accounts, acknowledgements, WorkBuddy quota snapshots and the vendor replies read
// by the account, quota and pricing code.

#include "models/account_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "record_cases.hpp"

namespace tallowby::models {
namespace {

using testing::Case;
using testing::expect_text_cases;
using testing::text_read_error;

TEST(SavedAccountRecord, ReadRules) {
  // A duplicate `id` is reported although `profile` and `credential` are absent too, so duplicates
  // are caught while reading, before the check for missing fields. A record may also come as an
  // array, and then its length must match the number of fields.
  expect_text_cases<SavedAccount>({
      {R"({"id":"a","profile":{},"credential":{"machineId":"m","encryptedUser":"e"}})", ""},
      {R"({"id":"a","profile":{},"credential":{"machineId":"m"}})",
       "missing field `encryptedUser`"},
      {R"({"id":"a","profile":null,"credential":{"machineId":"m","encryptedUser":"e"}})",
       "invalid type: null, expected struct AccountProfile"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"(["a",{}])", "invalid length 2, expected struct SavedAccount with 3 elements"},
  });
  // The array form holds for the nested record as well: one element is too short for the two
  // fields.
  expect_text_cases<Credential>({
      {R"(["m"])", "invalid length 1, expected struct Credential with 2 elements"},
      {R"({"machineId":"m","encryptedUser":1})", "invalid type: integer `1`, expected a string"},
  });
}

TEST(AccountStoreRecord, ReadRules) {
  // `active` may be null or absent, but `scopes` is required. Errors deep inside an account
  // surface unchanged, without a path: the email 5 is reported before the missing `credential` of
  // the same account is noticed.
  expect_text_cases<AccountStore>({
      {R"({"scopes":{}})", ""},
      {R"({"scopes":{"s":[]},"active":null,"other":[1]})", ""},
      {R"({"active":{}})", "missing field `scopes`"},
      {R"("x")", "invalid type: string \"x\", expected struct AccountStore"},
      {R"([{}])", "invalid length 1, expected struct AccountStore with 2 elements"},
      {R"({"scopes":{"s":{}}})", "invalid type: map, expected a sequence"},
      {R"({"scopes":{"s":[7]}})", "invalid type: integer `7`, expected struct SavedAccount"},
      {R"({"scopes":{"s":[{"id":"a","profile":{"email":5}}]}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"scopes":{},"active":{"s":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"scopes":{},"scopes":{}})", "duplicate field `scopes`"},
  });
}

TEST(SavedAccountRecord, CredentialKeepsTextVerbatimAndProfileWritesNulls) {
  // The input has `profile` before `id` and an unknown member. Writing restores the fixed order,
  // drops the unknown member and adds null for the three profile fields that were not given.
  auto a =
      from_text<SavedAccount>(R"({"profile":{"email":"x@y","extra":true},"id":"acc",)"
                              R"("credential":{"machineId":"id-1\n","encryptedUser":" blob "}})");
  ASSERT_TRUE(a) << a.error().message;
  // The trailing newline and the blanks around "blob" are part of the credential, so reading must
  // not trim them.
  EXPECT_EQ(a->credential.machine_id, "id-1\n");
  EXPECT_EQ(
      to_compact(*a),
      R"({"id":"acc","profile":{"username":null,"email":"x@y","plan":null,)"
      R"("organizationId":null},"credential":{"machineId":"id-1\n","encryptedUser":" blob "}})");
  auto back = from_text<SavedAccount>(to_pretty(*a));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *a);
}

TEST(AcknowledgedRecord, LoginIsOptionalAndExtrasAreDropped) {
  // An absent and a null login read as the same value.
  for (const char* text : {R"({"catalog":"c1"})", R"({"catalog":"c1","login":null})"}) {
    auto a = from_text<Acknowledged>(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(*a, (Acknowledged{"c1", std::nullopt}));
    // An unset login is left out when written, unlike the profile fields of a saved account, which
    // are written as null.
    EXPECT_EQ(to_compact(*a), R"({"catalog":"c1"})");
  }
  auto a = from_text<Acknowledged>(R"({"extra":[1],"login":"l1","catalog":"c1"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(to_compact(*a), R"({"catalog":"c1","login":"l1"})");
  expect_text_cases<Acknowledged>({
      {R"({"login":"l"})", "missing field `catalog`"},
      {R"([])", "invalid length 0, expected struct Acknowledged with 2 elements"},
  });
}

TEST(WorkBuddyQuotaSnapshotRecord, ReadRules) {
  // The three amounts accept whole numbers, but `queriedAt` must be an integer, so 1.5 is refused.
  // The plan name, paid flag and expiries may be absent, yet an expiry that is listed needs its
  // `credits`.
  expect_text_cases<WorkBuddyQuotaSnapshot>({
      {R"({"total":10,"remaining":4,"used":6,"queriedAt":1})", ""},
      {R"({"total":10,"remaining":4,"used":6})", "missing field `queriedAt`"},
      {R"({"remaining":4,"used":6,"queriedAt":1})", "missing field `total`"},
      {R"({"total":10,"remaining":4,"used":6,"queriedAt":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"total":10,"remaining":4,"used":6,"queriedAt":1,"expiries":[{"expiresAt":3}]})",
       "missing field `credits`"},
  });
}

TEST(WorkBuddyQuotaSnapshotRecord, WrittenFormRoundTrips) {
  WorkBuddyQuotaSnapshot s;
  s.total = 100;
  s.remaining = 40.5;
  s.used = 59.5;
  s.queried_at = 1700000000000;
  // Amounts are written as floating point, so 100 becomes `100.0`. A false `isPaid` is always
  // written, whereas an unset plan name, limit flag or expiry list is left out.
  EXPECT_EQ(to_compact(s), R"({"isPaid":false,"total":100.0,"remaining":40.5,"used":59.5,)"
                           R"("queriedAt":1700000000000})");
  auto back = from_text<WorkBuddyQuotaSnapshot>(to_pretty(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_FALSE(back->unlimited);

  s.plan_name = "pro";
  s.unlimited = true;
  // A list that is set but empty is written as `[]`, which keeps it apart from an unset one, which
  // is omitted.
  s.expiries = std::vector<WorkBuddyCreditExpiry>{};
  EXPECT_EQ(to_compact(s),
            R"({"planName":"pro","isPaid":false,"total":100.0,"remaining":40.5,"used":59.5,)"
            R"("unlimited":true,"queriedAt":1700000000000,"expiries":[]})");
  s.expiries->push_back({5, std::nullopt});
  back = from_text<WorkBuddyQuotaSnapshot>(to_compact(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // Inside an expiry the unset time is written as null, so the two levels follow different rules
  // for missing values.
  EXPECT_EQ(to_compact(s.expiries->front()), R"({"credits":5.0,"expiresAt":null})");
}

TEST(AuthStatusRecord, ReadsTheJsonAmongOtherOutput) {
  // The tool prints a notice before its JSON, so the reader has to find the object within the
  // text. The null `orgName` reads as unset and the unknown `loggedIn` is ignored.
  auto s = auth_status_from_output(
      "Warning: update available\n"
      R"({"email":"a@b","orgName":null,"subscriptionType":"max","loggedIn":true})"
      "\n");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(*s, (AuthStatus{"a@b", std::nullopt, "max"}));
  // Text without any JSON is an error and not an empty status, so a caller can tell the two apart.
  EXPECT_FALSE(auth_status_from_output("not signed in"));
}

// None of these six types has a required field, so a reply that lacks everything still reads as a
// default value.
TEST(VendorReplyRecords, EmptyObjectsReadAsNothing) {
  EXPECT_EQ(*from_text<AuthStatus>("{}"), AuthStatus{});
  EXPECT_EQ(*from_text<AccountProfile>("{}"), AccountProfile{});
  EXPECT_EQ(*from_text<UsageGroup>("{}"), UsageGroup{});
  EXPECT_EQ(*from_text<UsageBucket>("{}"), UsageBucket{});
  EXPECT_EQ(*from_text<CopilotModelBilling>("{}"), CopilotModelBilling{});
  EXPECT_EQ(*from_text<OpenErApiResponse>("{}"), OpenErApiResponse{});
}

TEST(VendorReplyRecords, ValuesAndFailures) {
  auto g = from_text<UsageGroup>(
      R"({"buckets":[{"id":"g","remaining_fraction":0,"reset_time":null},{}]})");
  ASSERT_TRUE(g);
  ASSERT_EQ(g->buckets.size(), 2u);
  // The whole number 0 reads as a present 0.0, while the second bucket has no value at all:
  // nothing remaining differs from not known.
  EXPECT_EQ(g->buckets[0].remaining_fraction, 0.0);
  EXPECT_FALSE(g->buckets[1].remaining_fraction);

  auto rates =
      from_text<OpenErApiResponse>(R"({"result":"success","rates":{"USD":1,"CNY":7.1,"USD":1.5}})");
  ASSERT_TRUE(rates) << rates.error().message;
  // In a map a repeated key is allowed and the last value wins, so USD ends at 1.5 and not 1. A
  // repeated field of a record, by contrast, is an error.
  EXPECT_EQ(rates->rates->at("USD"), 1.5);
  EXPECT_EQ(rates->rates->at("CNY"), 7.1);
  // Numbers given as strings are not converted, so one such rate fails the whole reply.
  EXPECT_EQ(text_read_error<OpenErApiResponse>(R"({"rates":{"USD":"1"}})"),
            "invalid type: string \"1\", expected f64");

  // The discount is written as null when unset, not omitted.
  EXPECT_EQ(to_compact(CopilotModelBilling{}), R"({"auto_discount":null})");
  EXPECT_EQ(to_compact(CopilotModelBilling{0.1}), R"({"auto_discount":0.1})");
}

}  // namespace
}  // namespace tallowby::models
