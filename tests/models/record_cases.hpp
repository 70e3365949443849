#pragma once
// Shared by the record tests: the reading failure of a text (empty when it reads) and tables
// of (input, expected failure) cases.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "models/record.hpp"

namespace tallowby::models::testing {

// Read from the text in one pass.
template <class T>
std::string text_read_error(std::string_view text) {
  auto r = from_text<T>(text);
  return r ? std::string() : r.error().message;
}

// Read from the parsed value.
template <class T>
std::string value_read_error(std::string_view text) {
  auto r = from_value<T>(*json::parse(text));
  return r ? std::string() : r.error().message;
}

struct Case {
  const char* input;
  const char* error;  // "" = reads
};

template <class T>
void expect_text_cases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text_read_error<T>(c.input), c.error);
  }
}

}  // namespace tallowby::models::testing
