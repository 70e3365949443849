// Media in the four wire formats: detection, replacement by placeholders, the upstream errors
// that mean "no image input", and the model catalogue's answer on images and files.

#include "proxy/media_sanitizer.hpp"

#include <gtest/gtest.h>

namespace tallowby::proxy {
namespace {

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(MediaSanitizer, DetectsAndReplacesImagesPerWireFormat) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::size_t replaced;
    std::string_view after;  // compact body after replace_image_media
  };
  const Case cases[] = {
      {"anthropic image keeps cache_control",
       R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","data":"AA"},"cache_control":{"type":"ephemeral"}},{"type":"text","text":"hi"}]}]})",
       1,
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"[Unsupported Image]","cache_control":{"type":"ephemeral"}},{"type":"text","text":"hi"}]}]})"},
      {"chat image_url",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/a.png"}}]}]})",
       1,
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"[Unsupported Image]"}]}]})"},
      {"tool_result nested image and a tool-result media string",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"image","source":{"type":"url","url":"https://x/i.png"}},{"type":"text","text":"ok"}]}]}]})",
       1,
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"[Unsupported Image]"},{"type":"text","text":"ok"}]}]}]})"},
      {"chat tool message with media deep inside",
       R"({"messages":[{"role":"tool","tool_call_id":"c","content":[{"type":"wrapper","content":[{"image_url":"data:image/png;base64,AA"}]}]}]})",
       1,
       R"({"messages":[{"role":"tool","tool_call_id":"c","content":[{"type":"wrapper","content":[{"type":"text","text":"[Unsupported Image]"}]}]}]})"},
      {"responses input_image item and part, function output",
       R"({"input":[{"type":"input_image","image_url":"https://x/a.png"},{"type":"message","role":"user","content":[{"type":"input_image","image_url":"https://x/b.png"}]},{"type":"function_call_output","call_id":"c","output":[{"type":"input_image","image_url":"https://x/c.png"}]}]})",
       3,
       R"({"input":[{"type":"input_text","text":"[Unsupported Image]"},{"type":"message","role":"user","content":[{"type":"input_text","text":"[Unsupported Image]"}]},{"type":"function_call_output","call_id":"c","output":[{"type":"input_text","text":"[Unsupported Image]"}]}]})"},
      {"gemini inline image in capitals, pdf kept",
       R"({"contents":[{"role":"user","parts":[{"inlineData":{"mimeType":"IMAGE/PNG","data":"AA"}},{"inline_data":{"mime_type":"application/pdf","data":"AA"}}]}]})",
       1,
       R"({"contents":[{"role":"user","parts":[{"text":"[Unsupported Image]"},{"inline_data":{"mime_type":"application/pdf","data":"AA"}}]}]})"},
      {"gemini function response loses its images",
       R"({"contents":[{"parts":[{"functionResponse":{"name":"f","response":{"ok":true},"parts":[{"inlineData":{"mimeType":"image/png"}},{"text":"t"},{"fileData":{"mimeType":"image/jpeg"}}]}}]}]})",
       2,
       R"({"contents":[{"parts":[{"functionResponse":{"name":"f","response":{"ok":true,"tallowby_media":"[Unsupported Image]"},"parts":[{"text":"t"}]}}]}]})"},
      {"no images",
       R"({"messages":[{"role":"user","content":"hi"}],"input":"x","contents":[{"parts":[{"text":"t"}]}]})",
       0,
       R"({"messages":[{"role":"user","content":"hi"}],"input":"x","contents":[{"parts":[{"text":"t"}]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value body = parse(c.body);
    EXPECT_EQ(request_has_image_media(body), c.replaced > 0);
    EXPECT_EQ(replace_image_media(body), c.replaced);
    EXPECT_EQ(json::dump_compact(body), c.after);
    EXPECT_FALSE(request_has_image_media(body));
  }
}

