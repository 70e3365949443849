/*
 * Builds a snapshot of Claude Desktop's state and turns it into JSON for the interface.
 * `claude_desktop_status` first reads the library's meta file and the profile, which tell what is
 * configured now, then the settings table and the mode state, which tell what the profile ought to
 * point at. The expected and actual base URLs are reported side by side and not compared here. A
 * source that cannot be read leaves its fields at their defaults.
 */
#include "tools/claude_desktop/status.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "core/unicode.hpp"
#include "database/dao/proxy_config.hpp"
#include "database/dao/settings_keys.hpp"
#include "mode/current.hpp"
#include "mode/endpoints.hpp"
#include "tools/claude_desktop/routes.hpp"

namespace tallowby::tools::claude_desktop {

namespace stdfs = std::filesystem;

namespace {

// A missing file is an empty object, and so is a value that is not an object.
Result<json::Value> read_object(const Path& p) {
  // The file is probed before it is read so that absence does not become an error. A file that
  // exists but cannot be read or parsed still returns one, and each caller decides what that
  // means.
  std::error_code ec;
  const auto st = stdfs::status(p, ec);
  if (ec || st.type() == stdfs::file_type::not_found) {
    return json::Value::object();
  }
  auto v = TRY(core::fs::read_json_file(p));
  return v.is_object() ? v : json::Value::object();
}

// An unset value becomes JSON null, so its key stays present in the record.
json::Value opt(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

}  // namespace

json::Value claude_desktop_status_json(const ClaudeDesktopStatus& s) {
  json::Value v = json::Value::object();
  v["supported"] = s.supported;
  v["installed"] = s.installed;
  v["configured"] = s.configured;
  v["appliedId"] = opt(s.applied_id);
  v["profilePath"] = s.profile_path;
  v["configLibraryPath"] = s.config_library_path;
  v["mode"] = opt(s.mode);
  v["expectedBaseUrl"] = opt(s.expected_base_url);
  v["actualBaseUrl"] = opt(s.actual_base_url);
  v["proxyRunning"] = s.proxy_running;
  v["staleRawModels"] = s.stale_raw_models;
  v["missingRouteMappings"] = s.missing_route_mappings;
  v["gatewayTokenConfigured"] = s.gateway_token_configured;
  return v;
}

ClaudeDesktopStatus claude_desktop_status(const database::Database& db,
                                          const ClaudeDesktopPaths& paths, bool proxy_running) {
  ClaudeDesktopStatus s;
  s.profile_path = paths.profile_path.string();
  s.config_library_path = paths.config_library_dir.string();
  s.proxy_running = proxy_running;

  // A failed read leaves `meta` holding an error, so both uses below test it first; the applied id
  // then stays unset and no entry is searched.
  auto meta = read_object(paths.meta_path);
  if (meta && meta->contains("appliedId") && (*meta)["appliedId"].is_string()) {
    s.applied_id = (*meta)["appliedId"].get<std::string>();
  }
  json::Value profile = read_object(paths.profile_path).value_or(json::Value::object());
  if (meta && meta->contains("entries") && (*meta)["entries"].is_array()) {
    for (const auto& e : (*meta)["entries"]) {
      if (e.is_object() && e.contains("id") && e["id"] == kProfileId) {
        s.configured = true;
      }
    }
  }
  // Either sign is enough: the program's entry in the meta file, or a profile that names an
  // inference provider although its entry is gone.
  s.configured = s.configured || profile.contains("inferenceProvider");
  if (profile.contains("inferenceGatewayBaseUrl") &&
      profile["inferenceGatewayBaseUrl"].is_string()) {
    s.actual_base_url = profile["inferenceGatewayBaseUrl"].get<std::string>();
  }
  if (auto it = profile.find("inferenceModels"); it != profile.end() && it->is_array()) {
    for (const auto& m : *it) {
      // A model may be listed as a plain string or as an object with a string `name`; other shapes
      // are passed over. One name that is not a valid model id sets the flag for the whole list.
      const json::Value* name = m.is_string() ? &m
                                : m.is_object() && m.contains("name") && m["name"].is_string()
                                    ? &m["name"]
                                    : nullptr;
      if (name != nullptr && !is_claude_desktop_model_id(name->get_ref<const std::string&>())) {
        s.stale_raw_models = true;
      }
    }
  }
  // Reads the setting directly, because `claude_desktop_gateway_token` would create a missing
  // token. A token of white space alone counts as not configured.
  if (auto token = database::dao::get_setting(db, "claude_desktop_gateway_token");
      token && *token) {
    s.gateway_token_configured = !core::trim_white_space(**token).empty();
  }
  const bool proxy = mode::app_mode_state(paths.state_dir, models::AppType::ClaudeDesktop).mode ==
                     mode::Mode::Proxy;
  std::optional<models::Provider> provider;
  // The official card is left out here, as is a failed lookup, so `provider` is set only for a
  // card with its own gateway.
  if (auto p =
          mode::effective_current_provider(db, paths.state_dir, models::AppType::ClaudeDesktop);
      p && *p && (*p)->id != kOfficialId) {
    provider = std::move(**p);
  }
  // Outside proxy mode without such a card neither branch runs, and `mode` and the expected URL
  // stay null.
  if (provider && !proxy) {
    s.mode = "direct";
    if (auto creds = claude_desktop_direct_credentials(*provider)) {
      s.expected_base_url = creds->first;
    }
  } else if (proxy) {
    s.mode = "proxy";
    auto [host, port] = database::dao::get_claude_proxy_address(db);
    // Port 0 gives no usable address, so the expected URL stays unset while the mode is still
    // "proxy".
    if (port != 0) {
      s.expected_base_url = mode::proxy_origin_url(host, port) + "/claude-desktop";
    }
    s.missing_route_mappings =
        provider.has_value() && !claude_desktop_effective_routes(*provider).has_value();
  }
  std::error_code ec;
  // A configured library counts as installed even when the 1p folder is absent.
  s.installed = s.configured || stdfs::is_directory(paths.one_p_config.parent_path(), ec);
  return s;
}

}  // namespace tallowby::tools::claude_desktop
