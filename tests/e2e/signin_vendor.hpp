#pragma once
// The vendors' sign-in routes the end-to-end tests play at one loopback mock: GitHub's device
// sign-in (pending once, then the token), the Copilot token, xAI's discovery, device and token
// endpoints, and the ChatGPT device sign-in; the ChatGPT token answer is the test's own.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "e2e/e2e_support.hpp"
#include "eventually.hpp"

namespace tallowby::e2e {

inline std::string json_reply(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A device sign-in of `kind` over the bridge, started and then polled with `code` until it ends:
// the new account's id, or empty (and a test failure) when it ends without one.
inline std::string sign_in_over_bridge(const BridgeInfo& bridge, const std::string& kind,
                                       const std::string& code) {
  auto started = invoke(bridge, "auth_start_login", json::dump_compact({{"authProvider", kind}}));
  EXPECT_EQ(started.status, 200) << started.body;
  HttpReply last;
  EXPECT_TRUE(tallowby::testing::eventually([&] {
    last = invoke(bridge, "auth_poll_for_account",
                  json::dump_compact({{"authProvider", kind}, {"deviceCode", code}}));
    return last.status != 200 || last.body != "null";
  }));
  auto account = json::parse(last.body);
  if (last.status != 200 || !account || !account->is_object()) {
    ADD_FAILURE() << kind << ": " << last.body;
    return {};
  }
  return (*account)["id"].get<std::string>();
}

struct SigninVendor {
  std::string origin;  // the mock's own origin, the issuer of the xAI discovery
  std::string xai_access_token;
  // The body of ChatGPT's token endpoint for a request body.
  std::function<std::string(const std::string& body)> chatgpt_token;
  std::atomic<int> github_token_polls{0};

  // The answer to a sign-in route (`head` lower-cased), or none for any other request.
  std::optional<std::string> answer(const std::string& head, const std::string& body) {
    if (head.starts_with("post /login/device/code ")) {
      return json_reply(
          R"({"device_code":"gh-dc","user_code":"GH-1","verification_uri":"https://gh/device","expires_in":900,"interval":5})");
    }
    if (head.starts_with("post /login/oauth/access_token ")) {
      return github_token_polls++ == 0 ? json_reply(R"({"error":"authorization_pending"})")
                                       : json_reply(R"({"access_token":"gho_e2e_secret_token"})");
    }
    if (head.starts_with("get /user ")) {
      return json_reply(R"({"login":"octo","id":4242,"avatar_url":null})");
    }
    if (head.starts_with("get /copilot_internal/v2/token ")) {
      return json_reply(R"({"token":"cop-e2e-secret","expires_at":4102444800})");
    }
    if (head.starts_with("get /.well-known/openid-configuration ")) {
      return json_reply(
          json::dump_compact({{"issuer", origin + "/"},
                              {"token_endpoint", origin + "/oauth2/token"},
                              {"device_authorization_endpoint", origin + "/oauth2/device"}}));
    }
    if (head.starts_with("post /oauth2/device ")) {
      return json_reply(
          R"({"device_code":"xai-dc","user_code":"XA-1","verification_uri":"https://x/device","expires_in":600})");
    }
    if (head.starts_with("post /oauth2/token ")) {
      return json_reply(json::dump_compact({{"access_token", xai_access_token},
                                            {"refresh_token", "xai-refresh-secret"},
                                            {"expires_in", 3600}}));
    }
    if (head.starts_with("post /api/accounts/deviceauth/usercode ")) {
      return json_reply(R"({"device_auth_id":"dev-1","user_code":"CX-1","interval":"2"})");
    }
    if (head.starts_with("post /api/accounts/deviceauth/token ")) {
      return json_reply(R"({"authorization_code":"device-code-secret","code_verifier":"ver"})");
    }
    if (head.starts_with("post /oauth/token ") && chatgpt_token) {
      return json_reply(chatgpt_token(body));
    }
    return std::nullopt;
  }
};

}  // namespace tallowby::e2e
