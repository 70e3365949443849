#pragma once
// Pi's packages as plugins: the list command's text read into records, the packages of Pi's
// settings.json enabled and disabled through the journaled live write (a disabled package keeps
// its resource filters under "tallowbyFilters"), install, update and removal through `pi`, and
// the catalogue from the npm registry's search.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "live/live_error.hpp"
#include "services/plugins/manager.hpp"
#include "services/plugins/records.hpp"

namespace tallowby::proxy {
class HttpClient;
}

namespace tallowby::services::plugins {

// One GET: the status and the whole body, or the HTTP client's error text.
struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
};
using HttpGet = std::function<awaitable<std::expected<HttpReply, std::string>>(
    std::string url, std::chrono::seconds timeout)>;
// GETs through the client `client_for_url` gives for each URL (the outbound clients' choice of
// proxy), the body read whole.
using ClientForUrl =
    std::function<std::shared_ptr<::tallowby::proxy::HttpClient>(std::string_view url)>;
HttpGet http_get_over(ClientForUrl client_for_url);

enum class PiPackageSourceKind { Npm, Git, Local };
PiPackageSourceKind pi_package_source_kind(std::string_view source);
// Not empty, not starting with "-", not "self" or "pi", only shell-safe characters.
bool pi_source_is_passable(std::string_view source);
// "npm:name[@version]" → the name (a scope kept); none for other sources.
std::optional<std::string> npm_spec_package_name(std::string_view source);
std::string pi_package_display_name(std::string_view source);
std::string strip_ansi_escapes(std::string_view text);
// Some line, leading white space removed, begins with "Updating ".
bool pi_update_reported_changes(std::string_view output);

struct PiListedEntry {
  std::string source;
  std::string path;
  friend bool operator==(const PiListedEntry&, const PiListedEntry&) = default;
};
// The "User packages:" section of `pi list`; the error names the first line when no known
// heading is there.
std::expected<std::vector<PiListedEntry>, std::string> parse_pi_list_output(std::string_view text);

// The "packages" entries of Pi's settings.json (a missing or blank file gives none).
std::expected<std::vector<json::Value>, std::string> pi_settings_packages(
    const std::filesystem::path& settings_file);
std::optional<std::string> pi_settings_entry_source(const json::Value& entry);
bool pi_package_is_disabled(const json::Value& entry);

enum class PiSettingsEdit { RemoveEntry, Enable, Disable };
// The settings text with the first entry of `source` edited, rendered in the file's own style.
live::LiveResult<std::string> edit_pi_settings_packages(std::string_view path,
                                                        std::optional<std::string_view> text,
                                                        std::string_view source,
                                                        PiSettingsEdit edit);

std::expected<PluginList, std::string> pi_list_installed_packages(const PluginManagerContext& m);
std::expected<PluginActionResult, std::string> pi_install_package(const PluginManagerContext& m,
                                                                  std::string_view source);
std::expected<PluginActionResult, std::string> pi_update_package(const PluginManagerContext& m,
                                                                 std::string_view source);
std::expected<PluginActionResult, std::string> pi_uninstall_package(const PluginManagerContext& m,
                                                                    std::string_view source);
std::expected<PluginActionResult, std::string> pi_set_package_enabled(
    const PluginManagerContext& m, std::string_view source, bool enabled);

// Pages of 250 from `registry_base` + "/-/v1/search", at most 2,000 objects; a package name
// seen before is dropped.
awaitable<std::expected<PluginList, std::string>> search_pi_package_catalog(
    HttpGet get, std::string registry_base);

}  // namespace tallowby::services::plugins
