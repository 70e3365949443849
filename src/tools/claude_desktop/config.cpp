#include "tools/claude_desktop/config.hpp"

#include <algorithm>
#include <system_error>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "database/dao/settings_keys.hpp"
#include "mode/live_publish.hpp"

namespace tallowby::tools::claude_desktop {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kGatewayKeys[] = {"inferenceProvider",      "inferenceGatewayBaseUrl",
                                             "inferenceGatewayApiKey", "inferenceGatewayAuthScheme",
                                             "inferenceModels",        "modelDiscoveryEnabled"};
constexpr std::string_view kManagedDefaults[] = {"disableDeploymentModeChooser",
                                                 "coworkEgressAllowedHosts"};
constexpr std::string_view kTokenKey = "claude_desktop_gateway_token";

live::LiveEdit json_edit(const Path& path, bool is_private, live::JsonPatchSet patches,
                         bool drop_empty_enterprise = false) {
  return live::LiveEdit{
      path, is_private,
      [patches = std::move(patches), drop_empty_enterprise](
          const Path& p, const live::OptBytes& current) -> live::LiveResult<live::OptBytes> {
        const std::string name = p.string();
        auto doc = TRY(live::parse_json_document(name, current));
        TRY(live::apply_json_patches(patches, name, doc.root));
        if (drop_empty_enterprise) {
          auto it = doc.root.find("enterpriseConfig");
          if (it != doc.root.end() && it->is_object() && it->empty()) {
            doc.root.erase(it);
          }
        }
        return TRY(live::render_json_document(name, doc.root, doc.style));
      }};
}

live::LiveEdit meta_edit(const Path& path, bool applied) {
  return live::LiveEdit{
      path, false,
      [applied](const Path& p, const live::OptBytes& current) -> live::LiveResult<live::OptBytes> {
        return TRY(edit_claude_desktop_meta(p.string(), current, applied));
      }};
}

live::JsonClear clear_gateway_keys() {
  return live::JsonClear{{},
                         [](std::string_view key) { return is_claude_desktop_gateway_key(key); }};
}

}  // namespace

bool is_claude_desktop_gateway_key(std::string_view key) {
  return std::find(std::begin(kGatewayKeys), std::end(kGatewayKeys), key) != std::end(kGatewayKeys);
}

void drop_own_library_entries(json::Value& entries) {
  if (!entries.is_array()) {
    return;
  }
  std::erase_if(entries.get_ref<json::Value::array_t&>(), [](const json::Value& e) {
    const json::Value* id = e.is_object() ? json::find_member(e, "id") : nullptr;
    return id != nullptr && id->is_string() && id->get_ref<const std::string&>() == kProfileId;
  });
}

live::LiveResult<std::string> edit_claude_desktop_meta(std::string_view path,
                                                       const live::OptBytes& current,
                                                       bool applied) {
  std::optional<std::string_view> bytes;
  if (current) {
    bytes = *current;
  }
  auto doc = TRY(live::parse_json_document(path, bytes));
  json::Value& root = doc.root;
  auto is_ours = [](const json::Value& e) {
    return e.is_object() && e.contains("id") && e["id"].is_string() &&
           e["id"].get_ref<const std::string&>() == kProfileId;
  };
  auto entries_it = root.find("entries");
  if (entries_it != root.end() && !entries_it->is_array()) {
    return std::unexpected(
        live::LiveError::shape(std::string(path), {"entries"}, live::kExpectedArray));
  }
  if (applied) {
    if (entries_it == root.end()) {
      root["entries"] = json::Value::array();
    }
    json::Value& entries = root["entries"];
    auto ours = std::find_if(entries.begin(), entries.end(), is_ours);
    if (ours != entries.end()) {
      (*ours)["name"] = kProfileName;
    } else {
      entries.push_back(json::Value{{"id", kProfileId}, {"name", kProfileName}});
    }
    root["appliedId"] = kProfileId;
  } else {
    std::optional<std::string> fallback;
    if (entries_it != root.end()) {
      json::Value& entries = *entries_it;
      drop_own_library_entries(entries);
      for (const auto& e : entries) {
        if (e.is_object() && e.contains("id") && e["id"].is_string()) {
          fallback = e["id"].get<std::string>();
          break;
        }
      }
    }
    auto applied_it = root.find("appliedId");
    if (applied_it != root.end() && applied_it->is_string() &&
        applied_it->get_ref<const std::string&>() == kProfileId) {
      if (fallback) {
        *applied_it = *fallback;
      } else {
        root.erase(applied_it);
      }
    }
  }
  return live::render_json_document(path, root, doc.style);
}

json::Value build_claude_desktop_gateway_profile(
    std::string_view base_url, std::string_view token,
    const std::optional<std::vector<ClaudeDesktopModelEntry>>& models) {
  json::Value profile = json::Value::object();
  profile["coworkEgressAllowedHosts"] = json::Value::array({"*"});
  profile["disableDeploymentModeChooser"] = true;
  profile["inferenceGatewayApiKey"] = token;
  profile["inferenceGatewayAuthScheme"] = "bearer";
  profile["inferenceGatewayBaseUrl"] = base_url;
  profile["inferenceProvider"] = "gateway";
  if (models) {
    json::Value list = json::Value::array();
    for (const auto& m : *models) {
      list.push_back(claude_desktop_model_value(m));
    }
    profile["inferenceModels"] = std::move(list);
  }
  return profile;
}

