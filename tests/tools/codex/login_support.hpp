#pragma once
// Test-made Codex logins: unsigned JWTs with chosen claims and auth.json values around them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "models/base64_text.hpp"

namespace tallowby::tools::codex::testing {

inline std::string b64url_text(std::string_view s) {
  std::string out = models::base64_encode(s);
  for (char& c : out) {
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  while (!out.empty() && out.back() == '=') {
    out.pop_back();
  }
  return out;
}

// header.payload.sig with the header {"alg":"RS256"}.
inline std::string test_jwt(const json::Value& payload) {
  return b64url_text(R"({"alg":"RS256"})") + "." + b64url_text(json::dump_compact(payload)) +
         ".sig";
}

// A ChatGPT login of `sub` in workspace `account`; `exp` goes into the access token.
inline json::Value chatgpt_login(std::string_view sub, std::string_view account,
                                 std::optional<std::int64_t> exp = std::nullopt,
                                 std::string_view refresh = "rt") {
  json::Value access = json::Value::object();
  access["sub"] = std::string(sub);
  if (exp) {
    access["exp"] = *exp;
  }
  json::Value tokens = json::Value::object();
  tokens["id_token"] = test_jwt(json::Value{{"sub", std::string(sub)}});
  tokens["access_token"] = test_jwt(access);
  tokens["refresh_token"] = std::string(refresh);
  tokens["account_id"] = std::string(account);
  json::Value auth = json::Value::object();
  auth["auth_mode"] = "chatgpt";
  auth["OPENAI_API_KEY"] = nullptr;
  auth["tokens"] = std::move(tokens);
  auth["last_refresh"] = "2026-12-01T10:00:00Z";
  return auth;
}

inline json::Value api_key_login(std::string_view key) {
  return json::Value{{"OPENAI_API_KEY", std::string(key)}};
}

}  // namespace tallowby::tools::codex::testing