TEST(MediaSanitizer, RecognisesImageUnsupportedErrors) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> body;
    bool expected;
  };
  const Case cases[] = {
      {400, R"({"error":{"message":"Model does not support image input"}})", true},
      {404, "No endpoints found that support image input", true},
      {404, R"({"error":{"message":"image not supported"}})", false},
      {400, R"({"error":{"message":"max_tokens is too large"}})", false},
      {500, R"({"error":{"message":"Model does not support image input"}})", false},
      {400, R"({"error":{"message":"content.type 参数非法，取值范围 ['text']"}})", true},
      {422, R"({"detail":"This model only supports text"})", true},
      {415, R"({"message":"Attachment type is unknown variant"})", true},
      {400, R"({"error":{"code":"vision","note":"Unsupported"}})", true},  // whole value
      {400, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.value_or("<none>"));
    EXPECT_EQ(is_image_input_unsupported_error(ProxyError::upstream(c.status, c.body)), c.expected);
  }
  EXPECT_FALSE(is_image_input_unsupported_error(ProxyError::forward_failed("image unsupported")));
}

TEST(MediaSanitizer, SanitizesOnlyWhatTheModelRejects) {
  const json::Value no_files = parse(
      R"({"modelCatalog":{"models":[{"id":"m1","input":["text"]},{"id":"m2","input":["text","image"]}]}})");
  struct Case {
    std::string_view name;
    std::string_view body;
    bool builtin_list;
    std::size_t replaced;
    std::string_view after;
  };
  const Case cases[] = {
      {"document of an assistant turn; system turn left alone",
       R"({"model":"m1","messages":[{"role":"assistant","content":[{"type":"document","source":{}}]},{"role":"system","content":[{"type":"document"}]}]})",
       false, 1,
       R"({"model":"m1","messages":[{"role":"assistant","content":[{"type":"text","text":"[Unsupported Media]"}]},{"role":"system","content":[{"type":"document"}]}]})"},
      {"responses file parts by role",
       R"({"model":" m1 ","input":[{"role":"assistant","content":[{"type":"input_file","file_id":"f"}]},{"role":"user","content":[{"type":"input_audio"}]}]})",
       false, 2,
       R"({"model":" m1 ","input":[{"role":"assistant","content":[{"type":"output_text","text":"[Unsupported Media]"}]},{"role":"user","content":[{"type":"input_text","text":"[Unsupported Media]"}]}]})"},
      {"images kept for a model that takes them",
       R"({"model":"m2","messages":[{"role":"user","content":[{"type":"image_url","image_url":"https://x"}]}]})",
       true, 0,
       R"({"model":"m2","messages":[{"role":"user","content":[{"type":"image_url","image_url":"https://x"}]}]})"},
      {"built-in list decides an uncatalogued model only when allowed",
       R"({"model":"vendor/DeepSeek-Chat","messages":[{"role":"user","content":[{"type":"image_url","image_url":"https://x"}]}]})",
       true, 1,
       R"({"model":"vendor/DeepSeek-Chat","messages":[{"role":"user","content":[{"type":"text","text":"[Unsupported Image]"}]}]})"},
      {"built-in list not allowed",
       R"({"model":"deepseek-chat","messages":[{"role":"user","content":[{"type":"image_url","image_url":"https://x"}]}]})",
       false, 0,
       R"({"model":"deepseek-chat","messages":[{"role":"user","content":[{"type":"image_url","image_url":"https://x"}]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value body = parse(c.body);
    EXPECT_EQ(sanitize_unsupported_media(body, no_files, c.builtin_list), c.replaced);
    EXPECT_EQ(json::dump_compact(body), c.after);
  }
}

TEST(ModelModalities, CatalogueEntriesAndTheBuiltInList) {
  struct Case {
    std::string_view name;
    std::string_view settings;
    std::string_view model;
    bool builtin_list;
    bool text_only;
    ModalityVerdict rejects_images;
  };
  using V = ModalityVerdict;
  const Case cases[] = {
      {"text in capitals and with spaces", R"({"models":[{"id":"a","input":["TEXT"," text "]}]})",
       "a", false, true, V::Yes},
      {"text and audio", R"({"models":[{"id":"a","input":["text","audio"]}]})", "a", false, false,
       V::Yes},
      {"empty list", R"({"models":[{"id":"a","input":[]}]})", "a", false, false, V::Yes},
      {"flag alone answers no for text-only", R"({"models":[{"id":"a","supportsImage":false}]})",
       "a", false, false, V::Yes},
      {"first present flag not boolean: list decides",
       R"({"models":[{"id":"a","supportsImage":"no","vision":true,"modalities":{"input":["text","image"]}}]})",
       "a", false, false, V::No},
      {"listed model with prefix, capitals and [1m]", "{}", "models/Qwen3-Coder-Plus[1m]", true,
       true, V::Yes},
      {"listed model, list not allowed", "{}", "qwen3-coder-plus", false, false, V::Undecided},
      {"listed name after the last slash", "{}", "provider/glm-5.1", true, true, V::Yes},
      {"undecided map entry does not stop the search",
       R"({"modelCatalog":{"a":{"note":1}},"models":[{"name":"a","inputModalities":["text"]}]})",
       "a", false, true, V::Yes},
      {"catalogue overrides the list", R"({"models":{"deepseek-chat":{"vision":true}}})",
       "deepseek-chat", true, false, V::No},
      {"name matched by last segment", R"({"models":[{"model":"org/m","input":["text"]}]})", "m",
       false, true, V::Yes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value settings = parse(c.settings);
    EXPECT_EQ(model_is_text_only(settings, c.model, c.builtin_list), c.text_only);
    EXPECT_EQ(model_rejects_images(settings, c.model, c.builtin_list), c.rejects_images);
  }
  EXPECT_FALSE(catalog_model_names_match("", "a"));
  EXPECT_TRUE(catalog_model_names_match("a/b", "c/B"));
  EXPECT_FALSE(catalog_model_names_match("a/b", "b/c"));
}

// The catalogue's name rules: white space (Unicode too) trimmed around each step, only a
// lower-case "models/" prefix dropped (repeatedly), ASCII case folded, one trailing "[1m]" in any
// case dropped; names match whole or by their parts after the last "/".
TEST(ModelModalities, CatalogueNamesNormaliseAndMatch) {
  struct Name {
    std::string_view name;
    std::string_view normalized;
    bool known_text_only;
  };
  const Name names[] = {
      {"  models/models/GLM-5.1 [1M] ", "glm-5.1", true},
      {"\u00a0models/\u00a0DeepSeek-Chat\u00a0", "deepseek-chat", true},
      {"Models/DeepSeek-Chat", "models/deepseek-chat", true},
      {"DeepSeek-Chat[1m][1m]", "deepseek-chat[1m]", false},
      {"org/KAT-Coder-Pro V1[1m]", "org/kat-coder-pro v1", true},
      {"org/", "org/", false},
      {"models/", "", false},
      {" [1M] ", "", false},
      {"Ünï/Qwen3-Coder-Plus", "Ünï/qwen3-coder-plus", true},
      {"qwen3-coder-plus-x", "qwen3-coder-plus-x", false},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(normalize_catalog_model_name(n.name), n.normalized);
    EXPECT_EQ(is_known_text_only_model(n.name), n.known_text_only);
  }
  struct Pair {
    std::string_view a;
    std::string_view b;
    bool match;
  };
  const Pair pairs[] = {
      {"", "a", false},        {"a", " models/ ", false},
      {"a/b", "c/B", true},    {"a/b", "b/c", false},
      {"Models/A", "a", true}, {"a", "x/A[1M]", true},
      {"x/a", "A", true},      {"x/", "y/", true},
      {"x/", "x", false},      {"MODELS/a", "models/a", true},
      {"ab", "a", false},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(std::string(p.a) + " | " + std::string(p.b));
    EXPECT_EQ(catalog_model_names_match(p.a, p.b), p.match);
    EXPECT_EQ(catalog_model_names_match(p.b, p.a), p.match);
  }
}

}  // namespace
}  // namespace tallowby::proxy
