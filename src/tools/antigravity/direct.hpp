#pragma once
// Antigravity's direct write: `config/config.json` rewritten from the previous card's gateway to
// the new card's, with the provider editor's edits of the file, as one journaled write. Also the
// reading of a card's gateway and the gateway written while the local proxy routes Antigravity.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "live/live_patch.hpp"
#include "mode/journal.hpp"
#include "models/provider.hpp"
#include "tools/antigravity/gateway.hpp"
#include "tools/tool_writers.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::tools::antigravity {

// Antigravity's configuration root for these collaborators (the folder override applied).
std::filesystem::path agy_root_for(const WriterDeps& deps);

// A card's gateway as it is written; official cards and cards without a key write no entries.
struct AgyGateway {
  AgyGatewayTarget target;
  bool has_api_key = false;
  bool has_ca_cert = false;
};

// The settings checked (their localised errors returned), then resolved.
Result<AgyGateway> read_agy_gateway(const json::Value& settings, bool official);

// Rewrites `config.json` from `previous`'s gateway (none: the file's own) to `card`'s, after
// the editor's `edits`. With `id` the label is "switch" and the card becomes current when the
// write publishes, else "apply". A card without a gateway and without edits creates no file.
Result<mode::LiveWriteOutcome> apply_agy_provider_direct(const WriterDeps& deps,
                                                         const models::Provider* previous,
                                                         const models::Provider& card,
                                                         const std::optional<std::string>& id,
                                                         std::optional<live::JsonEditChecks> edits);

// Only the editor's edits of `config.json` ("apply"); nothing when there are none.
Status apply_agy_config_edits(const WriterDeps& deps,
                              const std::optional<live::JsonEditChecks>& edits);

// The writer record's switch.
Status agy_switch_live(const WriterDeps& deps, const SwitchRequest& request);
// The give-back of a takeover: the direct card's gateway, or (no card, or one that cannot be
// read) only the proxy's gateway and models taken out.
Status agy_give_back(const WriterDeps& deps, const GiveBackRequest& request);

// Not official, a readable gateway with an API key and without `caCertPath`.
bool agy_gateway_routable(const models::Provider& provider);

// The gateway written while the local proxy routes Antigravity to `provider`: pointed at
// `base_url` with the key "PROXY_MANAGED", the "openai" protocol listing `models`. Official
// cards, cards without a key and cards with a custom CA certificate are refused with their texts.
std::expected<AgyGatewayTarget, std::string> agy_route_guard(
    const models::Provider& provider, std::string_view base_url,
    const std::vector<json::Value>& models);

}  // namespace tallowby::tools::antigravity
