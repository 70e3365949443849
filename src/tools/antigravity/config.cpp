/*
 * Finds Antigravity's files under one root folder and turns their content into a card's settings.
 * The root comes first: a folder override is normalized, `agy_config_dir` picks it or the default,
 * and the path helpers and presence tests then work from that root. `agy_read_live` prefers a
 * switched-on gateway and falls back to the CLI settings, and `agy_provider_env` reads the same
 * `env` and `config` shape back. The administrator settings are searched separately, in the XDG
 * folders instead of the root. File state is asked from the disk on every call and nothing is
 * cached.
 */
#include "tools/antigravity/config.hpp"

#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "core/fs.hpp"
#include "core/unicode.hpp"
#include "platform/xdg.hpp"
#include "settings/settings_store.hpp"
#include "tools/json_members.hpp"

namespace tallowby::tools::antigravity {

namespace stdfs = std::filesystem;

namespace {

using core::trim_white_space;

// Only wholly blank text becomes empty; other text is returned unchanged, so " k " keeps its
// spaces.
std::optional<std::string> non_blank(std::optional<std::string> s) {
  if (s && trim_white_space(*s).empty()) {
    return std::nullopt;
  }
  return s;
}

}  // namespace

// Strips at most one level, comparing the last name case-sensitively: "/x/.gemini/config" gives
// "/x/.gemini", and "/x/config/config" gives "/x/config".
std::optional<Path> normalize_agy_config_dir_override(const std::optional<Path>& override_dir) {
  if (!override_dir) {
    return std::nullopt;
  }
  Path p = *override_dir;
  // A trailing separator makes `filename()` empty, so "/x/config/" is first reduced to
  // "/x/config"; without this step the name test below would miss it.
  if (p.filename().empty()) {
    p = p.parent_path();
  }
  const std::string last = p.filename().string();
  if (last == "config" || last == "antigravity" || last == "antigravity-cli") {
    return p.parent_path();
  }
  // Returns the caller's spelling, not `p`, so an override that names no sub-folder keeps its
  // trailing separator.
  return *override_dir;
}

// Expects an override that is already normalized: a raw "/x/config" would put the gateway file at
// "/x/config/config/config.json".
Path agy_config_dir(const std::optional<Path>& normalized_override, const Path& home) {
  return normalized_override ? *normalized_override : home / ".gemini";
}
Path agy_cli_config_path(const Path& root) { return root / "config"; }
Path agy_config_json_path(const Path& root) { return agy_cli_config_path(root) / "config.json"; }
Path agy_cli_dir(const Path& root) { return root / "antigravity-cli"; }
Path agy_settings_json_path(const Path& root) { return agy_cli_dir(root) / "settings.json"; }
Path agy_data_dir(const Path& root) { return root / "antigravity"; }

// Reads the override again on each call, so a settings change can move the root between two calls.
// Work that touches several files should take the root once and pass it on.
Path current_agy_config_dir() {
  return agy_config_dir(
      normalize_agy_config_dir_override(settings::config_dir_override(models::AppType::Agy)),
      core::fs::get_home_dir());
}

namespace {
// The `error_code` overload turns a missing or unreachable path into false instead of an
// exception; `is_folder` does the same.
bool is_file(const Path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}
bool is_folder(const Path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}
}  // namespace

// One marker is enough, but an existing folder without any of them answers false, so a bare
// "config" folder is not taken for Antigravity's.
bool looks_like_agy_config(const Path& folder) {
  if (!is_folder(folder)) {
    return false;
  }
  for (std::string_view file : {"config.json", "mcp_config.json", "AGENTS.md"}) {
    if (is_file(folder / file)) {
      return true;
    }
  }
  return is_folder(folder / "skills") || is_folder(folder / "plugins");
}

// The order of the tests decides. With nothing on disk the last condition holds and the answer is
// the configuration folder, which may not exist yet. With a CLI folder that has no settings.json,
// an unmarked configuration folder and no data folder, the answer is the CLI folder.
Path agy_config_folder(const Path& root) {
  const Path cli = agy_cli_dir(root);
  const Path config = agy_cli_config_path(root);
  const Path data = agy_data_dir(root);
  if (is_file(agy_settings_json_path(root))) {
    return cli;
  }
  if (is_folder(data)) {
    return is_folder(config) ? config : data;
  }
  if (looks_like_agy_config(config) || !is_folder(cli)) {
    return config;
  }
  return cli;
}

// An empty "config" or "antigravity-cli" folder does not count as a configuration, while the data
// folder counts even when empty.
bool agy_config_present(const Path& root) {
  return is_file(agy_settings_json_path(root)) || is_folder(agy_data_dir(root)) ||
         looks_like_agy_config(agy_cli_config_path(root));
}

bool is_agy_provider_config_key(std::string_view key) {
  return key == "gateway" || key == "models";
}

// Uses config.json only when `gateway` is an object with a usable `apiKey` and `enabled` is
// exactly true. A gateway that is off or has no key falls through to settings.json, but a
// config.json that cannot be read or parsed is an error, so a damaged gateway file is never
// mistaken for a plain login.
Result<json::Value> agy_read_live(const Path& root) {
  const Path gateway_file = agy_config_json_path(root);
  auto gateway_bytes = core::fs::read_file_bytes(gateway_file);
  // Only a missing file is passed over; a permission error, for example, ends the read here.
  if (!gateway_bytes && gateway_bytes.error() != std::errc::no_such_file_or_directory) {
    return fail(AppError::io(gateway_file.string(), gateway_bytes.error()));
  }
  if (gateway_bytes) {
    auto doc = json::parse(*gateway_bytes);
    if (!doc) {
      return fail(AppError::config("Invalid agy config.json: " + doc.error().display()));
    }
    const json::Value* gateway = json_member(&*doc, "gateway");
    auto key = trimmed_text(json_member(gateway, "apiKey"));
    const json::Value* enabled = json_member(gateway, "enabled");
    if (gateway != nullptr && gateway->is_object() && key && enabled != nullptr &&
        enabled->is_boolean() && enabled->get<bool>()) {
      json::Value env = json::Value::object();
      env["GEMINI_API_KEY"] = *key;
      if (auto url = trimmed_text(json_member(gateway, "url"))) {
        env["GOOGLE_GEMINI_BASE_URL"] = *url;
      }
      json::Value g = json::Value::object();
      auto wire = trimmed_text(json_member(gateway, "wireProtocol"));
      if (wire) {
        g["wireProtocol"] = *wire;
      }
      // A missing protocol counts as "genai" for the header test below, but is not written into
      // the card, so the card does not claim a value the file lacks.
      const bool genai = !wire || *wire == "genai";
      json::Value headers = json::Value::object();
      if (const json::Value* custom = json_member(gateway, "customHeaders");
          custom != nullptr && custom->is_object()) {
        for (const auto& [name, value] : custom->items()) {
          // Under genai, an x-goog-api-key header that repeats the key is left out, as the key
          // already sits in `env`. With key "k1", "X-Goog-Api-Key: k1" is dropped and
          // "X-Goog-Api-Key: k2" is kept; under another protocol both stay.
          const bool own_key = core::ascii_lower(name) == "x-goog-api-key" && value.is_string() &&
                               value.get_ref<const std::string&>() == *key;
          if (!(own_key && genai)) {
            headers[name] = value;
          }
        }
      }
      if (!headers.empty()) {
        g["customHeaders"] = std::move(headers);
      }
      const json::Value* models = json_member(&*doc, "models");
      const json::Value* list = json_member(models, "list");
      json::Value ids = json::Value::array();
      json::Value options = json::Value::object();
      if (list != nullptr && list->is_array()) {
        // Entries without a usable `modelId` are skipped. A repeated id is listed twice in `ids`,
        // while the later entry's options replace the earlier ones if it has any.
        for (const auto& entry : *list) {
          auto id = trimmed_text(json_member(&entry, "modelId"));
          if (!id) {
            continue;
          }
          ids.push_back(*id);
          json::Value o = json::Value::object();
          if (auto name = trimmed_text(json_member(&entry, "displayName"))) {
            o["displayName"] = *name;
          }
          for (std::string_view k : {"maxTokens", "maxOutputTokens"}) {
            if (positive_integer(json_member(&entry, k))) {
              o[std::string(k)] = *json_member(&entry, k);
            }
          }
          // Only a true flag is recorded, so false and absent look the same in the card.
          for (std::string_view k : {"supportsThinking", "supportsImages"}) {
            const json::Value* b = json_member(&entry, k);
            if (b != nullptr && b->is_boolean() && b->get<bool>()) {
              o[std::string(k)] = true;
            }
          }
          if (!o.empty()) {
            options[*id] = std::move(o);
          }
        }
      }
      // The default model is read only when at least one id was found, and it is not checked
      // against the list.
      if (!ids.empty()) {
        g["models"] = std::move(ids);
        if (!options.empty()) {
          g["modelOptions"] = std::move(options);
        }
        if (auto d = trimmed_text(json_member(models, "defaultModelId"))) {
          g["defaultModel"] = *d;
        }
      }
      // The certificate path sits at the top level of config.json but goes inside the card's
      // `gateway` object.
      if (auto ca = trimmed_text(json_member(&*doc, "caCertPath"))) {
        g["caCertPath"] = *ca;
      }
      json::Value out = json::Value::object();
      out["env"] = std::move(env);
      out["config"] = json::Value::object();
      if (!g.empty()) {
        out["gateway"] = std::move(g);
      }
      return out;
    }
  }
  const Path settings_file = agy_settings_json_path(root);
  std::error_code ec;
  const auto st = stdfs::status(settings_file, ec);
  // A failed status query gets the same "missing" answer as an absent file; errors while reading
  // an existing file are reported separately below.
  if (ec || st.type() == stdfs::file_type::not_found) {
    return fail(AppError::localized("agy.config.missing", "Antigravity 配置文件不存在",
                                    "Antigravity configuration files are missing"));
  }
  auto bytes = core::fs::read_file_bytes(settings_file);
  if (!bytes) {
    return fail(AppError::io(settings_file.string(), bytes.error()));
  }
  auto doc = json::parse(*bytes);
  if (!doc) {
    return fail(AppError::config("Invalid agy settings.json: " + doc.error().display()));
  }
  // The value of `model` is copied whatever its JSON type, and stays null when the member is
  // absent. `agy_provider_env` accepts it as a model only when it is a string.
  json::Value name;
  if (const json::Value* m = json_member(&*doc, "model")) {
    name = *m;
  }
  json::Value out = json::Value::object();
  out["env"] = json::Value::object();
  out["config"] = json::Value{{"model", json::Value{{"name", name}}}};
  return out;
}

std::optional<std::string> json_object_string(const json::Value* value, std::string_view key) {
  const json::Value* v = json_member(value, key);
  if (v == nullptr || !v->is_string()) {
    return std::nullopt;
  }
  return v->get<std::string>();
}

// A string at `config.model.name` wins even when blank, in which case there is no model.
// GEMINI_MODEL is consulted only when that member is absent or not a string.
AgyProviderEnv agy_provider_env(const json::Value& settings) {
  const json::Value* env = json_member(&settings, "env");
  AgyProviderEnv out;
  out.api_key = non_blank(json_object_string(env, "GEMINI_API_KEY"));
  out.base_url = non_blank(json_object_string(env, "GOOGLE_GEMINI_BASE_URL"));
  const json::Value* name = json_member(json_member(&settings, "config"), "model");
  name = json_member(name, "name");
  if (name != nullptr && name->is_string()) {
    out.model = non_blank(name->get<std::string>());
  } else {
    out.model = non_blank(json_object_string(env, "GEMINI_MODEL"));
  }
  return out;
}

bool agy_settings_has_api_key(const json::Value& settings) {
  return agy_provider_env(settings).api_key.has_value();
}

// Any one of key, URL or model is enough, so true here does not imply that
// `agy_settings_has_api_key` is true.
bool agy_settings_has_gateway_values(const json::Value& settings) {
  auto env = agy_provider_env(settings);
  return env.api_key || env.base_url || env.model;
}

// An unreadable file, invalid JSON or a non-boolean `enabled` all answer false, so callers cannot
// tell a broken file from a gateway that is off.
bool agy_admin_gateway_enabled(const Path& path) {
  auto bytes = core::fs::read_file_bytes(path);
  if (!bytes) {
    return false;
  }
  auto doc = json::parse(*bytes);
  if (!doc) {
    return false;
  }
  const json::Value* enabled = json_member(json_member(&*doc, "gateway"), "enabled");
  return enabled != nullptr && enabled->is_boolean() && enabled->get<bool>();
}

std::optional<Path> agy_admin_settings_path(const Path& home) {
  std::vector<Path> dirs;
  if (platform::test_home_active()) {
    dirs.push_back(home / "etc" / "xdg");
  } else {
    const char* env = std::getenv("XDG_CONFIG_DIRS");
    // An unset and an empty variable both mean the default. Empty and relative parts are skipped:
    // "/a::b:/c" yields "/a" and "/c".
    std::string_view list = env != nullptr && *env != '\0' ? env : "/etc/xdg";
    while (!list.empty()) {
      auto colon = list.find(':');
      std::string_view part = list.substr(0, colon);
      if (!part.empty() && Path(part).is_absolute()) {
        dirs.emplace_back(part);
      }
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
  }
  for (const Path& dir : dirs) {
    Path candidate = dir / "Antigravity" / "admin_settings.json";
    std::error_code ec;
    if (stdfs::is_regular_file(candidate, ec)) {
      // The first file found settles the answer. If it leaves the gateway off, the result is empty
      // even when a later folder holds a file that turns it on.
      return agy_admin_gateway_enabled(candidate) ? std::optional(candidate) : std::nullopt;
    }
  }
  return std::nullopt;
}

// A usable name is kept as it is; "." and ".." are excluded because they would resolve to another
// folder. Otherwise up to 32 safe characters are followed by "-" and 16 hex digits, at most 49
// characters: "my card" becomes "mycard-" plus the digits, and an empty name becomes
// "-cbf29ce484222325".
std::string agy_profile_folder_name(std::string_view name) {
  auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  };
  const bool usable =
      !name.empty() && name.size() <= 64 && name != "." && name != ".." &&
      std::all_of(name.begin(), name.end(), [&](char c) { return safe(c) || c == '.'; });
  if (usable) {
    return std::string(name);
  }
  std::string out;
  for (char c : name) {
    if (safe(c) && out.size() < 32) {
      out.push_back(c);
    }
  }
  // 64-bit FNV-1a over all bytes of the name, so names whose kept characters agree still get
  // different digits in practice. Changing it would give existing profiles new folder names.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return out + "-" + hex;
}

Path agy_profile_dir(const Path& app_dir, std::string_view name) {
  return app_dir / "agy" / agy_profile_folder_name(name);
}

// An entry already at `link` is an error and is not replaced.
Status junction_link(const Path& target, const Path& link) {
  std::error_code ec;
  stdfs::create_directory_symlink(target, link, ec);
  if (ec) {
    return fail(AppError::io(link.string(), ec));
  }
  return {};
}

}  // namespace tallowby::tools::antigravity
