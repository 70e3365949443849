#pragma once
// The application context for tests, built by `make_app_context` exactly as start-up builds it:
// an in-memory database, a fake credential store, a small runtime and an emitter that records
// what it sent. Opening it opens the settings store over the fake store.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "services/app_context.hpp"

namespace tallowby::testing {

class TestAppContext {
 public:
  explicit TestAppContext(database::DatabaseHooks hooks = {}) {
    auto db = database::Database::open_in_memory(std::move(hooks));
    if (!db) {
      throw std::runtime_error(db.error().display());
    }
    context_ = services::make_app_context({
        .db = std::move(*db),
        .credentials = credentials_,
        .settings = nullptr,
        .runtime = runtime_,
        .emit = [this](std::string_view event, std::optional<json::Value>) -> Status {
          std::lock_guard lock(mu_);
          events_.emplace_back(event);
          return {};
        },
        .tool_writers = {},
        .switch_locks = nullptr,
        .provider_hooks = nullptr,
    });
  }

  services::AppContext& operator*() { return *context_; }
  services::AppContext* operator->() { return context_.get(); }
  platform::FakeCredentialStore& credentials() { return *credentials_; }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  runtime::Runtime runtime_{2, 2};
  std::shared_ptr<platform::FakeCredentialStore> credentials_ =
      std::make_shared<platform::FakeCredentialStore>();
  mutable std::mutex mu_;  // guards events_
  std::vector<std::string> events_;
  std::shared_ptr<services::AppContext> context_;
};

}  // namespace tallowby::testing
