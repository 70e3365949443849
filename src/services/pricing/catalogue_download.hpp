#pragma once
// The download of the public model catalogue ("/api.json") that the usage page syncs prices
// from: one GET through the global outbound client, the body bounded at 32 MiB both as received
// and once decoded, answered as text (invalid UTF-8 replaced). Called by `fetch_models_dev`.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/result.hpp"

namespace tallowby::proxy {
class HttpClient;
}

namespace tallowby::services::pricing {

inline constexpr std::uint64_t kMaxCatalogueBytes = 32ull * 1024 * 1024;
inline constexpr std::chrono::milliseconds kCatalogueTimeout{60'000};
// The short name the download's failure texts carry.
inline constexpr std::string_view kCatalogueName = "models.dev";

// The document's text, or a plain message (the Message error) naming the catalogue.
awaitable<Result<std::string>> download_model_catalogue(tallowby::proxy::HttpClient& client,
                                                        std::string origin);

}  // namespace tallowby::services::pricing
