#pragma once
// Grok Build's direct-provider questions the program asks from the service side: the model
// tables the program owns in `config.toml` and the Grok CLI's current login (the files and the
// switch itself are tools/grok/direct, run through Grok Build's writer record). Also the lookup
// of a card with its tool's live entry laid over it.

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "tools/grok/login.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::provider {

// The Grok Build model tables the program owns: live-state.json's record, else the one model a
// non-official `provider` selects.
Result<std::vector<std::string>> grok_written_tables(const models::Provider* provider);

// The login the Grok CLI's `auth.json` holds; none when the file is missing or unreadable.
std::optional<tools::grok::GrokLoginIdentity> read_grok_cli_login();

// A card of `app` by id (an unreadable row is its error; none when absent); a Qoder card takes
// the settings of the entry with its id in the edition's live settings file, when there is one.
Result<std::optional<models::Provider>> load_provider_with_live_overlay(AppContext& context,
                                                                        models::AppType app,
                                                                        const std::string& id);

}  // namespace tallowby::services::provider
