#pragma once
// What the proxy asks the mode controller about stack mode, passed in by the application as a
// record of functions (the controller sits above the proxy): whether a request's model is a
// stack route name, which member and upstream model it stands for, and whether a tool's stack
// is on (then a request is never failed over to other providers). Empty members: no tool is
// ever in stack mode.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"

namespace tallowby::database {
class Database;
}

namespace tallowby::proxy {

// The member a stack route name resolved to: the request goes to this provider alone, with the
// upstream model in place of the requested name.
struct PinnedStackRoute {
  models::Provider provider;
  std::string upstream_model;
  std::string requested_model;
};

struct StackRouteDecision {
  enum class Kind : std::uint8_t { PassThrough, Resolved, Rejected };
  Kind kind = Kind::PassThrough;
  std::optional<PinnedStackRoute> route;  // Resolved
  std::string message;                    // Rejected: the text the tool receives
};

struct StackRoutes {
  // Cheap and pure: could `model` be a stack route name of the tool at all?
  std::function<bool(models::AppType, std::string_view model)> is_route_name;
  // Blocking (the mode state file and the database); read errors are errors.
  std::function<Result<StackRouteDecision>(const database::Database&, const core::fs::Path& home,
                                           models::AppType, std::string_view model)>
      resolve;
  // Not blocking (one stat of the mode state file, no read): what `resolve` last answered for
  // the name while nothing it read has changed since, else none. Empty: always resolve.
  std::function<std::optional<StackRouteDecision>(const database::Database&,
                                                  const core::fs::Path& home, models::AppType,
                                                  std::string_view model)>
      recall;
  // Blocking; the strict read of the tool's stack flag.
  std::function<Result<bool>(const core::fs::Path& home, models::AppType)> stack_enabled;
  // Blocking; the model objects the tool's stack adds to its model list, in order (Claude Code
  // and Claude Desktop: Anthropic model-list objects; Antigravity: Gemini model records). Empty
  // unless the tool is in proxy mode with a stack.
  std::function<Result<std::vector<json::Value>>(const database::Database&,
                                                 const core::fs::Path& home, models::AppType)>
      list_models;
};

}  // namespace tallowby::proxy
