#include "proxy/converters/anthropic_to_chat_doc.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/json_members.hpp"
#include "core/unicode.hpp"
#include "proxy/converters/anthropic_to_chat.hpp"
#include "proxy/converters/claude_reasoning.hpp"
#include "proxy/converters/doc_writer.hpp"
#include "proxy/converters/text_is.hpp"
#include "proxy/converters/tool_media.hpp"

namespace tallowby::proxy::converters {
// A namespace of its own: the unity build puts this file beside other converters with file-local
// names of the same kinds.
namespace chat_text {
namespace {

using json::Kind;
using json::Node;
using one_pass::effort_members;
using one_pass::may_carry_media;
using one_pass::MediaTypes;
using one_pass::Out;
using one_pass::string_member;
using one_pass::string_or_empty;
using one_pass::write_clean_schema;

// A message of a role and a content (written by `content`).
template <class Content>
void role_and_content(Out& out, std::string_view role, const Content& content) {
  out.element();
  out.open_object();
  if (out.sorted()) {
    out.key("content");
    content();
    out.string_member("role", role);
  } else {
    out.string_member("role", role);
    out.key("content");
    content();
  }
  out.close('}');
}

// {"type":"function","function":…}, the function written by `function`.
template <class Function>
void typed_function(Out& out, const Function& function) {
  out.open_object();
  if (out.sorted()) {
    function();
    out.string_member("type", "function");
  } else {
    out.string_member("type", "function");
    function();
  }
  out.close('}');
}

class Converter {
 public:
  Converter(std::string& text, bool replay, bool sorted) : out_(text, sorted), replay_(replay) {}

  // anthropic_message_to_chat_messages; false for what the tree road must take.
  bool message(std::string_view role, const Node* content) {
    if (content == nullptr || !content->is_array()) {
      const auto write_content = [&] {
        if (content != nullptr) {
          out_.node(*content);
        } else {
          out_.raw("null");
        }
      };
      role_and_content(out_, role, write_content);
      return true;
    }
    parts_.clear();
    calls_.clear();
    thinking_.clear();
    pending_media_.clear();
    for (const Node& block : content->items()) {
      const Node* type_node = string_member(block, "type");
      if (type_node == nullptr) {
        continue;
      }
      const std::string_view type = type_node->string();
      if (type == "text") {
        if (const Node* text = string_member(block, "text")) {
          parts_.push_back(Part{.viewed = text});
        }
      } else if (type == "image") {
        if (auto part = normalize_media_part(json::to_value(block), MediaTarget::Images)) {
          parts_.push_back(Part{.kind = Part::Kind::Media, .media = std::move(*part)});
        } else {
          dropped_.add("image");
        }
      } else if (type == "document") {
        if (auto text = document_text_block(json::to_value(block))) {
          parts_.push_back(Part{.kind = Part::Kind::Owned, .owned = std::move(*text)});
        } else {
          dropped_.add("document");
        }
      } else if (type == "tool_use") {
        calls_.push_back(&block);
      } else if (type == "thinking") {
        if (const Node* t = string_member(block, "thinking"); t && !t->string().empty()) {
          thinking_.push_back(Thought{t->string(), t});
        }
      } else if (type == "redacted_thinking") {
        if (replay_) {
          thinking_.push_back(Thought{"[redacted thinking]", nullptr});
        }
      } else if (type == "tool_result") {
        if (!tool_result(block)) {
          return false;
        }
      } else {
        dropped_.add(type);
      }
    }
    if (!pending_media_.empty()) {
      // push_user_media_message
      const auto write_media = [&] {
        out_.open_array();
        for (const json::Value& media : pending_media_) {
          out_.element();
          out_.value(media);
        }
        out_.close(']');
      };
      role_and_content(out_, "user", write_media);
    }
    if (parts_.empty() && calls_.empty()) {
      return true;
    }
    const bool reasoning = !calls_.empty() && replay_ && role == "assistant";
    out_.element();
    out_.open_object();
    if (out_.sorted()) {
      write_parts();
      if (reasoning) {
        write_reasoning();
      }
      out_.string_member("role", role);
      if (!calls_.empty()) {
        write_calls();
      }
    } else {
      out_.string_member("role", role);
      write_parts();
      if (!calls_.empty()) {
        write_calls();
      }
      if (reasoning) {
        write_reasoning();
      }
    }
    out_.close('}');
    return true;
  }

  Out& out() { return out_; }
  DropTally& dropped() { return dropped_; }

