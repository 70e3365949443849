#include "commands/args.hpp"

#include <fmt/format.h>

namespace tallowby::commands {

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

std::string state_not_managed_text(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, command);
}

std::string invalid_channel_text(std::string_view value) {
  return fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", value,
                     shell::Channel::kPrefix);
}

const json::Value* payload_member(const shell::Invocation& inv, std::string_view key) {
  if (!inv.payload.is_object()) {
    return nullptr;
  }
  // ordered_json's find wants a key type; look up without building a string.
  for (auto it = inv.payload.begin(); it != inv.payload.end(); ++it) {
    if (it.key() == key) {
      return &it.value();
    }
  }
  return nullptr;
}

ArgResult<const json::Value*> argument_member(const shell::Invocation& inv, std::string_view key,
                                              bool optional) {
  if (inv.bytes_payload) {
    return std::unexpected(
        invalid_args_text(key, inv.command, bytes_payload_reason(inv.command, key)));
  }
  const json::Value* member = payload_member(inv, key);
  if (member == nullptr && !optional) {
    return std::unexpected(
        invalid_args_text(key, inv.command, missing_key_reason(inv.command, key)));
  }
  return member;
}

ArgResult<std::shared_ptr<shell::Application>> app_handle(const shell::Invocation& inv) {
  if (!inv.app) {
    return std::unexpected(state_not_managed_text("app", inv.command));
  }
  return inv.app;
}

ArgResult<shell::Channel> channel_arg(const shell::Invocation& inv, std::string_view key) {
  auto text = arg<std::string>(inv, key);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  if (auto id = shell::Channel::parse(*text)) {
    return shell::Channel(inv.app, inv.window_label, *id);
  }
  return std::unexpected(invalid_channel_text(*text));
}

template ArgResult<std::string> arg<std::string>(const shell::Invocation&, std::string_view);
template ArgResult<bool> arg<bool>(const shell::Invocation&, std::string_view);
template ArgResult<std::int32_t> arg<std::int32_t>(const shell::Invocation&, std::string_view);
template ArgResult<std::int64_t> arg<std::int64_t>(const shell::Invocation&, std::string_view);
template ArgResult<std::uint32_t> arg<std::uint32_t>(const shell::Invocation&, std::string_view);
template ArgResult<std::uint64_t> arg<std::uint64_t>(const shell::Invocation&, std::string_view);
template ArgResult<double> arg<double>(const shell::Invocation&, std::string_view);
template ArgResult<json::Value> arg<json::Value>(const shell::Invocation&, std::string_view);
template ArgResult<std::vector<std::string>> arg<std::vector<std::string>>(const shell::Invocation&,
                                                                           std::string_view);
template ArgResult<std::optional<std::string>> arg<std::optional<std::string>>(
    const shell::Invocation&, std::string_view);
template ArgResult<std::optional<bool>> arg<std::optional<bool>>(const shell::Invocation&,
                                                                 std::string_view);
template ArgResult<std::optional<std::uint64_t>> arg<std::optional<std::uint64_t>>(
    const shell::Invocation&, std::string_view);
template void answer(const shell::Responder&, Result<json::Value>&&);
template void answer(const shell::Responder&, Result<bool>&&);
template void answer(const shell::Responder&, Status&&);

}  // namespace tallowby::commands
