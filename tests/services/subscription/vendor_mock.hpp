#pragma once
// A loopback stand-in for the vendors' services: one MockUpstream answering by request path,
// recording every request (method, path, headers, body) in arrival order, and the quota
// queries' environment pointed at it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/service_endpoints.hpp"
#include "proxy/http_client.hpp"
#include "proxy/proxy_fixture.hpp"
#include "services/balance/balance.hpp"
#include "services/subscription/queries.hpp"

namespace tallowby::testing {

using proxy::testing::MockRequest;
using proxy::testing::tcp;

using proxy::testing::SeenRequest;

// An answer: the raw HTTP text, optionally written after a pause.
struct MockAnswer {
  std::string raw;
  std::chrono::milliseconds delay{0};
};

inline std::string http_answer(int status, std::string_view reason, std::string_view body,
                               std::string_view headers = "Content-Type: application/json\r\n") {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" +
         std::string(headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

class VendorMock {
 public:
  explicit VendorMock(runtime::Runtime& rt)
      : state_(std::make_shared<State>()),
        mock_(rt, [state = state_](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
          SeenRequest seen = proxy::testing::parse_mock_request(req);
          MockAnswer answer{http_answer(404, "Not Found", "{}"), {}};
          {
            std::lock_guard lock(state->mu);
            state->seen.push_back(seen);
            if (auto it = state->routes.find(seen.path); it != state->routes.end()) {
              answer = it->second;
            }
          }
          if (answer.delay.count() > 0) {
            co_await proxy::testing::sleep_for(answer.delay);
          }
          co_await proxy::testing::write_all(s, answer.raw);
        }) {}

  void route(std::string path, MockAnswer answer) {
    std::lock_guard lock(state_->mu);
    state_->routes[std::move(path)] = std::move(answer);
  }
  void route(std::string path, std::string raw) {
    route(std::move(path), MockAnswer{std::move(raw)});
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(state_->mu);
    return state_->seen;
  }
  std::string origin() const {
    std::string url = mock_.url("/");
    url.pop_back();
    return url;
  }

  // Every vendor origin at the mock.
  core::ServiceEndpoints endpoints() const {
    core::ServiceEndpoints e;
    for (std::string* s :
         {&e.chatgpt_backend, &e.anthropic_api, &e.code_assist, &e.google_oauth_token, &e.grok_web,
          &e.grok_cli_chat_proxy, &e.deepseek_api, &e.openrouter, &e.zhipu_cn, &e.zhipu_intl,
          &e.kimi_cn_api, &e.kimi_global_api, &e.minimax_cn_api, &e.minimax_intl_api,
          &e.opencode_api, &e.command_code_api, &e.volcengine_openapi, &e.ollama_api,
          &e.mimo_token_plan_api}) {
      *s = origin();
    }
    e.gemini_cli_client_id = "test-client";
    e.gemini_cli_client_secret = "test-secret";
    return e;
  }

 private:
  struct State {
    std::mutex mu;  // guards both members
    std::map<std::string, MockAnswer> routes;
    std::vector<SeenRequest> seen;
  };

  std::shared_ptr<State> state_;
  proxy::testing::MockUpstream mock_;
};

// A runtime, a mock, an HTTP client and a temp home for the query tests.
class VendorTest : public proxy::testing::RuntimeTest {
 protected:
  VendorTest() {
    home_ = std::filesystem::temp_directory_path() /
            ("tallowby-quota-" + std::to_string(::getpid()) + "-" +
             std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(home_);
  }
  ~VendorTest() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  services::subscription::QueryEnv env() {
    services::subscription::QueryEnv e;
    auto client = client_;
    e.client = [client] { return client; };
    e.endpoints = mock_.endpoints();
    e.runtime = &rt_;
    e.home = home_;
    e.claude_config_dir = home_ / ".claude";
    e.codex_auth_file = home_ / ".codex" / "auth.json";
    e.gemini_creds_file = home_ / ".gemini" / "oauth_creds.json";
    e.grok_auth_file = home_ / ".grok" / "auth.json";
    e.codex_quota_protection_enabled = [] { return true; };
    return e;
  }
  services::balance::BalanceEnv balance_env() {
    auto client = client_;
    return {.client = [client] { return client; }, .endpoints = mock_.endpoints()};
  }

  void write(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  VendorMock mock_{rt_};
  std::shared_ptr<proxy::HttpClient> client_ = std::make_shared<proxy::HttpClient>(rt_);
  std::filesystem::path home_;
};

// ---- Grok billing replies: gRPC-web frames around protobuf fields -------------------------------
namespace grok {

inline std::string frame(unsigned char flag, std::string_view payload) {
  std::string out(1, static_cast<char>(flag));
  const auto n = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += payload;
  return out;
}

inline std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}

inline std::string field_bytes(std::uint64_t number, std::string_view payload) {
  return varint(number << 3 | 2) + varint(payload.size()) + std::string(payload);
}
inline std::string field_varint(std::uint64_t number, std::uint64_t v) {
  return varint(number << 3) + varint(v);
}
inline std::string field_float(std::uint64_t number, float f) {
  std::string out = varint(number << 3 | 5);
  char bytes[4];
  std::memcpy(bytes, &f, 4);
  out.append(bytes, 4);
  return out;
}

// A Grok credits reply: {1: {1: percent, 5: {1: reset}}}
inline std::string credits_message(float percent, std::uint64_t reset) {
  return field_bytes(1, field_float(1, percent) + field_bytes(5, field_varint(1, reset)));
}

}  // namespace grok

}  // namespace tallowby::testing
