#pragma once
// Small shared tests and text helpers that live beside the configuration code of other tools
// and are called from other modules (session listings, the forwarder, the tray, the quota
// checks). None of them writes anything or fails.

#include <compare>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/json_members.hpp"

namespace tallowby::live {

// Component-wise path equality as the program defines it: "/" and "\" both separate; doubled
// separators, a trailing separator and "." (but a leading one) do not count; ".." is kept as
// written; drive letters compare without case, everything else with case. Never touches the
// file system.
bool paths_equal(std::string_view a, std::string_view b);

// True when any candidate, canonicalised where that succeeds (else as given), equals a path
// of `reference`. Stops at the first match; empty lists give false.
bool any_canonical_path_in(std::vector<std::filesystem::path> candidates,
                           const std::vector<std::filesystem::path>& reference);

// A dotted numeric core ("0.41.2", components of digits, not all zero, 64 characters at most)
// with an optional "-" or "+" suffix.
bool is_valid_client_version(std::string_view text);
// Client-version order, Semantic Versioning precedence: build metadata ("+...") ignored; the
// numeric cores part by part (a longer core is greater on a common prefix: 1.2 < 1.2.0); a
// release after its pre-releases; pre-release identifiers numeric by value, numeric below
// alphanumeric, alphanumeric by bytes, more identifiers greater.
std::strong_ordering compare_client_versions(std::string_view a, std::string_view b);

// The trimmed text when it is a valid client version, else none.
std::optional<std::string> keep_valid_client_version(std::string text);

// Takes texts from the front of `candidates` until one is kept; none when the list runs out.
std::optional<std::string> next_valid_client_version(std::deque<std::string>& candidates);

// False exactly for an object whose "type" is the string "tool_result" (the JSON module's).
using json::is_not_tool_result;

// The lower-cased host of an endpoint written by a user (scheme, credentials, port, path and
// trailing dots removed); possibly empty.
std::string url_host(std::string_view url);
// The text after the first "://" when what comes before it is a scheme (an ASCII letter, then
// ASCII letters, digits, "+", "-" or "."); otherwise the text as it is.
std::string_view strip_url_scheme(std::string_view text);
// True when `host` is `domain` or a name under it ("api.example.com" under "example.com").
bool host_is_or_under(std::string_view host, std::string_view domain);
// Whether the URL's host (as `url_host` reads it) is one of the domains or a subdomain of one;
// each domain is compared without its leading dots, ASCII case ignored.
bool host_matches_domain(std::string_view url, std::span<const std::string> domains);

// True for the names that mean the Chat Completions API format.
bool is_chat_completions_format(std::string_view name);

// ---- helpers of other subsystems ------------------------------------------------------------

// The DeepSeek harness surfaces' patch files under `dsh_home`
// ("profiles/<name>/cordis.patch.yml"), in the order of `names`: "web" and "desktop" always,
// any other name only when its file exists; a path whose canonical form (its folder resolved
// through the file system where possible) is in `listed` already is skipped, and each path
// listed adds its canonical form there. The paths come back as built, not canonical.
std::vector<std::filesystem::path> filter_dsh_surface_paths(
    const std::filesystem::path& dsh_home, const std::vector<std::string_view>& names,
    std::vector<std::filesystem::path>& listed);
// web, desktop, then headless and acp when present, without duplicates.
std::vector<std::filesystem::path> dsh_all_surfaces(const std::filesystem::path& dsh_home);

// Strings trimmed (blank ones left out); every other value as its compact JSON text.
std::vector<std::string> json_values_as_texts(const std::vector<json::Value>& values);

// Whether the file, read as UTF-8 with CR LF turned into LF, equals `expected`; false when it
// cannot be read.
bool file_text_equals(const std::filesystem::path& path, std::string_view expected);

// (trimmed name, trimmed value) for a non-blank name and a non-blank string value.
std::optional<std::pair<std::string, std::string>> gateway_header_entry(std::string_view name,
                                                                        const json::Value& value);

// A non-empty release folder name with "codex", "codex.exe", "bin/codex" or "bin/codex.exe".
bool is_codex_executable(const std::optional<std::pair<std::string, std::string>>& parts);

}  // namespace tallowby::live
