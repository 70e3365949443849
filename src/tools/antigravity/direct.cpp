/*
 * Connects Antigravity directly to a card's provider, gives the files back after proxy use, and
 * judges whether a card can be routed. A card's settings pass through `read_agy_gateway` to become
 * a gateway target, which `agy_config_patch` combines with the previous card's target into a patch
 * for config.json. That patch travels as a live edit, together with the pending mode state, to
 * `write_agy_live_files`. The two route functions at the end write nothing: one answers yes or no,
 * the other returns the proxied target or the reason for refusal.
 */
#include "tools/antigravity/direct.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "mode/endpoints.hpp"
#include "settings/settings_store.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/antigravity/terminal.hpp"
#include "tools/json_members.hpp"

namespace tallowby::tools::antigravity {

namespace {

// The edit of config.json: the editor's checked edits, then the gateway plan. A missing file
// stays missing when there is nothing to write into it.
live::LiveEdit config_json_edit(const Path& path, std::optional<live::JsonEditChecks> edits,
                                std::optional<live::JsonPatchSet> plan, bool create) {
  // The patch moves into the closure and is applied to the bytes handed over when the edit runs,
  // not to content read while the edit is being built.
  live::GuardedJsonPatch patch{std::move(edits), std::move(plan)};
  return live::LiveEdit{
      path, false,
      [patch = std::move(patch), create](
          const live::Path& p, const live::OptBytes& current) -> live::LiveResult<live::OptBytes> {
        if (!current && !create) {
          return live::OptBytes();
        }
        return TRY(patch.apply(p, current));
      }};
}

// "「{name}」{zh} ("{name}"{en})".
std::string card_refusal(const models::Provider& card, std::string_view zh, std::string_view en) {
  // `en` has to bring its own leading space, because the format puts it directly after the quoted
  // name: for card A the bracket reads ("A" has no API key and cannot be routed).
  return fmt::format("「{}」{} (\"{}\"{})", card.name, zh, card.name, en);
}

}  // namespace

// Resolves the home folder from `deps`, whereas `current_agy_config_dir` asks the file system
// helper, so writes follow the home these writers were built with.
std::filesystem::path agy_root_for(const WriterDeps& deps) {
  return agy_config_dir(
      normalize_agy_config_dir_override(settings::config_dir_override(models::AppType::Agy)),
      deps.home);
}

// Settings that fail normalization are an error. The two flags come from the built target instead
// of the raw settings: a key counts as present when `target.config` is not empty.
Result<AgyGateway> read_agy_gateway(const json::Value& settings, bool official) {
  const json::Value checked = TRY(normalize_agy_settings(settings, official));
  AgyGateway gateway;
  gateway.target = agy_gateway_target(checked, official);
  gateway.has_api_key = !gateway.target.config.empty();
  gateway.has_ca_cert = gateway.target.root_extras.contains("caCertPath");
  return gateway;
}

namespace {

Result<mode::LiveWriteOutcome> write_agy_direct(const WriterDeps& deps,
                                                const models::Provider* previous,
                                                const models::Provider& card,
                                                std::string_view label, mode::PendingTarget target,
                                                std::optional<live::JsonEditChecks> edits) {
  const AgyGateway gateway =
      TRY(read_agy_gateway(card.settings_config, is_agy_official_card(card)));
  std::optional<AgyGatewayTarget> before;
  if (previous != nullptr) {
    // An unreadable previous card does not stop the write; the patch is then built without a
    // `before`. The new card, by contrast, must be readable, and fails above before any edit is
    // prepared.
    if (auto read = read_agy_gateway(previous->settings_config, is_agy_official_card(*previous))) {
      before = std::move(read->target);
    }
  }
  // A card without a key and without editor changes must not bring a config.json into being. This
  // has to be worked out before the next statement moves `edits` away.
  const bool create = gateway.has_api_key || (edits && !edits->changes.empty());
  std::vector<live::LiveEdit> files;
  files.push_back(config_json_edit(agy_config_json_path(agy_root_for(deps)), std::move(edits),
                                   agy_config_patch(before ? &*before : nullptr, gateway.target),
                                   create));
  return write_agy_live_files(deps.db, deps.app_dir, label, std::move(files), std::move(target));
}

}  // namespace

// The id decides both label and state: with one, the write is a "switch" carrying a new live-write
// context for it; without one, it is an "apply" with an empty pending target.
Result<mode::LiveWriteOutcome> apply_agy_provider_direct(
    const WriterDeps& deps, const models::Provider* previous, const models::Provider& card,
    const std::optional<std::string>& id, std::optional<live::JsonEditChecks> edits) {
  return write_agy_direct(deps, previous, card, id ? "switch" : "apply",
                          id ? mode::new_live_write_context(*id) : mode::PendingTarget{},
                          std::move(edits));
}

// Passes no gateway plan, so only the editor's changes are applied. A missing file may be created,
// since at least one change is known to exist by then.
Status apply_agy_config_edits(const WriterDeps& deps,
                              const std::optional<live::JsonEditChecks>& edits) {
  if (!edits || edits->changes.empty()) {
    return {};
  }
  std::vector<live::LiveEdit> files;
  files.push_back(
      config_json_edit(agy_config_json_path(agy_root_for(deps)), edits, std::nullopt, true));
  (void)TRY(write_agy_live_files(deps.db, deps.app_dir, "apply", std::move(files), {}));
  return {};
}

Status agy_give_back(const WriterDeps& deps, const GiveBackRequest& request) {
  // Without a readable direct card the proxy's gateway and models are only taken out.
  AgyGateway gateway;
  // A failed read is logged and not returned, so giving back goes on with the empty default target
  // instead of leaving the proxy's values in the file.
  if (request.attached && request.provider != nullptr) {
    if (auto read = read_agy_gateway(request.provider->settings_config,
                                     is_agy_official_card(*request.provider))) {
      gateway = std::move(*read);
    } else {
      TLOG_WARN(kGiveBackLogTarget, "写回直连的 {} 配置失败，只清空关键字段: {}", "agy",
                read.error().display());
    }
  }
  std::optional<AgyGatewayTarget> before;
  if (request.previous != nullptr) {
    if (auto read = read_agy_gateway(request.previous->settings_config,
                                     is_agy_official_card(*request.previous))) {
      before = std::move(read->target);
    }
  }
  // Not attached: the files hold nothing of the proxy; the write only publishes.
  std::vector<live::LiveEdit> files;
  if (request.attached) {
    // The file is created only when there is a key to write; with nothing but removals, a missing
    // file stays missing.
    files.push_back(config_json_edit(agy_config_json_path(agy_root_for(deps)), std::nullopt,
                                     agy_config_patch(before ? &*before : nullptr, gateway.target),
                                     gateway.has_api_key));
  }
  (void)TRY(write_agy_live_files(deps.db, deps.app_dir, request.label, std::move(files),
                                 request.context));
  return {};
}

Status agy_switch_live(const WriterDeps& deps, const SwitchRequest& request) {
  if (request.provider == nullptr) {
    return fail(AppError::invalid_input("no provider to write"));
  }
  // With no previous card the new one stands in for it, so the patch still gets a `before`
  // whenever the card itself is readable.
  const models::Provider* previous =
      request.previous != nullptr ? request.previous : request.provider;
  (void)TRY(write_agy_direct(deps, previous, *request.provider, purpose_word(request.purpose),
                             request.context, std::nullopt));
  return {};
}

// Applies the same conditions as `agy_route_guard` but gives no reason; a condition changed in one
// has to be changed in the other, or a card reported as routable would be refused.
bool agy_gateway_routable(const models::Provider& provider) {
  if (is_agy_official_card(provider)) {
    return false;
  }
  auto gateway = read_agy_gateway(provider.settings_config, false);
  return gateway && gateway->has_api_key && !gateway->has_ca_cert;
}

// Checks run from official login to readable settings, key and certificate, and the first failure
// supplies the message. A card lacking a key therefore hears about the key even if it also has a
// custom certificate.
std::expected<AgyGatewayTarget, std::string> agy_route_guard(
    const models::Provider& provider, std::string_view base_url,
    const std::vector<json::Value>& models) {
  if (is_agy_official_card(provider)) {
    return std::unexpected(std::string(
        "Antigravity 的官方登录不能走路由 (An Antigravity official login cannot be routed)"));
  }
  auto gateway = read_agy_gateway(provider.settings_config, false);
  if (!gateway) {
    return std::unexpected(gateway.error().display());
  }
  if (!gateway->has_api_key) {
    return std::unexpected(
        card_refusal(provider, "没有 API Key，不能走路由", " has no API key and cannot be routed"));
  }
  if (gateway->has_ca_cert) {
    return std::unexpected(
        card_refusal(provider, "用了自定义 CA 证书，只能直连",
                     " uses a custom CA certificate and can only connect directly"));
  }
  // The routed target starts from the card's own and takes the proxy's URL and the placeholder.
  // The extra models are added afterwards, to the routed copy's `config`, so the provider's
  // settings stay unchanged.
  AgyGatewayTarget routed = agy_proxy_gateway(gateway->target, base_url, mode::kProxyPlaceholder);
  append_agy_openai_models(routed.config, models);
  return routed;
}

}  // namespace tallowby::tools::antigravity
