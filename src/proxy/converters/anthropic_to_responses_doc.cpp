#include "proxy/converters/anthropic_to_responses_doc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/json_members.hpp"
#include "core/log.hpp"
#include "models/base64_text.hpp"
#include "proxy/converters/anthropic_to_chat.hpp"
#include "proxy/converters/anthropic_to_responses.hpp"
#include "proxy/converters/citations.hpp"
#include "proxy/converters/claude_reasoning.hpp"
#include "proxy/converters/claude_transform.hpp"
#include "proxy/converters/doc_writer.hpp"
#include "proxy/converters/reasoning_bridge.hpp"
#include "proxy/converters/responses_to_anthropic.hpp"
#include "proxy/converters/text_is.hpp"
#include "proxy/converters/view_set.hpp"

namespace tallowby::proxy::converters {
// A namespace of its own: the other one-pass writers have file-local names of the same kind.
namespace responses_text {
namespace {

using json::Kind;
using json::Node;
using one_pass::effort_members;
using one_pass::may_carry_media;
using one_pass::MediaTypes;
using one_pass::Out;
using one_pass::string_is;
using one_pass::string_member;
using one_pass::string_or_empty;
using one_pass::write_clean_schema;

// image_block_to_input_image's part, as views: a URL as it stands, or a data URL of its parts.
struct ImageRef {
  std::string_view url;  // set for a URL source
  std::string_view media;
  std::string_view data;
};

std::optional<ImageRef> image_ref(const Node& block) {
  const Node* source = block.find("source");
  if (source == nullptr || !source->is_object()) {
    return std::nullopt;
  }
  const Node* type = string_member(*source, "type");
  if (type != nullptr && text_is(type->string(), "url")) {
    const Node* url = string_member(*source, "url");
    if (url == nullptr || !has_http_scheme(url->string())) {
      return std::nullopt;
    }
    return ImageRef{.url = url->string()};
  }
  if (type != nullptr && !text_is(type->string(), "base64")) {
    return std::nullopt;
  }
  const Node* data = string_member(*source, "data");
  if (data == nullptr || data->string().empty()) {
    return std::nullopt;
  }
  const Node* media = string_member(*source, "media_type");
  return ImageRef{.media = media != nullptr ? media->string() : std::string_view("image/png"),
                  .data = data->string()};
}

// document_block_to_input_part's part, as views.
struct DocumentRef {
  enum class Kind : std::uint8_t { Data, Url, Text } kind = Kind::Data;
  std::string_view media;  // Data
  std::string_view data;   // Data and Text
  std::string_view url;    // Url
  std::string_view filename = "document.pdf";
  const Node* title = nullptr;  // Text: the "title" (else "filename") member, of any kind
};

std::optional<DocumentRef> document_ref(const Node& block) {
  const Node* source = block.find("source");
  if (source == nullptr) {
    return std::nullopt;
  }
  DocumentRef ref;
  for (const std::string_view key : {std::string_view("title"), std::string_view("filename")}) {
    if (const Node* v = block.find(key)) {
      if (v->is_string()) {
        ref.filename = v->string();
      }
      break;
    }
  }
  const Node* type = string_member(*source, "type");
  if (type == nullptr) {
    return std::nullopt;
  }
  const std::string_view t = type->string();
  if (text_is(t, "base64")) {
    const Node* data = string_member(*source, "data");
    if (data == nullptr || data->string().empty()) {
      return std::nullopt;
    }
    const Node* media = string_member(*source, "media_type");
    ref.media = media != nullptr ? media->string() : std::string_view("application/pdf");
    ref.data = data->string();
    return ref;
  }
  if (text_is(t, "text")) {
    const Node* data = string_member(*source, "data");
    if (data == nullptr) {
      return std::nullopt;
    }
    ref.kind = DocumentRef::Kind::Text;
    ref.data = data->string();
    ref.title = block.find("title");
    if (ref.title == nullptr) {
      ref.title = block.find("filename");
    }
    return ref;
  }
  if (text_is(t, "url")) {
    const Node* url = string_member(*source, "url");
    if (url == nullptr || !has_http_scheme(url->string())) {
      return std::nullopt;
    }
    ref.kind = DocumentRef::Kind::Url;
    ref.url = url->string();
    return ref;
  }
  return std::nullopt;
}

std::string_view search_action_type(const Node* input) {
  if (input == nullptr || !input->is_object()) {
    return "search";
  }
  const bool url = string_member(*input, "url") != nullptr;
  if (url && string_member(*input, "pattern") != nullptr) {
    return "find_in_page";
  }
  if (url && input->find("query") == nullptr) {
    return input->find("queries") != nullptr ? "search" : "open_page";
  }
  return "search";
}

// The converter of the messages into input items.
class Converter {
 public:
  Converter(std::string& text, bool sorted) : out_(text, sorted) {}