 private:
  // The message's "content": none, its one text, or its parts.
  void write_parts() {
    out_.key("content");
    if (parts_.empty()) {
      out_.raw("null");
    } else if (parts_.size() == 1 && parts_[0].kind != Part::Kind::Media) {
      parts_[0].write(out_);
    } else if (parts_.size() == 1 && parts_[0].media.contains("text")) {
      out_.value(parts_[0].media["text"]);
    } else {
      out_.open_array();
      for (const Part& part : parts_) {
        out_.element();
        if (part.kind == Part::Kind::Media) {
          out_.value(part.media);
          continue;
        }
        out_.open_object();
        if (out_.sorted()) {
          out_.key("text");
          part.write(out_);
          out_.string_member("type", "text");
        } else {
          out_.string_member("type", "text");
          out_.key("text");
          part.write(out_);
        }
        out_.close('}');
      }
      out_.close(']');
    }
  }

  void write_calls() {
    out_.key("tool_calls");
    out_.open_array();
    for (const Node* block : calls_) {
      out_.element();
      out_.open_object();
      if (out_.sorted()) {
        write_call_function(*block);
        out_.string_member("id", string_or_empty(*block, "id"));
        out_.string_member("type", "function");
      } else {
        out_.string_member("id", string_or_empty(*block, "id"));
        out_.string_member("type", "function");
        write_call_function(*block);
      }
      out_.close('}');
    }
    out_.close(']');
  }

  void write_call_function(const Node& block) {
    out_.key("function");
    out_.open_object();
    one_pass::call_arguments(scratch_, block);
    if (out_.sorted()) {
      out_.string_member("arguments", scratch_);
      out_.string_member("name", string_or_empty(block, "name"));
    } else {
      out_.string_member("name", string_or_empty(block, "name"));
      out_.string_member("arguments", scratch_);
    }
    out_.close('}');
  }

  // The thinking replayed to vendors that take it back, its pieces joined by line breaks (a
  // single piece as it stands).
  void write_reasoning() {
    if (thinking_.empty()) {
      out_.string_member("reasoning_content", "tool call");
      return;
    }
    if (thinking_.size() == 1) {
      out_.key("reasoning_content");
      if (thinking_[0].node != nullptr) {
        out_.string(*thinking_[0].node);
      } else {
        out_.string(thinking_[0].text);
      }
      return;
    }
    scratch_.clear();
    for (std::size_t i = 0; i < thinking_.size(); ++i) {
      if (i > 0) {
        scratch_ += '\n';
      }
      scratch_ += thinking_[i].text;
    }
    out_.string_member("reasoning_content", scratch_);
  }

  // convert_tool_result: media move to the user message that follows the message's results.
  bool tool_result(const Node& block) {
    const std::string_view id = string_or_empty(block, "tool_use_id");
    const Node* content = block.find("content");
    std::string_view text;
    // The content itself when it is the text.
    const Node* text_node = nullptr;
    std::string owned;
    if (content == nullptr) {
    } else if (!may_carry_media(*content, MediaTypes::ImagesAndFiles)) {
      // No media to move: the content's own text, or its sorted JSON.
      if (content->is_string()) {
        text_node = content;
      } else {
        scratch_.clear();
        json::append_sorted(scratch_, *content);
        text = scratch_;
      }
    } else {
      json::Value value = json::to_value(*content);
      if (auto split = split_tool_result_media_in_place(value, kMovedMediaMarker)) {
        tool_media_marker(pending_media_, id, std::move(split->second));
        owned = std::move(split->first);
      } else if (value.is_string()) {
        owned = std::move(value.get_ref<std::string&>());
        std::string room;
        if (content->is_string() && owned.size() == content->string_size() &&
            owned == content->string(room)) {
          // Nothing was moved: the content's own text, as the document knows it.
          text_node = content;
        }
      } else {
        owned = json::dump_sorted(value);
      }
      text = owned;
    }
    const auto write_content = [&] {
      out_.key("content");
      if (text_node != nullptr) {
        out_.string(*text_node);
      } else {
        out_.string(text);
      }
    };
    out_.element();
    out_.open_object();
    if (out_.sorted()) {
      write_content();
      out_.string_member("role", "tool");
      out_.string_member("tool_call_id", id);
    } else {
      out_.string_member("role", "tool");
      out_.string_member("tool_call_id", id);
      write_content();
    }
    out_.close('}');
    return true;
  }

