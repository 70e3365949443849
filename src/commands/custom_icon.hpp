#pragma once
// The user's icon library ("My Icons"): list, add, rename and delete, each on a blocking worker
// over the library operations of services/provider/icon.

#include <memory>
#include <string>
#include <vector>

#include "commands/handler.hpp"
#include "core/result.hpp"
#include "models/custom_icon.hpp"
#include "services/provider/icon.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands::custom_icon {

using Ctx = std::shared_ptr<services::AppContext>;

awaitable<Result<std::vector<models::CustomIconEntry>>> get_custom_icons(Ctx state);
awaitable<Result<services::provider::AddCustomIconResult>> add_custom_icon(Ctx state,
                                                                           std::string name,
                                                                           std::string data);
awaitable<Result<models::CustomIconEntry>> rename_custom_icon(Ctx state, std::string id,
                                                              std::string name);
awaitable<Status> delete_custom_icon(Ctx state, std::string id);

}  // namespace tallowby::commands::custom_icon

#define TALLOWBY_CUSTOM_ICON_COMMANDS(X)                                         \
  X(&tallowby::commands::custom_icon::get_custom_icons, "state")                 \
  X(&tallowby::commands::custom_icon::add_custom_icon, "state", "name", "data")  \
  X(&tallowby::commands::custom_icon::rename_custom_icon, "state", "id", "name") \
  X(&tallowby::commands::custom_icon::delete_custom_icon, "state", "id")

#define TALLOWBY_CUSTOM_ICON_EXTERN(...) TALLOWBY_EXTERN_TASK_RUNNER(__VA_ARGS__);
TALLOWBY_CUSTOM_ICON_COMMANDS(TALLOWBY_CUSTOM_ICON_EXTERN)
#undef TALLOWBY_CUSTOM_ICON_EXTERN
