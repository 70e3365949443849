#pragma once
// Where the vendors' services live. Every outgoing request to a vendor takes its origin from
// this record; tests hand the services a record pointing at loopback mocks. Host checks compare
// against the configured origin, never against a literal elsewhere in the code.

#include <string>
#include <vector>

namespace tallowby::core {

struct ServiceEndpoints {
  // The ChatGPT backend (Codex's official model list and the ChatGPT sign-in's API).
  std::string chatgpt_backend = "https://chatgpt.com";
  // The outbound-proxy test's targets, tried in this order with HEAD requests.
  std::string proxy_test_echo = "https://httpbin.org/get";
  std::string proxy_test_search = "https://www.google.com/";
  std::string proxy_test_anthropic = "https://api.anthropic.com/";
  // The maker's own API hosts, whose large JSON request bodies go out zstd-compressed.
  std::vector<std::string> maker_api_hosts = {"api.quillmark.com", "api.quillmark.ai",
                                              "api-eu.quillmark.com"};
};

}  // namespace tallowby::core
