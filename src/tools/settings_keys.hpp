#pragma once
// Rules over the keys of a provider's settings that hold for every tool: which keys carry
// secrets (never copied into shared configuration, scrubbed once at start-up), and the truthy
// reading of environment values that switch features on.

#include <string_view>

#include "core/json.hpp"
#include "core/secret_text.hpp"

namespace tallowby::tools {

using core::is_sensitive_key;

// true; a number other than 0; a string that, trimmed and lower-cased, is "1", "on", "yes" or
// "true". Everything else (and null) is false.
bool is_truthy_env_value(const json::Value& value);

}  // namespace tallowby::tools
