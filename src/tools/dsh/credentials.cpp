#include "tools/dsh/credentials.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>

#include "core/fs.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "core/yaml_text.hpp"
#include "live/predicates.hpp"
#include "tools/dsh/files.hpp"
#include "tools/dsh/profile.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::dsh {

namespace {

bool is_uuid(std::string_view text) {
  std::string hex;
  std::string_view t = text;
  if (t.starts_with("urn:uuid:")) {
    t.remove_prefix(9);
  }
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') {
    t = t.substr(1, 36);
  }
  if (t.size() == 36) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (t[i] == '-')) {
        return false;
      }
      if (!dash) {
        hex += t[i];
      }
    }
  } else if (t.size() == 32) {
    hex = t;
  } else {
    return false;
  }
  return std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c); });
}

Status write_credentials(const std::filesystem::path& path, const YAML::Node& document) {
  std::string text = TRY(dsh_credentials_text(document));
  // The store holds nothing but keys: owner-only, also when the user had it readable by others.
  return core::fs::write_file_atomic(path, text, {.secret = true});
}

}  // namespace

Result<YAML::Node> parse_dsh_credentials(std::string_view text) {
  if (core::trim_white_space(text).empty()) {
    YAML::Node doc(YAML::NodeType::Map);
    doc["version"] = 1;
    doc["refs"] = YAML::Node(YAML::NodeType::Map);
    doc["records"] = YAML::Node(YAML::NodeType::Map);
    return doc;
  }
  auto doc = yaml_text::load(text);
  if (!doc) {
    return fail(AppError::config("Invalid DeepSeek Harness credentials YAML"));
  }
  const YAML::Node& d = *doc;
  bool supported = d.IsMap();
  if (supported) {
    YAML::Node version = d["version"];
    supported = version.IsDefined() && version.IsScalar() && version.Tag() != "!" &&
                version.Scalar() == "1";
    YAML::Node refs = d["refs"];
    supported = supported && (!refs.IsDefined() || refs.IsNull() || refs.IsMap());
  }
  if (!supported) {
    return fail(AppError::config(
        "Unsupported DeepSeek Harness credential document; migrate it in DeepSeek Harness "
        "first"));
  }
  return std::move(*doc);
}

Result<std::string> dsh_credentials_text(const YAML::Node& document) {
  auto text = yaml_text::emit(document);
  if (!text) {
    return fail(std::move(text.error()));
  }
  if (!text->empty() && text->back() != '\n') {
    text->push_back('\n');
  }
  return std::move(*text);
}

Status set_dsh_credential_record(YAML::Node& document, std::string_view key,
                                 const json::Value& record) {
  if (!document["records"].IsMap()) {
    document["records"] = YAML::Node(YAML::NodeType::Map);
  }
  auto value = yaml_text::json_to_yaml_value(record);
  if (!value) {
    return fail(std::move(value.error()));
  }
  document["records"][std::string(key)] = *value;
  return {};
}

std::optional<std::string> dsh_credential_ref(const YAML::Node& document, std::string_view name) {
  YAML::Node value = yaml_child(yaml_child(document, "refs"), name);
  if (!value.IsDefined() || !value.IsScalar() ||
      (value.Tag() != "!" &&
       yaml_text::classify_plain(value.Scalar()) != yaml_text::PlainType::String)) {
    return std::nullopt;
  }
  return value.Scalar();
}

Result<std::string> get_or_create_dsh_device_id(const std::filesystem::path& home) {
  const auto path = dsh_credentials_path(home);
  DshLockGuard lock = TRY(acquire_dsh_lock(path));
  YAML::Node document = TRY(parse_dsh_credentials(TRY(read_text_file_or_empty(path))));
  YAML::Node id = yaml_child(
      yaml_child(yaml_child(yaml_child(document, "records"), kDeviceRecord), "payload"), "id");
  if (id.IsDefined() && id.IsScalar() && is_uuid(id.Scalar())) {
    return id.Scalar();
  }
  std::string uuid = core::random_uuid_v4();
  json::Value record = json::Value::object();
  record["kind"] = "grant";
  record["payload"] = json::Value::object();
  record["payload"]["id"] = uuid;
  TRY_VOID(set_dsh_credential_record(document, kDeviceRecord, record));
  TRY_VOID(write_credentials(path, document));
  return uuid;
}

