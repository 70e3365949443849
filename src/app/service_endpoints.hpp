#pragma once
// The vendors' origins the program talks to at start-up.

#include "core/service_endpoints.hpp"

namespace tallowby::app {

// The environment variable a test sets to "1" for a build made with the tests to read the
// override file.
inline constexpr const char* kServiceEndpointsTestVariable = "TALLOWBY_TEST_SERVICE_ENDPOINTS";

// The real origins; a build made with the tests, started by a test that sets
// `kServiceEndpointsTestVariable`, lays the application directory's override file over them, so
// the end-to-end tests reach loopback mocks.
core::ServiceEndpoints startup_service_endpoints();

}  // namespace tallowby::app
