#pragma once
// Media inside tool results: finds image, file and audio parts anywhere in a tool result
// (nested content, JSON held in strings), takes them out in the Chat content-part form and
// leaves a marker, so that converters can send them in a user turn of their own.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_members.hpp"

namespace tallowby::proxy::converters {

enum class MediaTarget { Images, InlineImages, ChatMedia };

inline constexpr std::string_view kMovedMediaMarker =
    "[tallowby: tool result media moved to the following user message]";
// The text left in a tool result whose media went out as native media parts.
inline constexpr std::string_view kNativeMediaMarker =
    "[tallowby: tool result media attached as native media]";

// A Chat "file" object of an "input_file" part: its file_id, file_data and filename (those it
// has); none without file_id and file_data.
std::optional<json::Value> input_file_to_chat_file(const json::Value& part);
std::optional<json::Value> normalize_media_part(const json::Value& part, MediaTarget target);
bool value_has_media(const json::Value& v, MediaTarget target, int depth = 0);
bool replace_media_parts(json::Value& v, std::vector<json::Value>& collected, MediaTarget target,
                         const json::Value& replacement, std::string_view marker, bool omit,
                         int depth);
bool extract_tool_media(json::Value& v, std::vector<json::Value>& collected, MediaTarget target,
                        const json::Value& replacement, std::string_view marker);
void omit_inline_data(json::Value& v);
// None when the content holds no media; else the content's text with markers in the media's
// places, and the media parts in the order met.
std::optional<std::pair<std::string, std::vector<json::Value>>> split_tool_result_media(
    const json::Value& content, std::string_view marker);
// The same on the caller's content, which keeps its markers; unchanged when it holds no media.
std::optional<std::pair<std::string, std::vector<json::Value>>> split_tool_result_media_in_place(
    json::Value& content, std::string_view marker);
void tool_media_marker(std::vector<json::Value>& pending, std::string_view call_id,
                       std::vector<json::Value> media);
void push_user_media_message(json::Value& messages, std::vector<json::Value>& pending);

}  // namespace tallowby::proxy::converters
