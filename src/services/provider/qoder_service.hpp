#pragma once
// Qoder's cards: custom cards, one per provider entry of the edition's `settings.json`, and
// official account cards ("qoder-official-<account>"), one per saved Qoder account, which pick
// Qoder's own model through that account and never reach the model settings. Every operation
// holds Qoder's switch lock; the file and the row change together through the guarded
// transactions of tools/qoder.

#include <optional>
#include <string>

#include "core/result.hpp"
#include "tools/tool_writers.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::provider {

// Qoder's branches of the provider service.
tools::OwnService make_qoder_service(AppContext& context);

// Makes the card's provider (with `model`, else its default model) Qoder's default model; an
// official card selects "auto" when its account is the signed-in one.
Status qoder_switch(AppContext& context, const std::string& id,
                    const std::optional<std::string>& model);

// Deletes the card of a deleted Qoder account; a failure is only logged.
void delete_qoder_account_card(AppContext& context, const std::string& account_id);

}  // namespace tallowby::services::provider