  Out& out() { return out_; }
  DropTally& dropped() { return dropped_; }
  // The tree road's warnings of refused blocks, in their order: given once the text is kept
  // (a request left to the tree road gets them from there).
  void warn() const {
    for (const Warning w : warnings_) {
      if (w == Warning::Image) {
        TLOG_WARN(kResponsesTransformTarget,
                  "[Responses] Unsupported or invalid Anthropic image block");
      } else {
        TLOG_WARN(kResponsesTransformTarget,
                  "[Responses] Unsupported or invalid Anthropic document block");
      }
    }
  }

  void input(const Node& messages) {
    out_.open_array();
    for (const Node& message : messages.items()) {
      if (!message.is_object()) {
        out_.element();
        out_.raw(R"({"role":"user"})");
        continue;
      }
      const Node* r = string_member(message, "role");
      role_ = r != nullptr ? r->string() : std::string_view("user");
      const bool assistant = text_is(role_, "assistant");
      const Node* content = message.find("content");
      if (content != nullptr && content->is_string()) {
        text_part(assistant, *content);
        flush();
      } else if (content != nullptr && content->is_array()) {
        content_array(*content, assistant);
      } else {
        out_.element();
        out_.open_object();
        out_.string_member("role", role_);
        out_.close('}');
      }
    }
    out_.close(']');
  }

 private:
  // Before a part of the message item: the item opened when it is the first.
  void part() {
    if (!open_) {
      out_.element();
      out_.open_object();
      if (!out_.sorted()) {
        out_.string_member("role", role_);
      }
      out_.key("content");
      out_.open_array();
      open_ = true;
    }
    out_.element();
  }
  // The message item closed, when it has parts.
  void flush() {
    if (!open_) {
      return;
    }
    out_.close(']');
    if (out_.sorted()) {
      out_.string_member("role", role_);
    }
    out_.close('}');
    open_ = false;
  }
  // Before an item of its own: the message item closed first.
  void item() {
    flush();
    out_.element();
  }

  // `text`: a text of the writer's own or a string node of the request.
  template <class Text>
  void typed_text(std::string_view type, const Text& text) {
    out_.open_object();
    if (out_.sorted()) {
      out_.string_member("text", text);
      out_.string_member("type", type);
    } else {
      out_.string_member("type", type);
      out_.string_member("text", text);
    }
    out_.close('}');
  }
  template <class Text>
  void text_part(bool assistant, const Text& text) {
    part();
    typed_text(assistant ? "output_text" : "input_text", text);
  }

  void image(const ImageRef& ref) {
    const auto write_url = [&] {
      out_.key("image_url");
      if (!ref.url.empty()) {
        out_.string(ref.url);
      } else {
        data_url(ref.media, ref.data);
      }
    };
    out_.open_object();
    if (out_.sorted()) {
      write_url();
      out_.string_member("type", "input_image");
    } else {
      out_.string_member("type", "input_image");
      write_url();
    }
    out_.close('}');
  }

  void data_url(std::string_view media, std::string_view data) {
    scratch_.clear();
    scratch_.reserve(media.size() + data.size() + 13);
    scratch_ += "data:";
    scratch_ += media;
    scratch_ += ";base64,";
    scratch_ += data;
    out_.string(scratch_);
  }

  void document(const DocumentRef& ref) {
    if (ref.kind == DocumentRef::Kind::Text) {
      scratch_.clear();
      if (ref.title != nullptr && ref.title->is_string() && !ref.title->string().empty()) {
        scratch_ += "<document title=\"";
        scratch_ += ref.title->string();
        scratch_ += "\">\n";
      } else {
        scratch_ += "<document>\n";
      }
      scratch_ += ref.data;
      if (!ref.data.empty() && ref.data.back() != '\n') {
        scratch_ += '\n';
      }
      scratch_ += "</document>";
      typed_text("input_text", scratch_);
      return;
    }
    const auto write_file = [&] {
      if (ref.kind == DocumentRef::Kind::Data) {
        out_.key("file_data");
        data_url(ref.media, ref.data);
      } else {
        out_.string_member("file_url", ref.url);
      }
    };
    out_.open_object();
    if (out_.sorted()) {
      write_file();
      out_.string_member("filename", ref.filename);
      out_.string_member("type", "input_file");
    } else {
      out_.string_member("type", "input_file");
      write_file();
      out_.string_member("filename", ref.filename);
    }
    out_.close('}');
  }

  const Node* result_of(std::string_view id) const {
    for (auto it = results_.rbegin(); it != results_.rend(); ++it) {
      if (it->first == id) {
        return it->second;
      }
    }
    return nullptr;
  }

  // The index of the last block that becomes a part, a function call or a search call: the
  // reasoning of an assistant turn after it is dropped (nothing after it used it).
  std::size_t last_kept(std::span<const Node> blocks) const {
    std::size_t last = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const Node& b = blocks[i];
      const Node* type_node = string_member(b, "type");
      if (type_node == nullptr) {
        continue;
      }
      const std::string_view type = type_node->string();
      bool kept = false;
      if (text_is(type, "text")) {
        kept = string_member(b, "text") != nullptr;
      } else if (text_is(type, "image")) {
        kept = image_ref(b).has_value();
      } else if (text_is(type, "document")) {
        kept = document_ref(b).has_value();
      } else if (text_is(type, "tool_use")) {
        kept = true;
      } else if (text_is(type, "server_tool_use")) {
        const std::string_view id = string_or_empty(b, "id");
        kept = !id.empty() && result_of(id) != nullptr;
      }
      if (kept) {
        last = i + 1;
      }
    }
    return last;
  }