Status store_dsh_account_login(const std::filesystem::path& home, std::string_view token,
                               std::string_view issuer) {
  const auto path = dsh_credentials_path(home);
  DshLockGuard lock = TRY(acquire_dsh_lock(path));
  YAML::Node document = TRY(parse_dsh_credentials(TRY(read_text_file_or_empty(path))));
  json::Value record = json::Value::object();
  record["kind"] = "grant";
  record["payload"] = json::Value::object();
  record["payload"]["version"] = 1;
  record["payload"]["token"] = std::string(token);
  record["payload"]["issuer"] = std::string(issuer);
  TRY_VOID(set_dsh_credential_record(document, kAccountRecord, record));
  return write_credentials(path, document);
}

namespace {

Result<std::optional<DshAccountLogin>> login_of(const YAML::Node& document) {
  YAML::Node record = yaml_child(yaml_child(document, "records"), kAccountRecord);
  if (!record.IsDefined() || record.IsNull()) {
    return std::optional<DshAccountLogin>{};
  }
  YAML::Node kind = yaml_child(record, "kind");
  YAML::Node payload = yaml_child(record, "payload");
  YAML::Node token = yaml_child(payload, "token");
  YAML::Node issuer = yaml_child(payload, "issuer");
  // A tag is looked through; an untagged plain scalar must read as a string.
  const auto is_text = [](const YAML::Node& n) {
    return n.IsDefined() && n.IsScalar() &&
           (n.Tag() != "?" || yaml_text::classify_plain(n.Scalar()) == yaml_text::PlainType::String);
  };
  if (!is_text(kind) || kind.Scalar() != "grant" || !is_text(token) || token.Scalar().empty() ||
      !is_text(issuer)) {
    return fail(AppError::config("Unrecognized DeepSeek account login in .credentials.yaml"));
  }
  return std::optional<DshAccountLogin>(DshAccountLogin{token.Scalar(), issuer.Scalar()});
}

}  // namespace

Result<std::optional<DshAccountLogin>> read_dsh_account_login(const std::filesystem::path& home) {
  const auto path = dsh_credentials_path(home);
  YAML::Node document = TRY(parse_dsh_credentials(TRY(read_text_file_or_empty(path))));
  return login_of(document);
}

Result<std::optional<DshAccountLogin>> take_dsh_account_login(const std::filesystem::path& home) {
  const auto path = dsh_credentials_path(home);
  DshLockGuard lock = TRY(acquire_dsh_lock(path));
  YAML::Node document = TRY(parse_dsh_credentials(TRY(read_text_file_or_empty(path))));
  auto login = TRY(login_of(document));
  if (!login) {
    return login;
  }
  if (YAML::Node records = document["records"]; records.IsMap()) {
    records.remove(std::string(kAccountRecord));
  }
  TRY_VOID(write_credentials(path, document));
  return login;
}

Result<std::vector<std::string>> parse_dsh_profile_sync_receipt(std::string_view text) {
  if (core::trim_white_space(text).empty()) {
    return std::vector<std::string>{};
  }
  auto value = json::parse(text);
  if (!value || !value->is_array() ||
      !std::all_of(value->begin(), value->end(), [](const auto& v) { return v.is_string(); })) {
    return fail(AppError::config("Invalid DeepSeek Harness profile sync receipt"));
  }
  std::vector<std::string> names;
  for (const auto& v : *value) {
    names.push_back(v.template get<std::string>());
  }
  return names;
}

Result<bool> dsh_profiles_need_sync(const std::filesystem::path& home) {
  auto names =
      TRY(parse_dsh_profile_sync_receipt(TRY(read_text_file_or_empty(dsh_receipt_path(home)))));
  for (const auto& path : live::dsh_all_surfaces(home)) {
    if (std::find(names.begin(), names.end(), dsh_profile_name(path)) == names.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace tallowby::tools::dsh
