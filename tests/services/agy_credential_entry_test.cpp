// The credential-store read of the Antigravity sign-ins names the item by its two parts and reads
// it as the account store does: missing or empty is none, a refusal or a non-UTF-8 secret fails.

#include "services/accounts/agy_credential_entry.hpp"

#include <gtest/gtest.h>

#include "platform/secret_store.hpp"

namespace tallowby::services::accounts {
namespace {

TEST(AgyCredentialEntry, ReadsTheItemBothPartsName) {
  platform::FakeSecretItems items;
  items.put({.service = "svc", .username = "user"}, "{\"token\":1}");
  items.put({.service = "svc", .username = "empty"}, "");
  items.put({.service = "svc", .username = "latin1"}, "caf\xe9");

  EXPECT_EQ(read_agy_credential_entry(items, "svc", "user").value(), "{\"token\":1}");
  EXPECT_EQ(read_agy_credential_entry(items, "other", "user").value(), std::nullopt);
  EXPECT_EQ(read_agy_credential_entry(items, "svc", "empty").value(), std::nullopt);
  EXPECT_FALSE(read_agy_credential_entry(items, "svc", "latin1"));

  items.fail_reads("store locked");
  auto refused = read_agy_credential_entry(items, "svc", "user");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("store locked"), std::string::npos);
}

}  // namespace
}  // namespace tallowby::services::accounts
