#pragma once
// Switching the current OMO or OMO Slim configuration off, in OpenCode's files and in the
// database, as one step: the files first, then the database; when the database step fails the
// files are put back. Body of the commands `disable_current_omo` and `disable_current_omo_slim`.

#include <string_view>

#include "core/result.hpp"

namespace tallowby::database {
class Database;
}
namespace tallowby::services::provider {
struct ServiceHooks;
}

namespace tallowby::services::omo {

// The two variants; the category is that of the OpenCode providers holding its configurations.
struct OmoVariant {
  std::string_view id;
  std::string_view category;
};
inline constexpr OmoVariant kOmo{"omo", "omo"};
inline constexpr OmoVariant kOmoSlim{"omo-slim", "omo-slim"};

// The file step's error as it is (nothing else happened); the database step's error after the
// files were restored (a failing restore is only logged).
Status disable_current_omo_config(const database::Database& db,
                                  const provider::ServiceHooks& hooks, const OmoVariant& variant);

}  // namespace tallowby::services::omo
