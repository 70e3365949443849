/*
 * Builds the settings an editor shows for a card by simulating the card's write on a copy of the
 * live JSON held in memory. A card with no gateway returns early, before the file or the database
 * is touched. Otherwise the live document is parsed, the current card's gateway is looked up, and
 * one patch set turns the document into its state after the switch, with nothing written back.
 */
#include "services/provider/agy_editor.hpp"

#include "live/engine.hpp"
#include "live/json_edit.hpp"
#include "mode/current.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/antigravity/gateway.hpp"
#include "tools/antigravity/terminal.hpp"

namespace tallowby::services::provider {

namespace agy = tools::antigravity;

namespace {

// The card's gateway, or none for the official card and cards without one.
std::optional<agy::AgyGatewayTarget> read_gateway(const json::Value& settings, bool official) {
  agy::AgyGatewayTarget target = agy::agy_gateway_target(settings, official);
  if (target.config.empty()) {
    return std::nullopt;
  }
  return target;
}

}  // namespace

bool is_agy_owned_live_config_key(std::string_view key) {
  return key == "gateway" || key == "models" || key == "caCertPath";
}

Result<std::pair<std::vector<json::Value>, json::Value>> agy_editor_view(
    const database::Database& db, const std::filesystem::path& agy_root,
    const json::Value& settings_config, std::string_view category) {
  json::Value base = settings_config;
  if (base.is_object()) {
    // A stored `liveConfig` is dropped first, so the view carries either the freshly computed one
    // or none.
    base.erase("liveConfig");
  }
  auto gateway = read_gateway(base, category == "official");
  if (!gateway) {
    return std::pair{std::vector<json::Value>{}, base};
  }
  const auto path = agy::agy_config_json_path(agy_root);
  auto bytes = live::read_live_text(path);
  if (!bytes) {
    return fail(live::live_error_to_app_error(std::move(bytes.error())));
  }
  std::optional<std::string_view> text;
  if (*bytes) {
    text = **bytes;
  }
  auto doc = live::parse_json_document(path.string(), text);
  if (!doc) {
    return fail(live::live_error_to_app_error(std::move(doc.error())));
  }
  auto current = TRY(mode::current_provider_for_app(db, models::AppType::Agy));
  std::optional<agy::AgyGatewayTarget> previous;
  // `previous` stays empty when there is no current card or that card has no gateway; the patch
  // builder then gets a null pointer instead of an old target.
  if (current) {
    previous = read_gateway(current->settings_config, agy::is_agy_official_card(*current));
  }
  auto applied = live::apply_json_patches(
      agy::agy_config_patch(previous ? &*previous : nullptr, *gateway), path.string(), doc->root);
  if (!applied) {
    return fail(live::live_error_to_app_error(std::move(applied.error())));
  }
  json::Value view = base.is_object() ? base : json::Value::object();
  view["liveConfig"] = std::move(doc->root);
  return std::pair{std::vector<json::Value>{}, std::move(view)};
}

}  // namespace tallowby::services::provider
