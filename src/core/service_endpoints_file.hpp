#pragma once
// The override file of the vendor origins, "service-endpoints.json" in the application
// directory: a JSON object whose keys are the member names of `ServiceEndpoints` (for example
// "chatgpt_backend") and whose values are texts. Only builds made for the end-to-end tests read
// it (start-up decides), so those tests reach loopback mocks through the real program.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"
#include "core/service_endpoints.hpp"

namespace tallowby::core {

inline constexpr std::string_view kServiceEndpointsFile = "service-endpoints.json";

// `endpoints` with the file's values laid over it. A missing file changes nothing; a file that
// cannot be read or parsed, a key that names no text member, or a value that is not a text
// fails (nothing applied).
Result<ServiceEndpoints> apply_service_endpoints_file(const std::filesystem::path& file,
                                                      ServiceEndpoints endpoints);

}  // namespace tallowby::core
