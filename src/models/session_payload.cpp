#include "models/session_payload.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

bool Codec<ContentValue>::read(json::Reader& rd, ContentValue& out) {
  switch (rd.peek()) {
    case json::Next::String: {
      std::string text;
      if (!rd.read_string(text)) {
        return false;
      }
      out.value = std::move(text);
      return true;
    }
    case json::Next::Array: {
      std::vector<ContentItem> items;
      if (!Codec<std::vector<ContentItem>>::read(rd, items)) {
        return false;
      }
      out.value = std::move(items);
      return true;
    }
    case json::Next::Object:
      // Some writers put a bare object here; its members carry nothing we show.
      out.value = std::vector<ContentItem>{};
      return rd.skip_value();
    default:
      return detail::fail_invalid_type_text(rd, expected());
  }
}

bool Codec<ContentValue>::from(const json::Value& v, ContentValue& out, ValueCtx& c) {
  if (v.is_string()) {
    out.value = v.get<std::string>();
    return true;
  }
  if (v.is_array()) {
    std::vector<ContentItem> items;
    if (!Codec<std::vector<ContentItem>>::from(v, items, c)) {
      return false;
    }
    out.value = std::move(items);
    return true;
  }
  if (v.is_object()) {
    out.value = std::vector<ContentItem>{};
    return true;
  }
  return c.fail(msg_invalid_type_of(v, expected()));
}

json::Value Codec<ContentValue>::write(const ContentValue& v) {
  if (const auto* text = std::get_if<std::string>(&v.value)) {
    return *text;
  }
  return Codec<std::vector<ContentItem>>::write(std::get<std::vector<ContentItem>>(v.value));
}

const RecordDesc<ContentItem>& record_desc(Tag<ContentItem>) {
  static const auto d = record<ContentItem>("ContentItem")
                            .field("type", &ContentItem::type, DefaultNone{})
                            .field("text", &ContentItem::text, DefaultNone{})
                            .field("image_url", &ContentItem::image_url, DefaultNone{})
                            .field("data", &ContentItem::data, DefaultNone{})
                            .field("mimeType", &ContentItem::mime_type, DefaultNone{});
  return d;
}

const RecordDesc<McpResult>& record_desc(Tag<McpResult>) {
  static const auto d = record<McpResult>("McpResult")
                            .field("content", &McpResult::content, DefaultNone{})
                            .field("isError", &McpResult::is_error, DefaultNone{});
  return d;
}

const RecordDesc<ParsedCmd>& record_desc(Tag<ParsedCmd>) {
  static const auto d =
      record<ParsedCmd>("ParsedCmd").field("type", &ParsedCmd::type, DefaultNone{});
  return d;
}

const RecordDesc<GrokSessionInfo>& record_desc(Tag<GrokSessionInfo>) {
  static const auto d = record<GrokSessionInfo>("GrokSessionInfo")
                            .field("id", &GrokSessionInfo::id)
                            .field("cwd", &GrokSessionInfo::cwd, DefaultNone{});
  return d;
}

const RecordDesc<GrokSessionSummary>& record_desc(Tag<GrokSessionSummary>) {
  using G = GrokSessionSummary;
  static const auto d = record<G>("GrokSessionSummary")
                            .field("info", &G::info)
                            .field("session_summary", &G::session_summary, DefaultNone{})
                            .field("generated_title", &G::generated_title, DefaultNone{})
                            .field("created_at", &G::created_at, DefaultNone{})
                            .field("updated_at", &G::updated_at, DefaultNone{})
                            .field("last_active_at", &G::last_active_at, DefaultNone{});
  return d;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ContentItem);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::McpResult);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ParsedCmd);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::GrokSessionInfo);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::GrokSessionSummary);
