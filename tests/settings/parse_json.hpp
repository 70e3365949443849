#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "core/json.hpp"

namespace tallowby::settings {

// A test's JSON text as a value; a text that does not parse fails the test and reads as null.
inline json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

}  // namespace tallowby::settings
