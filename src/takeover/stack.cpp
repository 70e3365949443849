#include "takeover/stack.hpp"

#include "core/runtime.hpp"

namespace tallowby::takeover {

using models::AppType;

std::string slugify_stack_key(std::string_view) { return {}; }
std::string stack_member_key(mode::StackState&, const models::Provider&) { return {}; }
std::string model_size_label(std::string_view model, std::uint64_t) { return std::string(model); }
std::string model_description(std::string_view, std::string_view model, std::uint64_t) {
  return std::string(model);
}
std::uint64_t claude_provider_context_window(const models::Provider&) {
  return kDefaultContextWindow;
}
std::vector<ClaudeStackModel> claude_stack_models(std::string_view, const models::Provider&) {
  return {};
}
std::vector<ClaudeDesktopStackModel> claude_desktop_member_models(std::string_view,
                                                                  const models::Provider&) {
  return {};
}
std::vector<std::string> codex_member_models(std::string_view, const models::Provider&) {
  return {};
}
std::optional<std::string> agy_member_unavailable_reason(const models::Provider&,
                                                         const std::optional<json::Value>&) {
  return std::nullopt;
}
std::vector<json::Value> agy_member_models(std::string_view, const models::Provider&) { return {}; }
bool is_stack_capable(AppType app) { return models::app_type_info(app).supports_stack; }
Result<std::vector<ResolvedStackMember>> resolve_stack_members(const database::Database&, AppType,
                                                               const mode::StackState&,
                                                               const std::optional<std::string>&) {
  return std::vector<ResolvedStackMember>{};
}
Result<std::vector<ResolvedStackMember>> stack_route_for_app(const database::Database&, AppType,
                                                             const mode::StackState&,
                                                             const std::optional<std::string>&) {
  return std::vector<ResolvedStackMember>{};
}
std::expected<std::vector<ResolvedStackMember>, std::string> stack_route_result(
    const database::Database&, AppType, const mode::StackState&, const models::Provider&) {
  return std::vector<ResolvedStackMember>{};
}
std::optional<ClaudeStackModel> default_member_first_model(
    const std::vector<ResolvedStackMember>&) {
  return std::nullopt;
}
std::vector<ClaudeStackModel> claude_members_stack_models(const std::vector<ResolvedStackMember>&) {
  return {};
}
std::vector<ClaudeDesktopStackModel> claude_desktop_stack_models(
    const std::vector<ResolvedStackMember>&) {
  return {};
}
json::Value model_picker_options(const std::vector<ClaudeStackModel>&) {
  return json::Value::array();
}
std::optional<bool> env_flag_value(const json::Value&) { return std::nullopt; }
void claude_stack_settings(json::Value&, const std::vector<ClaudeStackModel>&,
                           const std::vector<json::Value>&) {}
bool stack_mode_enabled(const Path&, AppType) { return false; }
Result<bool> stack_enabled_strict(const Path&, AppType) { return false; }
Result<mode::ModeState> mode_state_strict(const Path&, AppType) { return mode::ModeState{}; }
Result<bool> is_stack_member(const Path&, AppType, std::string_view) { return false; }
Result<StackModelResolution> resolve_stack_model(const database::Database&, const Path&, AppType,
                                                 std::string_view requested) {
  StackModelResolution r;
  r.requested_model = std::string(requested);
  return r;
}
Result<std::vector<ClaudeStackModel>> stack_models_for_proxy_claude(const database::Database&,
                                                                    const Path&) {
  return std::vector<ClaudeStackModel>{};
}
Result<std::vector<ClaudeDesktopStackModel>> stack_models_for_proxy_claude_desktop(
    const database::Database&, const Path&) {
  return std::vector<ClaudeDesktopStackModel>{};
}
Result<std::vector<json::Value>> stack_models_for_proxy_agy(const database::Database&,
                                                            const Path&) {
  return std::vector<json::Value>{};
}
std::optional<std::string> check_stack_member_allowed(AppType, const models::Provider&) {
  return std::nullopt;
}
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
