#pragma once
// Small lenient pickers: each takes one value out of a header parameter, a configuration
// line or a parsed JSON value and gives nothing, never an error, when it does not fit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/unicode.hpp"

namespace tallowby::models {

using core::trim_ascii_space;

// "timeout=30" (name case-insensitive, spaces allowed) -> 30.
std::optional<std::uint64_t> keep_alive_timeout_param(std::string_view param);

// The value of a `wire_api = "..."` line of a Codex config.toml, quotes stripped.
std::optional<std::string> wire_api_from_line(std::string_view line);

// The text of a reasoning part ("reasoning_text" / "summary_text").
std::optional<std::string> reasoning_part_text(const json::Value& part);

// The text of one element of a session message's content list.
std::optional<std::string> content_part_text(const json::Value& part);

// The model id of one model-list entry: `slug`, `id`, or a "models/..." `name` (any
// `name` when plain names are allowed).
std::optional<std::string> model_id_from_entry(const json::Value& entry, bool allow_plain_names);

// Whether a tray item stays in its section's provider list.
template <class Item>
bool tray_keeps_provider(const Item& item, const std::optional<std::string>& current_id,
                         const std::vector<std::string>& listed_ids) {
  if (current_id && item.id == *current_id) {
    return true;
  }
  if (item.route_blocked) {
    return false;
  }
  for (const auto& id : listed_ids) {
    if (id == item.id) {
      return true;
    }
  }
  return item.official;
}

// The first item whose id equals `id`.
template <class Item>
const Item* tray_item_by_id(const std::vector<Item>& items, std::string_view id) {
  for (const auto& item : items) {
    if (item.id == id) {
      return &item;
    }
  }
  return nullptr;
}

}  // namespace tallowby::models
