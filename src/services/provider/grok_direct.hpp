#pragma once
// Grok Build in the provider service: the tool's writer record is bound to the xAI account
// manager of the service hooks, so a switch to a card bound to an xAI account also moves the
// Grok CLI's sign-in (tools/grok/direct does the files). Also the program's lookup of a card
// with its tool's live entry laid over it.

#include <optional>
#include <string>

#include "core/result.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "tools/grok/projection.hpp"
#include "tools/writer_deps.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::provider {

// The writer collaborators of the running program, from the context.
tools::WriterDeps writer_deps(AppContext& context);

// Replaces Grok Build's `switch_live` with the one that prepares logins through
// `prepare_grok_login` of the context's hooks (read at each call). Nothing without a record.
void bind_grok_direct(AppContext& context);

// Grok Build's write after a provider editor save (tools/grok/direct), with the hooks' xAI
// account manager for the sign-in of an official card.
Status grok_editor_save(AppContext& context, const tools::grok::GrokEditorChanges& changes,
                        const models::Provider* previous, const models::Provider* provider,
                        bool make_current);

// A card of `app` by id (an unreadable row is its error; none when absent); a Qoder card takes
// the settings of the entry with its id in the edition's live settings file, when there is one.
Result<std::optional<models::Provider>> load_provider_with_live_overlay(AppContext& context,
                                                                        models::AppType app,
                                                                        const std::string& id);

}  // namespace tallowby::services::provider
