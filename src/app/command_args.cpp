/*
 * Builds the failure texts for command arguments and takes the parameters that need more than a
 * typed read. The reason functions give the inner part of a message, and invalid_args_text wraps
 * it with the key and the command. Failures come back as text in the result, not as exceptions.
 */
#include "app/command_args.hpp"

namespace tallowby::app {

// The wording depends on how many names are known: two give "`a` or `b`", three give "one of `a`,
// `b`, `c`", and none gives a text without an expectation.
std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& known) {
  std::string expected;
  switch (known.size()) {
    case 0:
      return fmt::format("unknown variant `{}`, there are no variants", found);
    case 1:
      expected = fmt::format("`{}`", known[0]);
      break;
    case 2:
      expected = fmt::format("`{}` or `{}`", known[0], known[1]);
      break;
    default:
      expected = "one of ";
      for (std::size_t i = 0; i < known.size(); ++i) {
        if (i > 0) {
          expected += ", ";
        }
        expected += fmt::format("`{}`", known[i]);
      }
  }
  return fmt::format("unknown variant `{}`, expected {}", found, expected);
}

// For a missing "url" of open_external, `reason` comes from missing_key_reason and the whole reads
// "invalid args `url` for command `open_external`: command open_external missing required key
// url".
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

// The pointer refers into the payload, so it is valid only as long as `inv` is. A member that is
// present but null gives a pointer to a null value, not a null pointer, and arg relies on that
// difference.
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

ArgResult<std::shared_ptr<shell::Application>> app_handle(const shell::Invocation& inv) {
  if (!inv.app) {
    return std::unexpected(state_not_managed_text("app", inv.command));
  }
  return inv.app;
}

// Two failures are possible: the member is missing or not a string, which gives the text from arg,
// or the string does not parse as a channel, which gives the text with the expected format. The
// channel is tied to the window that made the call.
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

}  // namespace tallowby::app