  void content_array(const Node& content, bool assistant) {
    const std::span<const Node> blocks = content.items();
    results_.clear();
    bool thinking = false;
    for (const Node& b : blocks) {
      const Node* type = string_member(b, "type");
      if (type == nullptr) {
        continue;
      }
      if (text_is(type->string(), "web_search_tool_result")) {
        const std::string_view id = string_or_empty(b, "tool_use_id");
        if (!id.empty()) {
          results_.emplace_back(id, &b);
        }
      } else if (text_is(type->string(), "thinking") ||
                 text_is(type->string(), "redacted_thinking")) {
        thinking = true;
      }
    }
    const std::size_t kept_until = assistant && thinking ? last_kept(blocks) : blocks.size();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const Node& b = blocks[i];
      const Node* type_node = string_member(b, "type");
      if (type_node == nullptr) {
        continue;
      }
      const std::string_view type = type_node->string();
      if (text_is(type, "text")) {
        if (const Node* t = string_member(b, "text")) {
          text_part(assistant, *t);
        }
      } else if (text_is(type, "image")) {
        if (auto ref = image_ref(b)) {
          part();
          image(*ref);
        } else {
          warnings_.push_back(Warning::Image);
        }
      } else if (text_is(type, "document")) {
        if (auto ref = document_ref(b)) {
          part();
          document(*ref);
        } else {
          warnings_.push_back(Warning::Document);
        }
      } else if (text_is(type, "tool_use")) {
        item();
        function_call(b);
      } else if (text_is(type, "tool_result")) {
        item();
        function_call_output(b);
      } else if (text_is(type, "server_tool_use")) {
        const std::string_view id = string_or_empty(b, "id");
        const Node* result = !id.empty() ? result_of(id) : nullptr;
        if (result == nullptr) {
          dropped_.add("server_tool_use without result");
          continue;
        }
        item();
        web_search_call(id, b, *result);
      } else if (text_is(type, "thinking") || text_is(type, "redacted_thinking")) {
        // A reasoning item the turn drops is not read at all.
        const Node* signature = string_member(b, text_is(type, "thinking") ? "signature" : "data");
        if (signature != nullptr && i < kept_until) {
          reasoning(signature->string());
        }
      } else if (!text_is(type, "web_search_tool_result")) {
        dropped_.add(type);
      }
    }
    flush();
  }

  // decode_reasoning_signature's item, written from a document of the signature's JSON: the
  // members of the reduced item in their order (or in key order), as the item has them.
  void reasoning(std::string_view signature) {
    if (!signature.starts_with(kReasoningSignaturePrefix)) {
      return;
    }
    const auto bytes =
        models::base64url_decode_unpadded(signature.substr(kReasoningSignaturePrefix.size()));
    if (!bytes) {
      return;
    }
    const auto doc = json::Document::parse(*bytes);
    if (!doc || !string_is(doc->root(), "type", "reasoning")) {
      return;
    }
    const Node& root = doc->root();
    static constexpr std::string_view kKeys[] = {"type", "id", "summary", "encrypted_content"};
    static constexpr std::string_view kSortedKeys[] = {"encrypted_content", "id", "summary",
                                                       "type"};
    item();
    out_.open_object();
    const std::span<const std::string_view> keys =
        out_.sorted() ? std::span<const std::string_view>(kSortedKeys)
                      : std::span<const std::string_view>(kKeys);
    for (const std::string_view key : keys) {
      if (const Node* v = root.find(key)) {
        out_.key(key);
        out_.node(*v);
      }
    }
    out_.close('}');
  }

  void function_call(const Node& block) {
    one_pass::call_arguments(scratch_, block);
    const std::string_view id = string_or_empty(block, "id");
    const std::string_view name = string_or_empty(block, "name");
    out_.open_object();
    if (out_.sorted()) {
      out_.string_member("arguments", scratch_);
      out_.string_member("call_id", id);
      out_.string_member("name", name);
      out_.string_member("type", "function_call");
    } else {
      out_.string_member("type", "function_call");
      out_.string_member("call_id", id);
      out_.string_member("name", name);
      out_.string_member("arguments", scratch_);
    }
    out_.close('}');
  }

  // An input_text part of the value's sorted JSON (a string's as well).
  void canonical_text(const Node& value) {
    std::string text;
    json::append_sorted(text, value);
    out_.element();
    typed_text("input_text", text);
  }

  // tool_result_media_parts' parts of a value that may hold images; false where it has none.
  bool media_parts(const Node& value) {
    if (!may_carry_media(value, MediaTypes::Images)) {
      return false;
    }
    auto parts = tool_result_media_parts(json::to_value(value));
    if (!parts) {
      return false;
    }
    for (const json::Value& p : *parts) {
      out_.element();
      out_.value(p);
    }
    return true;
  }

