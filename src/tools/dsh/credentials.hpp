#pragma once
// The harness's own secret store (".credentials.yaml": `version` 1, `refs` name -> key,
// `records` key -> record) and the profile-sync receipt that lists the profiles already filled
// with the program's providers. The store is rewritten whole, under its lock file; a store the
// program creates is owner-only, an existing one keeps its mode.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace YAML {
class Node;
}

namespace tallowby::tools::dsh {

inline constexpr std::string_view kDeviceRecord = "deepseek-account-platform/device";
inline constexpr std::string_view kAccountRecord = "deepseek-account-platform/default";

// A blank text is {version: 1, refs: {}, records: {}}. Config "Invalid DeepSeek Harness
// credentials YAML" when it does not parse, "Unsupported DeepSeek Harness credential document;
// migrate it in DeepSeek Harness first" for another version or a `refs` that is no mapping.
Result<YAML::Node> parse_dsh_credentials(std::string_view text);
// The document's text as written back (block style).
Result<std::string> dsh_credentials_text(const YAML::Node& document);
// Puts `record` under `records` -> key (a `records` that is no mapping becomes one).
Status set_dsh_credential_record(YAML::Node& document, std::string_view key,
                                 const json::Value& record);
// The string under `refs` -> name, none otherwise.
std::optional<std::string> dsh_credential_ref(const YAML::Node& document, std::string_view name);

// The device id record's UUID, made (and the store rewritten) when missing or not a UUID.
Result<std::string> get_or_create_dsh_device_id(const std::filesystem::path& home);
// Stores the DeepSeek sign-in record {kind: grant, payload: {version: 1, token, issuer}}.
Status store_dsh_account_login(const std::filesystem::path& home, std::string_view token,
                               std::string_view issuer);

struct DshAccountLogin {
  std::string token;
  std::string issuer;
  friend bool operator==(const DshAccountLogin&, const DshAccountLogin&) = default;
};
// The stored DeepSeek sign-in; none when the record is absent or null. Config "Unrecognized
// DeepSeek account login in .credentials.yaml" for a record of another shape.
Result<std::optional<DshAccountLogin>> read_dsh_account_login(const std::filesystem::path& home);
// Removes the sign-in record under the harness's lock (other records, the device id among them,
// stay) and answers what was removed; without a record the file is left untouched.
Result<std::optional<DshAccountLogin>> take_dsh_account_login(const std::filesystem::path& home);

// A blank receipt is empty; anything but a JSON array of strings is Config "Invalid DeepSeek
// Harness profile sync receipt".
Result<std::vector<std::string>> parse_dsh_profile_sync_receipt(std::string_view text);
// Whether a surface of `live::dsh_all_surfaces` is missing from the receipt.
Result<bool> dsh_profiles_need_sync(const std::filesystem::path& home);

}  // namespace tallowby::tools::dsh
