#include "models/custom_icon.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

const RecordDesc<CustomIconEntry>& record_desc(Tag<CustomIconEntry>) {
  static const auto d = record<CustomIconEntry>("CustomIconEntry")
                            .field("id", &CustomIconEntry::id)
                            .field("name", &CustomIconEntry::name)
                            .field("data", &CustomIconEntry::data)
                            .field("createdAt", &CustomIconEntry::created_at, UseDefault{})
                            .extras(&CustomIconEntry::extra);
  return d;
}

std::vector<CustomIconEntry> custom_icons_from_text(std::string_view text) {
  std::vector<CustomIconEntry> out;
  auto v = json::parse(text);
  if (!v || !v->is_array()) {
    return out;
  }
  for (const auto& element : *v) {
    if (auto e = from_value<CustomIconEntry>(element)) {
      out.push_back(std::move(*e));
    }
  }
  return out;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::CustomIconEntry);