  void output_element(const Node& element) {
    const Node* type_node = string_member(element, "type");
    const std::string_view type = type_node != nullptr ? type_node->string() : std::string_view();
    if (type_node != nullptr && text_is(type, "text")) {
      if (const Node* t = string_member(element, "text")) {
        out_.element();
        typed_text("input_text", *t);
      }
    } else if (type_node != nullptr && text_is(type, "image")) {
      if (auto ref = image_ref(element)) {
        out_.element();
        image(*ref);
      } else if (!media_parts(element)) {
        canonical_text(element);
      }
    } else if (type_node != nullptr && text_is(type, "document")) {
      if (auto ref = document_ref(element)) {
        out_.element();
        document(*ref);
      } else {
        canonical_text(element);
      }
    } else if (!media_parts(element)) {
      canonical_text(element);
    }
  }

  void output(const Node& block) {
    const Node* is_error = block.find("is_error");
    const bool error = is_error != nullptr && is_error->kind() == Kind::True;
    const Node* content = block.find("content");
    if (!error && content != nullptr && content->is_string()) {
      if (may_carry_media(*content, MediaTypes::Images)) {
        if (auto media = tool_result_media_parts(json::to_value(*content))) {
          out_.value(*media);
          return;
        }
      }
      out_.string(*content);
      return;
    }
    out_.open_array();
    if (error) {
      out_.element();
      typed_text("input_text", kToolResultErrorText);
    }
    if (content == nullptr) {
    } else if (content->is_array()) {
      for (const Node& element : content->items()) {
        output_element(element);
      }
    } else if (!media_parts(*content)) {
      if (content->is_string()) {
        out_.element();
        typed_text("input_text", *content);
      } else {
        canonical_text(*content);
      }
    }
    out_.close(']');
  }

  void function_call_output(const Node& block) {
    const std::string_view id = string_or_empty(block, "tool_use_id");
    out_.open_object();
    if (out_.sorted()) {
      out_.string_member("call_id", id);
      out_.key("output");
      output(block);
      out_.string_member("type", "function_call_output");
    } else {
      out_.string_member("type", "function_call_output");
      out_.string_member("call_id", id);
      out_.key("output");
      output(block);
    }
    out_.close('}');
  }

  void web_search_call(std::string_view id, const Node& block, const Node& result) {
    const Node* is_error = result.find("is_error");
    bool failed = is_error != nullptr && is_error->kind() == Kind::True;
    if (const Node* content = result.find("content")) {
      if (const Node* ct = string_member(*content, "type")) {
        const std::string_view t = ct->string();
        failed = failed || (t.size() >= 6 && t.ends_with("_error"));
      }
    }
    out_.open_object();
    if (out_.sorted()) {
      action(block, result);
      out_.string_member("id", id);
      out_.string_member("status", failed ? "failed" : "completed");
      out_.string_member("type", "web_search_call");
    } else {
      out_.string_member("type", "web_search_call");
      out_.string_member("id", id);
      out_.string_member("status", failed ? "failed" : "completed");
      action(block, result);
    }
    out_.close('}');
  }

  void action(const Node& block, const Node& result) {
    const Node* input = block.find("input");
    const std::string_view type = search_action_type(input);
    // The members in the tree road's order: the type, the input's members of the kind, the
    // sources.
    struct Entry {
      std::string_view key;
      const Node* value;  // null: "type" (0) or "sources" (1)
      int own;
    };
    Entry entries[4];
    std::size_t n = 0;
    entries[n++] = {"type", nullptr, 0};
    if (input != nullptr && input->is_object()) {
      for (const std::string_view key : search_action_keys(type)) {
        if (const Node* v = input->find(key)) {
          entries[n++] = {key, v, 0};
        }
      }
    }
    // The result's own urls, each once.
    sources_.clear();
    if (text_is(type, "search")) {
      if (const Node* content = result.find("content"); content != nullptr && content->is_array()) {
        ViewSet seen;
        for (const Node& e : content->items()) {
          const std::string_view url = string_or_empty(e, "url");
          if (!url.empty() && seen.insert(url)) {
            sources_.push_back(url);
          }
        }
      }
      if (!sources_.empty()) {
        entries[n++] = {"sources", nullptr, 1};
      }
    }
    if (out_.sorted()) {
      // At most four entries: an insertion sort, whose bounds the compiler can see.
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = i; j > 0 && json::key_less(entries[j].key, entries[j - 1].key); --j) {
          std::swap(entries[j], entries[j - 1]);
        }
      }
    }
    out_.key("action");
    out_.open_object();
    for (std::size_t i = 0; i < n; ++i) {
      const Entry& e = entries[i];
      if (e.value != nullptr) {
        out_.key(e.key);
        out_.node(*e.value);
      } else if (e.own == 0) {
        out_.string_member("type", type);
      } else {
        out_.key("sources");
        out_.open_array();
        for (const std::string_view url : sources_) {
          out_.element();
          out_.open_object();
          out_.string_member("type", "url");
          out_.string_member("url", url);
          out_.close('}');
        }
        out_.close(']');
      }
    }
    out_.close('}');
  }

  enum class Warning : std::uint8_t { Image, Document };

  Out out_;
  DropTally dropped_;
  std::vector<Warning> warnings_;
  std::string_view role_;
  bool open_ = false;  // a message item has parts written
  std::vector<std::pair<std::string_view, const Node*>> results_;
  std::vector<std::string_view> sources_;
  std::string scratch_;
};

