#include "tools/tool_writers.hpp"

#include <fmt/format.h>

namespace tallowby::tools {

AppError not_implemented_error(models::AppType app) {
  return AppError::message(fmt::format("not implemented: {} writer", models::app_type_id(app)));
}

}  // namespace tallowby::tools
