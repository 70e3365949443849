#pragma once
// The headers that present the program to Kimi's account services as the Kimi Code command-line
// client, and the device identity kept in Kimi Code's `device_id` file (created on first use).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/http_client.hpp"

namespace tallowby::services::coding_plan {

inline constexpr std::chrono::milliseconds kKimiAccountTimeout{30'000};

// COMPUTERNAME (an empty value counts), else HOSTNAME, else "Unknown"; printable ASCII only, at
// most 128 characters; "Unknown" when nothing is left. Absent means unset or not valid UTF-8.
std::string kimi_device_name(const std::optional<std::string>& computername,
                             const std::optional<std::string>& hostname);
// The same from the process environment.
std::string kimi_device_name_from_env();
// "<os> <arch>" and "<os>" of this build ("linux x86_64", "linux").
std::string_view kimi_device_model();
std::string_view kimi_os_version();

// The request with the eight client headers and a 30-second time-out. The identity comes from
// another program's file: one that a header cannot carry (anything but visible ASCII and tab) is
// refused with the client's own text for such a header, naming the header only.
std::expected<tallowby::proxy::HttpClientRequest, std::string> kimi_platform_headers(
    tallowby::proxy::HttpClientRequest request, std::string_view device_id);

// `device_id` in the folder, trimmed; a missing, empty or blank file gets a new identity.
std::expected<std::string, std::string> read_kimi_device_id(const std::filesystem::path& dir);
// A new version-4 UUID written atomically to the path (folders created).
std::expected<std::string, std::string> create_kimi_device_id(const std::filesystem::path& path);

}  // namespace tallowby::services::coding_plan
