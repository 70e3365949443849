#pragma once
// One icon of the user's own icon library; the library is a JSON array of them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "models/record.hpp"

namespace tallowby::models {

struct CustomIconEntry {
  std::string id;
  std::string name;
  std::string data;  // a data URL
  std::int64_t created_at = 0;
  json::Value extra = json::Value::object();  // unnamed keys, document order

  friend bool operator==(const CustomIconEntry&, const CustomIconEntry&) = default;
};

const RecordDesc<CustomIconEntry>& record_desc(Tag<CustomIconEntry>);

// Reads the library leniently: elements that do not read are left out, and text that is not
// a JSON array gives an empty library.
std::vector<CustomIconEntry> custom_icons_from_text(std::string_view text);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::CustomIconEntry);
