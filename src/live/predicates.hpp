#pragma once
// Small shared tests and text helpers that live beside the configuration code of other tools
// and are called from other modules (session listings, the forwarder, the tray, the quota
// checks). None of them writes anything or fails.

#include <compare>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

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
// Client-version order: the numeric cores component by component (missing ones count as 0),
// then a release after its suffixed forms, then the suffixes as text.
std::strong_ordering compare_client_versions(std::string_view a, std::string_view b);

// The trimmed text when it is a valid client version, else none.
std::optional<std::string> keep_valid_client_version(std::string text);

// Takes texts from the front of `candidates` until one is kept; none when the list runs out.
std::optional<std::string> next_valid_client_version(std::deque<std::string>& candidates);

// False exactly for an object whose "type" is the string "tool_result".
bool is_not_tool_result(const json::Value& value);

// The lower-cased host of an endpoint written by a user (scheme, credentials, port, path and
// trailing dots removed); possibly empty.
std::string url_host(std::string_view url);

// True for the names that mean the Chat Completions API format.
bool is_chat_completions_format(std::string_view name);

}  // namespace tallowby::live
