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

}  // namespace tallowby::proxy::converters::testing
