#pragma once
// Shared by the conversion tests: JSON fixtures written as text, compared member by member
// in order (the order the converters write is what clients and upstreams see).

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_members.hpp"
#include "proxy/converters/claude_reasoning.hpp"

namespace tallowby::proxy::converters::testing {

inline json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// A Chat target of a named provider at `base_url`, as the proxy builds it from a card.
inline ClaudeChatTarget chat_target(const char* name, const char* base_url) {
  ClaudeChatTarget target;
  target.policy.provider_id = "p";
  target.policy.provider_name = name;
  target.policy.base_url = base_url;
  target.base_url_texts = {base_url};
  return target;
}

// The compact text of a JSON fixture, so that order differences show in the failure.
inline std::string ordered(std::string_view text) { return json::dump_compact(J(text)); }

// A Chat stream event whose chunk (id `id`) carries one text: `json_text`, a JSON string's text
// between its quotes, as the delta member `member`, or for "arguments" as the arguments of tool
// call 0.
inline std::string chat_text_event(std::string_view id, std::string_view member,
                                   std::string_view json_text) {
  const std::string text(json_text);
  const std::string delta =
      member == "arguments"
          ? R"({"tool_calls":[{"index":0,"function":{"arguments":")" + text + "\"}}]}"
          : "{\"" + std::string(member) + "\":\"" + text + "\"}";
  return "data: {\"id\":\"" + std::string(id) + "\",\"choices\":[{\"index\":0,\"delta\":" + delta +
         "}]}\n\n";
}

// JSON string texts (between their quotes) in every spelling the compact document tells apart
// when it writes a string it read: plain, with the writers' own escapes only (their short ones,
// \u00xx in lower case for the other control characters), with escapes the writers write
// otherwise (\/, upper-case hex, \u for characters they write as themselves, surrogate pairs),
// UTF-8 of every length, and a long one the reader keeps in its scratch.
inline const std::vector<std::string>& spelled_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t = {
        "plain",
        "\x7f \xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x98\x80",
        R"(a\"b\\c\nd\te\rf\bg\fh \u0001\u001f\u000b)",
        R"(http:\/\/host\/path)",
        R"(\u0041\u00e9\u00E9\uD83D\uDE00\ud83d\ude00)",
        R"(\u001F\u000A\u0008 and \n)",
        R"(\u0022\u005c\u005C\u007f)",
        R"(\/\n)",
    };
    std::string all_controls;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int c = 0; c < 0x20; ++c) {
      all_controls += std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xF];
    }
    t.push_back(all_controls);
    std::string long_text;
    while (long_text.size() < 9000) {
      long_text += R"(line \"q\" \\ )" "\xc3\xa9" R"(\n)";
    }
    t.push_back(long_text);
    return t;
  }();
  return texts;
}

// piece(text, i) for each spelled text, joined with commas.
template <class Piece>
std::string each_spelling(const Piece& piece) {
  std::string out;
  for (std::size_t i = 0; i < spelled_texts().size(); ++i) {
    out += (i == 0 ? "" : ",") + piece("\"" + spelled_texts()[i] + "\"", i);
  }
  return out;
}

// An Anthropic request with every spelled text in each place a request writer copies a string
// from: the system text, a user message's text, an assistant's thinking, text and call input, a
// tool result's text and text blocks, a tool's descriptions.
inline std::string spelled_claude_request(std::string_view model) {
  const std::string messages = each_spelling([](const std::string& s, std::size_t i) {
    const std::string id = "\"c" + std::to_string(i) + "\"";
    return R"({"role":"user","content":)" + s + R"(},{"role":"assistant","content":[)" +
           R"({"type":"thinking","thinking":)" + s + R"(,"signature":"sig"},)" +
           R"({"type":"text","text":)" + s + R"(},{"type":"tool_use","id":)" + id +
           R"(,"name":"Tool0","input":{"k":)" + s + R"(}}]},{"role":"user","content":[)" +
           R"({"type":"tool_result","tool_use_id":)" + id + R"(,"content":)" + s + R"(},)" +
           R"({"type":"text","text":)" + s + R"(},{"type":"text","text":"two"}]})";
  });
  const std::string tools = each_spelling([](const std::string& s, std::size_t i) {
    return R"({"name":"Tool)" + std::to_string(i) + R"(","description":)" + s +
           R"(,"input_schema":{"type":"object","properties":{"p":{"type":"string","description":)" +
           s + "}}}}";
  });
  return R"({"model":")" + std::string(model) + R"(","max_tokens":100,"system":[)" +
         R"({"type":"text","text":"x-anthropic-billing-header: a"},{"type":"text","text":")" +
         spelled_texts()[2] + R"("}],"messages":[)" + messages + R"(],"tools":[)" + tools + "]}";
}

// A Responses request with every spelled text in each place a writer copies a string from:
// the instructions, input messages as texts and parts, a call's output, a tool's description.
inline std::string spelled_responses_request(std::string_view model) {
  const std::string input = each_spelling([](const std::string& s, std::size_t i) {
    const std::string id = "\"call_" + std::to_string(i) + "\"";
    return R"({"type":"message","role":"user","content":)" + s + R"(},)" +
           R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":)" + s +
           R"(}]},{"type":"function_call","call_id":)" + id +
           R"(,"name":"f","arguments":"{}"},{"type":"function_call_output","call_id":)" + id +
           R"(,"output":)" + s + R"(},{"type":"message","role":"user","content":[)" +
           R"({"type":"input_text","text":)" + s + R"(}]})";
  });
  const std::string tools = each_spelling([](const std::string& s, std::size_t i) {
    return R"({"type":"function","name":"f)" + std::to_string(i) + R"(","description":)" + s +
           R"(,"parameters":{"type":"object","properties":{}}})";
  });
  return R"({"model":")" + std::string(model) + R"(","instructions":")" + spelled_texts()[2] +
         R"(","input":[)" + input + R"(],"tools":[)" + tools + "]}";
}

}  // namespace tallowby::proxy::converters::testing
