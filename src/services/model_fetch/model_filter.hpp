#pragma once
// Telling the non-chat entries of a fetched model list apart.

#include "core/json.hpp"

namespace tallowby::services::model_fetch {

// True when the entry's "supported_endpoint_types" is an array whose first element is exactly
// "image-generation", "openai-video", "embeddings" or "jina-rerank"; false for any other shape.
bool is_non_chat_model_entry(const json::Value& entry);

}  // namespace tallowby::services::model_fetch
