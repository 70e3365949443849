#pragma once
// Antigravity's model ids with an effort suffix ("<model>@effort-<level>", "<model>@<level>")
// turned into what upstreams accept (a Gemini thinking level, or a Chat `reasoning_effort`), and
// a routed model put into a request whose model travels in the URL path or in the body. Called
// by the Antigravity handler. Pure.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::proxy::providers {

struct AgyEffortRewrite {
  std::string path;
  std::string level;  // as written in the suffix ("max" stays "max")
};
// None (nothing changed) when the request names no effort suffix.
std::optional<AgyEffortRewrite> rewrite_agy_request(std::string_view path, json::Value& body);

// "/v1beta/models/<model>[:<method>]" with the model replaced, the body untouched; for any other
// path the body's `model` is set and the path returned unchanged.
std::string replace_gemini_path_model(std::string_view path, json::Value& body,
                                      std::string_view model);

// The model an Antigravity request names: from a "/v1beta/models/" path (with "%40" read as
// "@"), or the body's `model` on "/v1/chat/completions".
std::optional<std::string> antigravity_request_model(std::string_view path,
                                                     const json::Value& body);
// "agy:<cascade id>:<last step index + 1>" for a generateContent call whose `labels` carry both.
std::optional<std::string> antigravity_cascade_session_key(std::string_view path,
                                                           const json::Value& body);

}  // namespace tallowby::proxy::providers
