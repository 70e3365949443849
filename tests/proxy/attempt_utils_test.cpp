// The attempt's small operations: the media fallback switch, the model sent upstream, the
// provider settings read as codes, and dropping a member for the resend.

#include "proxy/forwarder/attempt_utils.hpp"

#include <gtest/gtest.h>

#include "proxy/forwarder/forward.hpp"

namespace tallowby::proxy::forwarder {
namespace {

TEST(AttemptUtils, MediaFallbackFollowsTheRectifierSwitches) {
  models::Provider p;
  p.id = "p";
  p.settings_config = *json::parse(R"({"models":[{"id":"m","input":["text"]}]})");
  const std::string body_text =
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":"https://x"},{"type":"file","file":{}}]}]})";
  struct Case {
    models::RectifierConfig rectifier;
    std::size_t replaced;
  } cases[] = {
      {{}, 2},
      {{.enabled = false}, 0},
      {{.request_media_fallback = false}, 0},
  };
  for (const auto& c : cases) {
    json::Value body = *json::parse(body_text);
    EXPECT_EQ(replace_unsupported_media(c.rectifier, body, p), c.replaced);
  }
}

TEST(AttemptUtils, SettingsCodesAndMembers) {
  auto meta_with = [](std::optional<std::string> format) {
    models::ProviderMeta m;
    m.codex_copilot_api_format = std::move(format);
    return std::optional<models::ProviderMeta>(std::move(m));
  };
  EXPECT_EQ(codex_copilot_api_format(meta_with("openai_responses")), 1);
  EXPECT_EQ(codex_copilot_api_format(meta_with("openai_chat")), 2);
  EXPECT_EQ(codex_copilot_api_format(meta_with("openai_chat ")), 0);
  EXPECT_EQ(codex_copilot_api_format(std::nullopt), 0);

  json::Value body = *json::parse(R"({"temperature":1,"top_p":1})");
  EXPECT_EQ(remove_body_member("temperature", body), "temperature");
  EXPECT_EQ(remove_body_member("temperature", body), std::nullopt);
  json::Value list = *json::parse(R"([{"temperature":1}])");
  EXPECT_EQ(remove_body_member("temperature", list), std::nullopt);
  EXPECT_EQ(list.dump(), R"([{"temperature":1}])");

  UpstreamModelCell cell;
  set_upstream_model(cell, *json::parse(R"({"model":"m1"})"));
  EXPECT_EQ(read_upstream_model(cell), "m1");
  set_upstream_model(cell, *json::parse(R"({"model":""})"));
  EXPECT_EQ(read_upstream_model(cell), std::nullopt);
}

}  // namespace
}  // namespace tallowby::proxy::forwarder
