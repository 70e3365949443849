#pragma once
// One step of the CodeBuddy IDE session-usage import: turns one element of a conversation's
// `requests` array into a usage entry, or into nothing when the request is unfinished,
// malformed or carries no tokens. Pure: no files, no database, no logging.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "proxy/usage/parser.hpp"
#include "tools/provider_data.hpp"

namespace tallowby::services {

// One importable request. `source` points into the parsed file, which must outlive the entry;
// the importer reads `startedAt`, `type` and `messages` through it.
struct SessionUsageEntry {
  std::string request_id;
  const json::Value* source = nullptr;
  ::tallowby::proxy::usage::TokenUsage usage;
};

inline constexpr const char* kCodebuddyIdeRequestIdPrefix = "codebuddy-ide:";

std::optional<SessionUsageEntry> codebuddy_ide_request_usage(const json::Value& request);

using tools::strip_custom_model_prefix;

// The model of a conversation: walks its message ids from the last, reading
// "{dir}/messages/{id}.json" for "/extra/modelId" (trimmed, custom prefix stripped). Every
// string id takes one from `budget` before its file is read; the walk gives up at 0. An id
// that is not one plain file name ("/", "\\", "." or "..") uses its try without any read.
std::optional<std::string> codebuddy_conversation_model(
    const json::Value& message_ids, const std::filesystem::path& conversation_dir,
    std::uint32_t& budget);

}  // namespace tallowby::services
