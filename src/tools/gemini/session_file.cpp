#include "tools/gemini/session_file.hpp"

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "core/unicode.hpp"

namespace tallowby::tools::gemini {

namespace fs = std::filesystem;

namespace {

// Messages keyed by their "id": an upsert keeps the first position and the last content.
class MessageList {
 public:
  void upsert(const json::Value& message) {
    const auto* id = message.is_object() ? json::find_string(message, "id") : nullptr;
    if (id == nullptr) {
      return;
    }
    if (auto it = position_.find(*id); it != position_.end()) {
      messages_[it->second] = message;
      return;
    }
    position_.emplace(*id, messages_.size());
    messages_.push_back(message);
  }
  void upsert_all(const json::Value& list) {
    for (const auto& m : list) {
      upsert(m);
    }
  }
  // Drops the message with `id` and every later one; all of them when no message has the id.
  void rewind_to(const std::string& id) {
    const auto it = position_.find(id);
    const std::size_t keep = it == position_.end() ? 0 : it->second;
    for (std::size_t i = keep; i < messages_.size(); ++i) {
      position_.erase(*json::find_string(messages_[i], "id"));
    }
    messages_.resize(keep);
  }
  void clear() {
    messages_.clear();
    position_.clear();
  }
  json::Value to_array() && {
    json::Value out = json::Value::array();
    for (auto& m : messages_) {
      out.push_back(std::move(m));
    }
    return out;
  }

 private:
  std::vector<json::Value> messages_;
  std::unordered_map<std::string, std::size_t> position_;
};

void merge_except_messages(json::Value& header, const json::Value& record) {
  for (const auto& [key, value] : record.items()) {
    if (key != "messages") {
      header[key] = value;
    }
  }
}

const json::Value* array_member(const json::Value& object, std::string_view key) {
  const auto* v = json::find_member(object, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

}  // namespace

std::optional<json::Value> read_gemini_session_file(std::string_view text) {
  // One bad byte in a long chat must not hide it: such bytes read as U+FFFD.
  std::string lossy;
  text = core::utf8_lossy_view(text, lossy);
  if (auto whole = json::parse(text); whole && whole->is_object()) {
    if (json::find_member(*whole, "messages") == nullptr) {
      (*whole)["messages"] = json::Value::array();
    }
    return std::move(*whole);
  }
  json::Value header = json::Value::object();
  MessageList messages;
  bool any_object = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto line = core::trim_white_space(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) {
      continue;
    }
    auto record = json::parse(line);
    if (!record || !record->is_object()) {
      continue;
    }
    any_object = true;
    const auto* set = json::find_member(*record, "$set");
    if (set != nullptr && !set->is_object()) {
      set = nullptr;
    }
    if (const auto* rewind = json::find_string(*record, "$rewindTo")) {
      messages.rewind_to(*rewind);
    } else if (json::find_string(*record, "id") != nullptr) {
      messages.upsert(*record);
    } else if (set != nullptr) {
      if (const auto* list = array_member(*set, "messages")) {
        messages.clear();
        messages.upsert_all(*list);
      }
      merge_except_messages(header, *set);
    } else if (json::find_string(*record, "sessionId") != nullptr) {
      if (const auto* list = array_member(*record, "messages")) {
        messages.upsert_all(*list);
      }
      merge_except_messages(header, *record);
    }
  }
  if (!any_object) {
    return std::nullopt;
  }
  header["messages"] = std::move(messages).to_array();
  return header;
}

bool is_gemini_session_file(const fs::path& path) {
  const auto ext = path.extension();
  if (ext == ".jsonl") {
    return true;
  }
  if (ext != ".json") {
    return false;
  }
  std::error_code ec;
  (void)fs::status(fs::path(path).replace_extension(".jsonl"), ec);
  return static_cast<bool>(ec);
}

}  // namespace tallowby::tools::gemini
