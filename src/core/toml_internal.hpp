#pragma once
// Pieces shared by the TOML reader and the document model; not for other modules.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/toml_doc.hpp"

namespace tallowby::toml::detail {

std::uint64_t next_order();
// A TOML offset or local date-time, local date or local time.
bool is_datetime(std::string_view s);

struct ValueAccess {
  static const std::string& repr(const Value& v) { return v.repr_; }
};

}  // namespace tallowby::toml::detail