std::string instructions_of(const Node& system) {
  if (system.is_string()) {
    return std::string(strip_billing_header_line(system.string()));
  }
  std::string out;
  for (const Node& element : system.items()) {
    const Node* t = string_member(element, "text");
    if (t == nullptr) {
      continue;
    }
    const std::string_view stripped = strip_billing_header_line(t->string());
    if (stripped.empty()) {
      continue;
    }
    if (!out.empty()) {
      out += "\n\n";
    }
    out.append(stripped);
  }
  return out;
}

// The system prompt's text node when the instructions are its whole string (one piece, no
// billing line, nothing added): written as the document knows its text.
const Node* whole_instructions(const Node& system, std::string_view instructions) {
  const Node* first = &system;
  if (!system.is_string()) {
    first = nullptr;
    for (const Node& element : system.items()) {
      const Node* t = string_member(element, "text");
      if (t != nullptr && !strip_billing_header_line(t->string()).empty()) {
        first = t;
        break;
      }
    }
  }
  return first != nullptr && first->string() == instructions ? first : nullptr;
}

std::optional<std::int64_t> integer_of(const Node& n) {
  if (n.kind() == Kind::Unsigned) {
    const std::uint64_t u = n.unsigned_value();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (n.kind() == Kind::Signed) {
    return n.signed_value();
  }
  return std::nullopt;
}

bool is_web_search_tool(const Node& tool) {
  const Node* type = string_member(tool, "type");
  if (type == nullptr) {
    return false;
  }
  const std::string_view t = type->string();
  return text_is(t, "web_search") || (t.size() > 10 && t.starts_with("web_search_"));
}

bool non_empty_array(const Node* n) { return n != nullptr && n->is_array() && n->size() > 0; }

// web_search_tool's checks: false where the tree road answers an error. `limit` takes the
// tool's max_uses.
bool web_search_tool_ok(const Node& tool, bool codex, std::optional<std::uint64_t>& limit) {
  const std::string_view type = string_member(tool, "type")->string();
  if (!is_known_web_search_version(type) || tool.find("response_inclusion") != nullptr) {
    return false;
  }
  if (const Node* callers = tool.find("allowed_callers")) {
    const std::span<const Node> items = callers->items();
    if (!callers->is_array() || items.size() != 1 || !items[0].is_string() ||
        !text_is(items[0].string(), "direct")) {
      return false;
    }
  } else if (is_current_web_search_version(type)) {
    return false;
  }
  if (codex && non_empty_array(tool.find("blocked_domains"))) {
    return false;
  }
  if (const Node* m = tool.find("max_uses"); m != nullptr && !m->is_null()) {
    const auto n = integer_of(*m);
    if (!n || *n < 1) {
      return false;
    }
    const auto u = static_cast<std::uint64_t>(*n);
    limit = limit ? std::min(*limit, u) : u;
  }
  return true;
}

void write_web_search_tool(Out& out, const Node& tool, bool codex) {
  const Node* allowed = tool.find("allowed_domains");
  if (!non_empty_array(allowed)) {
    allowed = nullptr;
  }
  const Node* blocked = tool.find("blocked_domains");
  if (!non_empty_array(blocked)) {
    blocked = nullptr;
  }
  const Node* location = tool.find("user_location");
  if (location != nullptr && !location->is_object()) {
    location = nullptr;
  }
  const auto write_filters = [&] {
    if (allowed == nullptr && blocked == nullptr) {
      return;
    }
    out.key("filters");
    out.open_object();
    out.node_member("allowed_domains", allowed);
    out.node_member("blocked_domains", blocked);
    out.close('}');
  };
  const auto write_location = [&] {
    out.node_member("user_location", location);
  };
  out.open_object();
  if (out.sorted()) {
    if (codex) {
      out.key("external_web_access");
      out.raw("true");
    }
    write_filters();
    out.string_member("type", "web_search");
    write_location();
  } else {
    out.string_member("type", "web_search");
    if (codex) {
      out.key("external_web_access");
      out.raw("true");
    }
    write_filters();
    write_location();
  }
  out.close('}');
}

void write_function_tool(Out& out, const Node& tool) {
  const Node* d = one_pass::non_null_member(tool, "description");
  const auto write_description = [&] {
    out.node_member("description", d);
  };
  const auto write_parameters = [&] {
    out.key("parameters");
    if (const Node* schema = tool.find("input_schema")) {
      write_clean_schema(out, *schema, true);
    } else {
      out.raw(out.sorted() ? R"({"properties":{},"type":"object"})"
                           : R"({"type":"object","properties":{}})");
    }
  };
  const std::string_view name = string_or_empty(tool, "name");
  out.open_object();
  if (out.sorted()) {
    write_description();
    out.string_member("name", name);
    write_parameters();
    out.key("strict");
    out.raw("false");
    out.string_member("type", "function");
  } else {
    out.string_member("type", "function");
    out.key("strict");
    out.raw("false");
    out.string_member("name", name);
    write_description();
    write_parameters();
  }
  out.close('}');
}

// The members of the request object, in the order the tree road's edits leave them.
enum class Top : std::uint8_t {
  Model,
  Instructions,
  Input,
  MaxOutputTokens,
  Temperature,
  TopP,
  Stream,
  Reasoning,
  Tools,
  MaxToolCalls,
  ToolChoice,
  ParallelToolCalls,
  Include,
  PromptCacheKey,
  Store,
  ServiceTier,
};
constexpr std::string_view kTopKeys[] = {
    "model",       "instructions",   "input",          "max_output_tokens",
    "temperature", "top_p",          "stream",         "reasoning",
    "tools",       "max_tool_calls", "tool_choice",    "parallel_tool_calls",
    "include",     "prompt_cache_key", "store",        "service_tier",
};

// Appends, sets and removes members as the tree road's object does (a removed member's place
// taken by the last one).
class TopMembers {
 public:
  bool has(Top t) const { return find(t) < n_; }
  void append(Top t) { order_[n_++] = t; }
  void set(Top t) {
    if (!has(t)) {
      append(t);
    }
  }
  void remove(Top t) {
    const std::size_t i = find(t);
    if (i < n_) {
      order_[i] = order_[n_ - 1];
      --n_;
    }
  }
  std::span<Top> members() { return {order_.data(), n_}; }
  // The members put in the order of their keys.
  std::span<Top> sorted_members() {
    std::uint32_t present = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      present |= std::uint32_t{1} << static_cast<unsigned>(order_[i]);
    }
    std::size_t n = 0;
    for (const Top t : kByKey) {
      if ((present >> static_cast<unsigned>(t) & 1U) != 0) {
        order_[n++] = t;
      }
    }
    return members();
  }

 private:
  std::size_t find(Top t) const {
    std::size_t i = 0;
    while (i < n_ && order_[i] != t) {
      ++i;
    }
    return i;
  }
  // Every member, in the order of its key.
  static constexpr std::array<Top, std::size(kTopKeys)> kByKey = [] {
    std::array<Top, std::size(kTopKeys)> order{};
    for (std::size_t i = 0; i < order.size(); ++i) {
      order[i] = static_cast<Top>(i);
    }
    std::ranges::sort(order, [](Top a, Top b) {
      return kTopKeys[static_cast<std::size_t>(a)] < kTopKeys[static_cast<std::size_t>(b)];
    });
    return order;
  }();
  static_assert(std::size(kTopKeys) <= 32);

  std::array<Top, std::size(kTopKeys)> order_{};
  std::size_t n_ = 0;
};

