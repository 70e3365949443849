#pragma once
// The shared application state that start-up registers first among the managed states. Its
// presence tells handlers and the exit clean-up that start-up went past the database step.
// The proxy service and the OAuth managers join it with their subsystems.

#include <optional>

#include "database/database.hpp"

namespace tallowby::store {

struct AppState {
  // The database handle; empty only in tests that need the state's presence alone.
  std::optional<database::Database> db;
};

}  // namespace tallowby::store
