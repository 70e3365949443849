#include "takeover/loopback.hpp"

#include "core/runtime.hpp"

namespace tallowby::takeover {

awaitable<std::optional<std::string>> loopback_self_check(std::shared_ptr<services::AppContext>,
                                                          models::AppType, bool) {
  co_return std::nullopt;
}

void spawn_loopback_check(std::shared_ptr<services::AppContext>, models::AppType, bool) {}

}  // namespace tallowby::takeover
