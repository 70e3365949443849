// The credential-store read of the Antigravity sign-ins forwards to the account store's reader
// and answers it unchanged; without a reader it fails, naming it.

#include "services/accounts/agy_credential_entry.hpp"

#include <gtest/gtest.h>

namespace tallowby::services::accounts {
namespace {

TEST(AgyCredentialEntry, ForwardsBothPartsAndTheAnswer) {
  std::string seen;
  AgyCredentialReader reader;
  reader.read_agy_credential = [&](std::string_view service, std::string_view account)
      -> Result<std::optional<std::string>> {
    seen = std::string(service) + "/" + std::string(account);
    if (account == "missing") {
      return std::optional<std::string>();
    }
    if (account == "broken") {
      return fail(AppError::message("store locked"));
    }
    return std::optional<std::string>("{\"token\":1}");
  };
  EXPECT_EQ(read_agy_credential_entry(reader, "svc", "user").value(), "{\"token\":1}");
  EXPECT_EQ(seen, "svc/user");
  EXPECT_EQ(read_agy_credential_entry(reader, "svc", "missing").value(), std::nullopt);
  auto broken = read_agy_credential_entry(reader, "svc", "broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "store locked");

  auto unset = read_agy_credential_entry(AgyCredentialReader{}, "svc", "user");
  ASSERT_FALSE(unset);
  EXPECT_NE(unset.error().display().find("read_agy_credential"), std::string::npos);
}

}  // namespace
}  // namespace tallowby::services::accounts
