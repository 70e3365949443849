#pragma once
// The custom-icon check: a provider's or a library icon's data URL must hold a small PNG that
// decodes completely. The provider checks apply it to a card's `icon`; the icon library and the
// backup import's clean-up use the same test.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tallowby::services::provider {

inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";
inline constexpr std::size_t kMaxIconDataUrlBytes = 65536;
inline constexpr std::uint32_t kMaxIconSide = 256;
// What the PNG decoder may allocate for one icon.
inline constexpr std::size_t kIconDecoderMemoryLimit = 1024 * 1024;

// A "data:image/png;base64," URL of 22 to 65,536 bytes with canonical standard base64 of a PNG
// (found by its content) of 1 to 256 pixels a side that decodes to its end.
bool validate_icon_data(std::string_view data_url);

// An absent icon, one shorter than 5 bytes or not beginning with "data:" passes (names of
// built-in icons); else validate_icon_data, failing with "provider.icon.invalid".
Status validate_provider_icon(const std::optional<std::string>& icon);

}  // namespace tallowby::services::provider
