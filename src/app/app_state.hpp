#pragma once
// The shared application state that start-up registers first among the managed
// states. It will hold the database handle, the proxy service and the OAuth
// managers; until those exist it is an empty record whose presence alone tells
// handlers and the exit clean-up that start-up went past the database step.

namespace tallowby::store {

struct AppState {};

}  // namespace tallowby::store
