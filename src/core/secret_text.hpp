#pragma once
// Whether a key names a secret, and whether a configuration text (JSON, TOML, YAML or an
// environment file) assigns a value to such a key. The tools' settings rules and the file layer
// (which narrows a shared file that a write puts a key into) share them.

#include <string_view>

namespace tallowby::core {

// Upper-cased (ASCII), the key equals a secret name ("API_KEY", "TOKEN", ...), ends with a
// secret suffix ("_KEY", "_AUTH_TOKEN", "_PAT", ...) or contains a secret part ("SECRET",
// "COOKIE", "AUTHORIZATION", ...).
bool is_sensitive_key(std::string_view key);

// True when some key of the text that names a secret (`is_sensitive_key`; "HEADERS" aside, whose
// values are looked into instead) is followed by ":" or "=" and a non-empty scalar value, such as
// `"apiKey": "sk-1"`, `api_key = "sk-1"`, `apiKey: sk-1` or `GEMINI_API_KEY=sk-1`.
bool text_assigns_secret(std::string_view text);

}  // namespace tallowby::core
