#pragma once
// Shared by the conversion tests: JSON fixtures written as text, compared member by member
// in order (the order the converters write is what clients and upstreams see).

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json_members.hpp"

namespace tallowby::proxy::converters::testing {

inline json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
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

}  // namespace tallowby::proxy::converters::testing
