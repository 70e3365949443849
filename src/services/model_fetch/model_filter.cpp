/*
 * Tells from the first listed endpoint type whether a model entry is something other than a chat
 * model, answering false for entries it cannot read.
 */
#include "services/model_fetch/model_filter.hpp"

#include <array>
#include <string_view>

namespace tallowby::services::model_fetch {

bool is_non_chat_model_entry(const json::Value& entry) {
  static constexpr std::array<std::string_view, 4> kNonChat = {"image-generation", "openai-video",
                                                               "embeddings", "jina-rerank"};
  if (!entry.is_object()) {
    return false;
  }
  const auto it = entry.find("supported_endpoint_types");
  // The order matters: front() needs an array that is known not to be empty.
  if (it == entry.end() || !it->is_array() || it->empty() || !it->front().is_string()) {
    return false;
  }
  const auto& first = it->front().get_ref<const std::string&>();
  for (std::string_view t : kNonChat) {
    if (first == t) {
      return true;
    }
  }
  return false;
}

}  // namespace tallowby::services::model_fetch
