#pragma once
// The Copilot CLI's providers as VS Code Copilot chat model groups: one "customendpoint" group
// per provider with models, marked as the program's own by `tallowbyCopilotCli`, with the
// endpoint for its API type and the credential headers. What VS Code's format cannot express is
// refused with `copilot.vscode.sync`.

#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::tools::copilot_vscode {

// The member that marks a group as written by the program; its value is the CLI provider's name.
inline constexpr std::string_view kOwnedGroupKey = "tallowbyCopilotCli";

// The groups for a providers document (checked as a whole first), in provider order.
Result<json::Value> build_vscode_model_groups(const json::Value& document);

// "{feature} on "{provider}" cannot be synced to VS Code Copilot yet. ...".
AppError vscode_unsupported_error(std::string_view provider, std::string_view feature);

// An array item the program owns: an object of vendor "customendpoint" whose marker is text.
bool is_managed_vscode_group(const json::Value& item);

}  // namespace tallowby::tools::copilot_vscode