  // A Chat content part: a text (a string of the document or owned), or a media part.
  struct Part {
    enum class Kind : std::uint8_t { Viewed, Owned, Media } kind = Kind::Viewed;
    const Node* viewed = nullptr;
    std::string owned;
    json::Value media;
    // A text part's string.
    void write(Out& out) const {
      if (kind == Kind::Owned) {
        out.string(owned);
      } else {
        out.string(*viewed);
      }
    }
  };
  // A thinking text to replay: a string of the document (`node`) or the writer's own.
  struct Thought {
    std::string_view text;
    const Node* node;
  };

  Out out_;
  bool replay_;
  DropTally dropped_;
  std::vector<Part> parts_;
  std::vector<json::Value> pending_media_;
  std::vector<const Node*> calls_;
  std::vector<Thought> thinking_;
  std::string scratch_;
};

std::optional<std::string> write_request(const Node& request, const ClaudeChatTarget& target,
                                         DropTally& dropped, const json::Value* edited, bool sorted,
                                         std::size_t room, json::SourceCopies* copies) {
  if (!request.is_object() || (edited != nullptr && !edited->is_object())) {
    return std::nullopt;
  }
  std::optional<std::string_view> model_text;
  if (edited != nullptr) {
    if (const json::Value* m = json::find_member(*edited, "model")) {
      if (!m->is_string()) {
        return std::nullopt;
      }
      model_text = m->get_ref<const std::string&>();
    }
  } else if (const Node* model_node = string_member(request, "model")) {
    model_text = model_node->string();
  }
  const std::string_view model = model_text.value_or(std::string_view());
  if (is_reasoning_model(model) || lowered_contains(model, "gemini")) {
    return std::nullopt;
  }
  if (target.copilot && request.find("stop_sequences") != nullptr) {
    return std::nullopt;
  }
  if (const Node* tools = request.find("tools"); tools != nullptr && tools->is_array()) {
    for (const Node& tool : tools->items()) {
      const Node* type = string_member(tool, "type");
      if (type != nullptr && type->string() == "BatchTool") {
        continue;
      }
      if (!tool.is_object()) {
        return std::nullopt;
      }
    }
  }
  const EffortPlan plan = edited != nullptr ? decide_effort_plan(*edited, target.policy)
                                             : decide_effort_plan(effort_members(request), target.policy);
  bool replay = false;
  if (!is_mistral_base_url(target.policy.base_url)) {
    replay = mentions_reasoning_content_vendor(model);
    for (const auto& url : target.base_url_texts) {
      replay = replay || mentions_reasoning_content_vendor(url);
    }
  }

  std::string text;
  text.reserve(std::max<std::size_t>(room, 4096));
  Converter c(text, replay, sorted);
  Out& out = c.out();
  out.note_copies(copies);

  const auto write_model = [&] {
    if (model_text && edited != nullptr) {
      out.outside_string_member("model", model);
    } else if (model_text) {
      out.string_member("model", model);
    }
  };
  bool converted = true;  // false where a message leaves the request to the tree road
  const auto write_messages = [&] {
    out.key("messages");
    out.open_array();
    if (const Node* system = request.find("system")) {
      // The text viewed in the document while it is a single piece, copied once a second joins.
      std::string_view joined;
      std::string owned;
      // The string node `joined` is whole, while it is one.
      const Node* joined_node = nullptr;
      const auto whole = [](const Node& n, std::string_view s) {
        return s.data() == n.string().data() && s.size() == n.string().size() ? &n : nullptr;
      };
      if (system->is_string()) {
        joined = strip_billing_header_line(system->string());
        joined_node = whole(*system, joined);
      } else {
        for (const Node& block : system->items()) {
          const Node* t = string_member(block, "text");
          if (t == nullptr) {
            continue;
          }
          const auto stripped = strip_billing_header_line(t->string());
          if (stripped.empty()) {
            continue;
          }
          if (joined.empty()) {
            joined = stripped;
            joined_node = whole(*t, stripped);
            continue;
          }
          joined_node = nullptr;
          if (owned.empty()) {
            owned = joined;
          }
          owned += '\n';
          owned.append(stripped);
          joined = owned;
        }
      }
      if (!joined.empty()) {
        const auto write_joined = [&] {
          if (joined_node != nullptr) {
            out.string(*joined_node);
          } else {
            out.string(joined);
          }
        };
        role_and_content(out, "system", write_joined);
      }
    }
    if (const Node* list = request.find("messages")) {
      for (const Node& element : list->items()) {
        const Node* role = string_member(element, "role");
        if (!c.message(role != nullptr ? role->string() : "user", element.find("content"))) {
          converted = false;
          return;
        }
      }
    }
    out.close(']');
  };
  const auto write_max_tokens = [&] {
    if (const Node* max_tokens = request.find("max_tokens")) {
      const bool o_series =
          model.size() >= 2 && model[0] == 'o' && model[1] >= '0' && model[1] <= '9';
      out.key(o_series ? "max_completion_tokens" : "max_tokens");
      out.node(*max_tokens);
    }
  };
  // A member taken as it stands, under its own name or another.
  const auto write_copied = [&](std::string_view from, std::string_view to) {
    if (const Node* v = request.find(from)) {
      out.key(to);
      out.node(*v);
    }
  };
  const Node* const stream = request.find("stream");
  const auto write_tools = [&] {
    const Node* tools = request.find("tools");
    if (tools == nullptr || !tools->is_array()) {
      return;
    }
    bool any = false;
    for (const Node& tool : tools->items()) {
      const Node* type = string_member(tool, "type");
      if (type != nullptr && type->string() == "BatchTool") {
        continue;
      }
      if (!any) {
        out.key("tools");
        out.open_array();
        any = true;
      }
      const auto write_function = [&] {
        out.key("function");
        out.open_object();
        const Node* d = one_pass::non_null_member(tool, "description");
        const auto write_description = [&] {
          out.node_member("description", d);
        };
        if (out.sorted()) {
          write_description();
          out.string_member("name", string_or_empty(tool, "name"));
        } else {
          out.string_member("name", string_or_empty(tool, "name"));
          write_description();
        }
        out.key("parameters");
        if (const Node* schema = tool.find("input_schema")) {
          write_clean_schema(out, *schema, true);
        } else {
          out.open_object();
          if (out.sorted()) {
            out.key("properties");
            out.raw("{}");
            out.string_member("type", "object");
          } else {
            out.string_member("type", "object");
            out.key("properties");
            out.raw("{}");
          }
          out.close('}');
        }
        out.close('}');
      };
      out.element();
      typed_function(out, write_function);
    }
    if (any) {
      out.close(']');
    }
  };
  const auto write_tool_choice = [&] {
    const Node* choice = request.find("tool_choice");
    if (choice == nullptr) {
      return;
    }
    out.key("tool_choice");
    const Node* type = choice->is_object() ? string_member(*choice, "type") : nullptr;
    if (choice->is_string() && choice->string() == "any") {
      out.string("required");
    } else if (type != nullptr && (type->string() == "auto" || type->string() == "none")) {
      out.string(type->string());
    } else if (type != nullptr && type->string() == "any") {
      out.string("required");
    } else if (type != nullptr && type->string() == "tool") {
      const auto write_function = [&] {
        out.key("function");
        out.open_object();
        out.string_member("name", string_or_empty(*choice, "name"));
        out.close('}');
      };
      typed_function(out, write_function);
    } else {
      out.node(*choice);
    }
  };
  const auto write_cache_key = [&] {
    if (target.explicit_cache_key) {
      out.outside_string_member("prompt_cache_key", *target.explicit_cache_key);
    }
  };
  const auto write_stream_options = [&] {
    if (stream != nullptr && stream->kind() == Kind::True) {
      out.key("stream_options");
      out.raw(R"({"include_usage":true})");
    }
  };
  const auto write_effort = [&] {
    if (plan.kind == EffortPlan::Kind::Send) {
      out.string_member("reasoning_effort", plan.effort);
    }
  };

  out.open_object();
  if (sorted) {
    write_max_tokens();
    write_messages();
    if (!converted) {
      return std::nullopt;
    }
    write_model();
    write_cache_key();
    write_effort();
    write_copied("stop_sequences", "stop");
    write_copied("stream", "stream");
    write_stream_options();
    write_copied("temperature", "temperature");
    write_tool_choice();
    write_tools();
    write_copied("top_p", "top_p");
  } else {
    write_model();
    write_messages();
    if (!converted) {
      return std::nullopt;
    }
    write_max_tokens();
    write_copied("temperature", "temperature");
    write_copied("top_p", "top_p");
    write_copied("stop_sequences", "stop");
    write_copied("stream", "stream");
    write_tools();
    write_tool_choice();
    write_cache_key();
    write_stream_options();
    write_effort();
  }
  if (!out.close_request()) {
    return std::nullopt;
  }
  one_pass::add_dropped(dropped, c.dropped());
  return text;
}

}  // namespace
}  // namespace chat_text

std::optional<std::string> claude_request_to_chat_text(
    const json::Node& request, const ClaudeChatTarget& target, DropTally& dropped,
    const json::Value* edited, bool sorted, std::size_t room, json::SourceCopies* copies) {
  return chat_text::write_request(request, target, dropped, edited, sorted, room, copies);
}

}  // namespace tallowby::proxy::converters
