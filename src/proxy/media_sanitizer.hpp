#pragma once
// Media that a provider cannot take: finding images and other media in a request body of any of
// the four wire formats, replacing them with text placeholders, recognising an upstream error
// that says the endpoint takes no images, and reading from a provider's model catalogue (or the
// built-in list of text-only models) whether a model takes images or files. Used by the upstream
// attempt before sending and by the failover loop's unsupported-image retry.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "proxy/error.hpp"

namespace tallowby::proxy {

inline constexpr std::string_view kUnsupportedImage = "[Unsupported Image]";
inline constexpr std::string_view kUnsupportedMedia = "[Unsupported Media]";

// --- Part replacement (images to "[Unsupported Image]") ---

// "image", "image_url", "input_image".
bool is_image_block_type(const std::string* type);
// An object whose "mimeType" (else "mime_type") starts with "image/" (ASCII case ignored).
bool is_image_media(const json::Value* v);
// A Gemini part carrying image media, also inside nested function responses.
bool part_has_image_media(const json::Value& part);
// Replaces the block by {"type", "text"} (its "cache_control" kept last).
void replace_with_text_block(json::Value& block, std::string_view type, std::string_view text);
// Each returns how many media items it replaced or removed.
std::size_t sanitize_content_images(json::Value& content, std::string_view block_type);
std::size_t sanitize_message_images(json::Value& message);
std::size_t sanitize_input_item_images(json::Value& item);
std::size_t sanitize_gemini_part(json::Value& part);

// --- Detection and the two drivers ---

bool request_has_image_media(const json::Value& body);
// Files, documents and audio in user or assistant turns.
bool request_has_other_media(const json::Value& body);
// An upstream 400/404/415/422/501 whose text says the endpoint takes no image input.
bool is_image_input_unsupported_error(const ProxyError& e);
// Every image of the body replaced by "[Unsupported Image]".
std::size_t replace_image_media(json::Value& body);
// Other media of one user or assistant Responses item replaced by "[Unsupported Media]".
std::size_t replace_other_media_in_input_item(json::Value& item);
// Replaces the media the body's model is known not to take (catalogue of `settings`, and the
// built-in text-only list when `builtin_list`).
std::size_t sanitize_unsupported_media(json::Value& body, const json::Value& settings,
                                       bool builtin_list);

// --- Model input modalities ---

enum class ModalityVerdict : std::uint8_t { No = 0, Yes = 1, Undecided = 2 };

// Trimmed, leading "models/" removed, ASCII lower case, a trailing "[1m]" removed.
std::string normalize_catalog_model_name(std::string_view name);
// Equal after normalising, or equal in their parts after the last "/" (either way round).
bool catalog_model_names_match(std::string_view a, std::string_view b);
bool catalog_entry_matches_model(const json::Value& entry, const std::string* map_key,
                                 std::string_view model);
ModalityVerdict catalog_entry_text_only(const json::Value& entry);
ModalityVerdict catalog_entry_supports_image(const json::Value& entry);
bool is_known_text_only_model(std::string_view model);
// Also answers whether the model rejects files.
bool model_is_text_only(const json::Value& settings, std::string_view model, bool builtin_list);
// Yes: images must be removed; No: they are taken; Undecided.
ModalityVerdict model_rejects_images(const json::Value& settings, std::string_view model,
                                     bool builtin_list);

}  // namespace tallowby::proxy
