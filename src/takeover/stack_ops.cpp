#include "core/runtime.hpp"
#include "takeover/stack.hpp"

namespace tallowby::takeover {

using models::AppType;

awaitable<std::expected<bool, std::string>> apply_stack_state(services::AppContext&, AppType,
                                                              mode::StackState) {
  co_return std::unexpected(std::string("stack not built yet"));
}
std::optional<std::string> apply_stack_member_order(services::AppContext&, AppType,
                                                    const mode::StackState&) {
  return std::string("stack not built yet");
}
json::Value StackMemberError::to_json() const {
  json::Value out = json::Value::object();
  out["partial"] = partial;
  out["message"] = message;
  return out;
}
awaitable<std::expected<std::optional<std::string>, StackMemberError>> set_stack_member(
    services::AppContext&, AppType, std::string, bool) {
  co_return std::unexpected(StackMemberError{false, "stack not built yet"});
}
awaitable<Result<json::Value>> assemble_stack_view(services::AppContext&, AppType) {
  co_return json::Value::object();
}

}  // namespace tallowby::takeover