Result<json::Value> build_claude_desktop_direct_profile(const models::Provider& provider) {
  auto [base, token] = TRY(claude_desktop_direct_credentials(provider));
  auto models = TRY(claude_desktop_direct_routes(provider));
  std::optional<std::vector<ClaudeDesktopModelEntry>> list;
  if (!models.empty()) {
    list = std::move(models);
  }
  return build_claude_desktop_gateway_profile(base, token, list);
}

Result<std::string> claude_desktop_gateway_token(const database::Database& db) {
  auto stored = TRY(database::dao::get_setting(db, kTokenKey));
  if (stored) {
    std::string_view t = core::trim_white_space(*stored);
    if (!t.empty()) {
      return std::string(t);
    }
  }
  std::string token = "tallowby-" + core::random_uuid_v4();
  TRY_VOID(database::dao::set_setting(db, kTokenKey, token));
  return token;
}

Result<json::Value> build_claude_desktop_proxy_profile(
    const database::Database& db, const models::Provider& provider, std::string_view proxy_origin,
    const std::vector<ClaudeDesktopStackModel>& stack_models) {
  if (is_official(provider)) {
    return fail(AppError::localized("claude_desktop.provider.official_not_routable",
                                    "Claude Desktop 官方账号不经过本地路由",
                                    "The Claude Desktop official account does not go through "
                                    "local routing"));
  }
  TRY_VOID(validate_claude_desktop_proxy_provider(provider));
  auto routes = TRY(claude_desktop_effective_routes(provider));
  std::vector<ClaudeDesktopModelEntry> models;
  for (const auto& r : routes) {
    models.push_back({r.id, r.label, r.supports1m});
  }
  for (const auto& s : stack_models) {
    models.push_back({s.model, s.label, s.supports1m});
  }
  if (models.size() > kMaxProfileModels) {
    TLOG_WARN(kLogTarget, "Claude Desktop 最多 {} 个模型，聚合的模型共 {} 个，多出的不写入",
              kMaxProfileModels, models.size());
    models.resize(kMaxProfileModels);
  }
  std::string_view origin = proxy_origin;
  while (origin.ends_with('/')) {
    origin.remove_suffix(1);
  }
  const std::string base = std::string(origin) + "/claude-desktop";
  const std::string token = TRY(claude_desktop_gateway_token(db));
  json::Value profile = build_claude_desktop_gateway_profile(base, token, models);
  profile["modelDiscoveryEnabled"] = true;
  return profile;
}

live::JsonPatchSet deployment_mode_patch(std::string_view mode) {
  live::JsonPatchSet set;
  set.sets.push_back({{"deploymentMode"}, json::Value(mode)});
  return set;
}

std::vector<live::LiveEdit> claude_desktop_edits(const ClaudeDesktopPaths& paths,
                                                 const std::optional<json::Value>& profile) {
  std::vector<live::LiveEdit> edits;
  if (profile) {
    edits.push_back(json_edit(paths.one_p_config, false, deployment_mode_patch("3p")));
    edits.push_back(json_edit(paths.three_p_config, false, deployment_mode_patch("3p")));
    live::JsonPatchSet set;
    set.clears.push_back(clear_gateway_keys());
    if (profile->is_object()) {
      for (const auto& [key, value] : profile->items()) {
        const bool managed = std::find(std::begin(kManagedDefaults), std::end(kManagedDefaults),
                                       key) != std::end(kManagedDefaults);
        (managed ? set.defaults : set.sets).push_back({{key}, value});
      }
    }
    edits.push_back(json_edit(paths.profile_path, true, std::move(set)));
    edits.push_back(meta_edit(paths.meta_path, true));
    return edits;
  }
  edits.push_back(json_edit(paths.one_p_config, false, deployment_mode_patch("1p")));
  // The gateway keys Claude Desktop keeps in its 3P configuration live in "enterpriseConfig";
  // keys of the same names at the root are someone else's.
  live::JsonPatchSet three_p = deployment_mode_patch("1p");
  three_p.removes = enterprise_config_paths(
      {"disableDeploymentModeChooser", "inferenceGatewayApiKey", "inferenceGatewayAuthScheme",
       "inferenceGatewayBaseUrl", "inferenceProvider"});
  edits.push_back(json_edit(paths.three_p_config, false, std::move(three_p), true));
  edits.push_back(meta_edit(paths.meta_path, false));
  std::error_code ec;
  if (stdfs::symlink_status(paths.profile_path, ec).type() != stdfs::file_type::not_found && !ec) {
    live::JsonPatchSet clear;
    clear.clears.push_back(clear_gateway_keys());
    edits.push_back(json_edit(paths.profile_path, true, std::move(clear)));
  }
  return edits;
}

Result<mode::LiveWriteOutcome> run_claude_desktop_write(const database::Database& db,
                                                        const ClaudeDesktopPaths& paths,
                                                        std::string_view op,
                                                        std::vector<live::LiveEdit> edits,
                                                        mode::PendingTarget context) {
  const mode::PublishStep publish = mode::publish_step_for(db);
  auto guard = TRY(mode::begin_live_write(paths.state_dir, std::string(kAppId), publish));
  return mode::run_live_write(guard, op, std::move(edits), std::move(context), publish);
}

Status apply_claude_desktop_config(const database::Database& db, const ClaudeDesktopPaths& paths,
                                   std::string_view op, bool write_files,
                                   const std::optional<json::Value>& profile,
                                   mode::PendingTarget context) {
  if (!write_files) {
    return mode::publish_target(db, paths.state_dir, kAppId, context);
  }
  TRY(run_claude_desktop_write(db, paths, op, claude_desktop_edits(paths, profile),
                               std::move(context)));
  return {};
}

}  // namespace tallowby::tools::claude_desktop
