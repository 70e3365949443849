/*
 * Looks for an upstream error text in the nested place first, then in two top-level members, and
 * settles on the caller's fallback when the text found is blank.
 */
#include "proxy/converters/responses_common.hpp"

#include "core/json_members.hpp"
#include "core/unicode.hpp"

namespace tallowby::proxy::converters {

std::string upstream_error_message(const json::Value& response, std::string_view fallback) {
  const json::Value* found = json::find_pointer(response, "/error/message");
  if (found == nullptr || !found->is_string()) {
    found = nullptr;
    // The first string ends the search even when blank: a message of " " beside an error of "x"
    // gives the fallback.
    for (std::string_view key : {"message", "error"}) {
      if (const std::string* s = json::find_string(response, key)) {
        if (core::trim_white_space(*s).empty()) {
          return std::string(fallback);
        }
        return *s;
      }
    }
    return std::string(fallback);
  }
  const std::string& text = found->get_ref<const std::string&>();
  return core::trim_white_space(text).empty() ? std::string(fallback) : text;
}

}  // namespace tallowby::proxy::converters