// The "include" list: the request's own elements (Codex), then the added names.
struct IncludeList {
  const Node* given = nullptr;
  std::vector<std::string_view> added;
  void add_unique(std::string_view name) {
    for (const Node& n : given != nullptr ? given->items() : std::span<const Node>()) {
      if (n.is_string() && n.string() == name) {
        return;
      }
    }
    if (std::ranges::find(added, name) == added.end()) {
      added.push_back(name);
    }
  }
};

std::optional<std::string> write_request(const Node& request, const ClaudeTransformTarget& target,
                                         DropTally& dropped, const json::Value* edited, bool sorted,
                                         std::size_t room, json::SourceCopies* copies) {
  if (!request.is_object() || (edited != nullptr && !edited->is_object())) {
    return std::nullopt;
  }
  const bool codex = target.codex_oauth;
  // The model: the edited tree's, else the document's.
  const json::Value effort_value = edited != nullptr ? json::Value() : effort_members(request);
  const json::Value& effort_request = edited != nullptr ? *edited : effort_value;
  const std::string* model_string = json::find_string(effort_request, "model");
  std::optional<std::string_view> model;
  if (model_string != nullptr) {
    model = *model_string;
  }
  const bool outside_model = edited != nullptr;
  // The developer-message models (which may take a prefix cache key too) and Gemini's system
  // items stay with the tree road.
  if (wants_developer_instructions(model_string) ||
      (model && lowered_contains(*model, "gemini"))) {
    return std::nullopt;
  }
  const EffortPlan plan = decide_effort_plan(effort_request, target.chat.policy);
  const CacheKeyChoice cache = choose_cache_key(target.chat.explicit_cache_key, target.session_key);

  // The tools first: their names and limits decide other members, and a hosted search the
  // bridge refuses leaves the request to the tree road (which answers the error).
  const Node* tools = request.find("tools");
  if (tools != nullptr && !tools->is_array()) {
    tools = nullptr;
  }
  const Node* choice = request.find("tool_choice");
  std::optional<std::string_view> forced;
  if (codex && choice != nullptr && string_is(*choice, "type", "tool") && non_empty_array(tools)) {
    if (const Node* n = string_member(*choice, "name")) {
      for (const Node& t : tools->items()) {
        const Node* tn = string_member(t, "name");
        if (is_web_search_tool(t) && tn != nullptr && tn->string() == n->string()) {
          forced = n->string();
          break;
        }
      }
    }
  }
  std::vector<std::string_view> web_search_names;
  std::optional<std::uint64_t> limit;
  bool any_tool = false;
  if (tools != nullptr) {
    for (const Node& tool : tools->items()) {
      if (string_is(tool, "type", "BatchTool")) {
        continue;
      }
      if (is_web_search_tool(tool)) {
        const Node* n = string_member(tool, "name");
        const std::string_view name = n != nullptr ? n->string() : std::string_view("web_search");
        if (std::ranges::find(web_search_names, name) == web_search_names.end()) {
          web_search_names.push_back(name);
        }
        if (forced && name != *forced) {
          continue;
        }
        if (!web_search_tool_ok(tool, codex, limit)) {
          return std::nullopt;
        }
        any_tool = true;
      } else if (!forced) {
        any_tool = true;
      }
    }
  }
  const auto is_search_name = [&](std::string_view name) {
    return std::ranges::find(web_search_names, name) != web_search_names.end();
  };
  // The tool choice as responses_tool_choice writes it.
  enum class Choice : std::uint8_t { Copy, Type, Required, WebSearch, Function };
  Choice choice_kind = Choice::Copy;
  std::string_view choice_text;
  if (choice != nullptr && choice->is_object()) {
    if (const Node* type = string_member(*choice, "type")) {
      const std::string_view t = type->string();
      if (text_is(t, "auto") || text_is(t, "none")) {
        choice_kind = Choice::Type;
        choice_text = t;
      } else if (text_is(t, "any")) {
        choice_kind = Choice::Required;
      } else if (text_is(t, "tool")) {
        choice_text = string_or_empty(*choice, "name");
        choice_kind = !is_search_name(choice_text) ? Choice::Function
                      : codex                      ? Choice::Required
                                                   : Choice::WebSearch;
      }
    }
  }
  // xAI's forced search rewrites the tools: the tree road's.
  if (target.xai_upstream && choice != nullptr &&
      (choice_kind == Choice::WebSearch ||
       (choice_kind == Choice::Copy && choice->is_object() &&
        string_is(*choice, "type", "web_search")))) {
    return std::nullopt;
  }

  // The members in the tree road's order, with what its edits make of them.
  TopMembers top;
  if (model) {
    top.append(Top::Model);
  }
  std::string instructions;
  if (const Node* system = request.find("system")) {
    instructions = instructions_of(*system);
    if (!instructions.empty()) {
      top.append(Top::Instructions);
    }
  }
  const Node* messages = request.find("messages");
  if (messages != nullptr && messages->is_array()) {
    top.append(Top::Input);
  }
  // A member of the request taken over when it is there.
  const auto taken = [&](std::string_view key, Top member) {
    const Node* n = request.find(key);
    if (n != nullptr) {
      top.append(member);
    }
    return n;
  };
  const Node* max_tokens = taken("max_tokens", Top::MaxOutputTokens);
  const Node* temperature = taken("temperature", Top::Temperature);
  const Node* top_p = taken("top_p", Top::TopP);
  const Node* stream = taken("stream", Top::Stream);
  std::optional<std::string> effort;
  if (model && is_reasoning_model(*model)) {
    effort = requested_reasoning_effort(effort_request);
    if (effort) {
      top.append(Top::Reasoning);
    }
  }
  if (any_tool) {
    top.append(Top::Tools);
  }
  if (limit) {
    if (codex) {
      const std::string note = fmt::format(
          "You must perform no more than {} web search calls in this response.", *limit);
      if (top.has(Top::Instructions)) {
        instructions += "\n\n";
        instructions += note;
      } else {
        instructions = note;
        top.append(Top::Instructions);
      }
    } else {
      top.append(Top::MaxToolCalls);
    }
  }
  std::optional<bool> parallel;
  if (choice != nullptr) {
    top.append(Top::ToolChoice);
    if (codex) {
      if (const Node* d = choice->find("disable_parallel_tool_use"); d != nullptr && d->is_boolean()) {
        parallel = !d->boolean();
        top.append(Top::ParallelToolCalls);
      }
    }
  }
  IncludeList include;
  if (!codex && !web_search_names.empty()) {
    include.added.push_back(kWebSearchSourcesInclude);
    top.append(Top::Include);
  }
  if (cache.key) {
    top.append(Top::PromptCacheKey);
  }
  if (codex) {
    top.append(Top::Store);
    if (target.codex_fast_mode) {
      top.append(Top::ServiceTier);
    }
    if (const Node* given = request.find("include"); given != nullptr && given->is_array()) {
      include.given = given;
    }
    include.add_unique("reasoning.encrypted_content");
    if (!web_search_names.empty()) {
      include.add_unique(kWebSearchSourcesInclude);
    }
    top.append(Top::Include);
    top.remove(Top::MaxOutputTokens);
    top.remove(Top::Temperature);
    top.remove(Top::TopP);
    top.set(Top::Instructions);
    top.set(Top::Tools);
    if (!parallel) {
      parallel = true;
      top.set(Top::ParallelToolCalls);
    }
    top.set(Top::Stream);
  }
  if (target.xai_oauth) {
    top.set(Top::Include);
    include.add_unique("reasoning.encrypted_content");
  }
  if (plan.kind == EffortPlan::Kind::Omit && effort) {
    effort.reset();
    top.remove(Top::Reasoning);
  } else if (plan.kind == EffortPlan::Kind::Send) {
    effort = plan.effort;
    top.set(Top::Reasoning);
  }

  std::string text;
  text.reserve(std::max<std::size_t>(room, 4096));
  Converter c(text, sorted);
  Out& out = c.out();
  out.note_copies(copies);
  const std::span<Top> members = sorted ? top.sorted_members() : top.members();
  out.open_object();
  for (const Top member : members) {
    out.key(kTopKeys[static_cast<std::size_t>(member)]);
    switch (member) {
      case Top::Model:
        if (outside_model) {
          out.outside_string(*model);
        } else {
          out.string(*model);
        }
        break;
      case Top::Instructions:
        if (const Node* system = request.find("system");
            const Node* whole =
                system != nullptr ? whole_instructions(*system, instructions) : nullptr) {
          out.string(*whole);
        } else {
          out.string(instructions);
        }
        break;
      case Top::Input:
        c.input(*messages);
        break;
      case Top::MaxOutputTokens: {
        const auto n = integer_of(*max_tokens);
        if (n && *n >= 1 && *n <= 15) {
          out.raw("16");
        } else {
          out.node(*max_tokens);
        }
        break;
      }
      case Top::Temperature:
        out.node(*temperature);
        break;
      case Top::TopP:
        out.node(*top_p);
        break;
      case Top::Stream:
        if (codex) {
          out.raw("true");
        } else {
          out.node(*stream);
        }
        break;
      case Top::Reasoning:
        out.open_object();
        out.string_member("effort", *effort);
        out.close('}');
        break;
      case Top::Tools: {
        out.open_array();
        if (tools != nullptr) {
          for (const Node& tool : tools->items()) {
            if (string_is(tool, "type", "BatchTool")) {
              continue;
            }
            if (is_web_search_tool(tool)) {
              const Node* n = string_member(tool, "name");
              const std::string_view name =
                  n != nullptr ? n->string() : std::string_view("web_search");
              if (forced && name != *forced) {
                continue;
              }
              out.element();
              write_web_search_tool(out, tool, codex);
            } else if (!forced) {
              out.element();
              write_function_tool(out, tool);
            }
          }
        }
        out.close(']');
        break;
      }
      case Top::MaxToolCalls:
        out.raw(fmt::format_int(*limit).str());
        break;
      case Top::ToolChoice:
        switch (choice_kind) {
          case Choice::Copy:
            out.node(*choice);
            break;
          case Choice::Type:
            out.string(choice_text);
            break;
          case Choice::Required:
            out.string("required");
            break;
          case Choice::WebSearch:
            out.raw(R"({"type":"web_search"})");
            break;
          case Choice::Function:
            out.open_object();
            if (sorted) {
              out.string_member("name", choice_text);
              out.string_member("type", "function");
            } else {
              out.string_member("type", "function");
              out.string_member("name", choice_text);
            }
            out.close('}');
            break;
        }
        break;
      case Top::ParallelToolCalls:
        out.raw(*parallel ? "true" : "false");
        break;
      case Top::Include:
        out.open_array();
        if (include.given != nullptr) {
          for (const Node& n : include.given->items()) {
            out.element();
            out.node(n);
          }
        }
        for (const std::string_view name : include.added) {
          out.element();
          out.string(name);
        }
        out.close(']');
        break;
      case Top::PromptCacheKey:
        out.outside_string(*cache.key);
        break;
      case Top::Store:
        out.raw("false");
        break;
      case Top::ServiceTier:
        out.string("priority");
        break;
    }
  }
  if (!out.close_request()) {
    return std::nullopt;
  }
  c.warn();
  one_pass::add_dropped(dropped, c.dropped());
  return text;
}

}  // namespace
}  // namespace responses_text

std::optional<std::string> claude_request_to_responses_text(
    const json::Node& request, const ClaudeTransformTarget& target, DropTally& dropped,
    const json::Value* edited, bool sorted, std::size_t room, json::SourceCopies* copies) {
  return responses_text::write_request(request, target, dropped, edited, sorted, room, copies);
}

}  // namespace tallowby::proxy::converters
