#pragma once
// The vendors' origins the program talks to at start-up.

#include "core/service_endpoints.hpp"

namespace tallowby::app {

// The real origins; a build made with the tests lays the application directory's override file
// over them, so the end-to-end tests reach loopback mocks.
core::ServiceEndpoints startup_service_endpoints();

}  // namespace tallowby::app
