#pragma once
// One stored profile as the `profiles` table holds it: a named snapshot of the user's
// configuration whose payload (JSON text) the profile commands build and apply; the data access
// stores and returns it unchanged, never parsing it.

#include <cstdint>
#include <optional>
#include <string>

namespace tallowby::models {

struct ProfileRow {
  std::string id;
  std::string name;
  std::string payload;
  std::optional<std::int64_t> sort_order;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  friend bool operator==(const ProfileRow&, const ProfileRow&) = default;
};

}  // namespace tallowby::models
