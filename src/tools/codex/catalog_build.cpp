#include "tools/codex/catalog_build.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "tools/codex/files.hpp"

namespace tallowby::tools::codex {

namespace {

using J = json::Value;
constexpr const char* kCatalogBuildLog = "tallowby_lib::codex_config";
constexpr std::int64_t kDefaultContextWindow = 128000;

J default_speed_tier() {
  return J{{"id", "priority"}, {"name", "Fast"}, {"description", "Faster responses"}};
}

J modalities_for(ImageCapability c) {
  return c == ImageCapability::TextOnly ? J::array({"text"}) : J::array({"text", "image"});
}

bool in_list(const std::vector<std::string>& list, std::string_view s) {
  return std::ranges::find(list, s) != list.end();
}

// The entry's canonical reasoning efforts, with its default, else `fallback`, else the last.
void apply_reasoning_levels(J& model, const ModelCatalogEntry& entry,
                            const std::optional<std::string>& fallback) {
  if (!entry.reasoning_levels) {
    return;
  }
  std::vector<std::string_view> kept;
  for (std::string_view effort :
       {"none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"}) {
    if (in_list(*entry.reasoning_levels, effort)) {
      kept.push_back(effort);
    }
  }
  if (kept.empty()) {
    return;
  }
  model["supported_reasoning_levels"] = canonical_effort_levels(kept);
  auto among = [&](const std::optional<std::string>& s) {
    return s && std::ranges::find(kept, std::string_view(*s)) != kept.end();
  };
  model["default_reasoning_level"] = among(entry.default_reasoning_level)
                                         ? *entry.default_reasoning_level
                                     : among(fallback) ? *fallback
                                                       : std::string(kept.back());
}

void apply_base_instructions(J& model, const ModelCatalogEntry& entry) {
  if (!entry.base_instructions) {
    return;
  }
  model["base_instructions"] = *entry.base_instructions;
  auto m = model.find("model_messages");
  if (m != model.end() && m->is_object()) {
    (*m)["instructions_template"] = *entry.base_instructions;
  }
}

std::optional<std::string> string_member(const J& v, std::string_view key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
}

struct ConfigLimits {
  std::optional<std::int64_t> window;
  std::optional<std::int64_t> limit;
};

J map_entry_with_templates(const ModelCatalogEntry& e, std::size_t j, mode::CodexRouteKind kind,
                           const J& base, bool native, const std::vector<J>& official,
                           const ConfigLimits& limits, const CatalogSources& sources) {
  J model;
  if (const J* t = find_template_model(e.model, official)) {
    std::optional<std::uint64_t> window =
        limits.window ? std::optional(static_cast<std::uint64_t>(*limits.window))
                      : e.context_window;
    model = derive_model_from_template(*t, e.model, static_cast<std::int64_t>(j), kind, window,
                                       e.display_name);
    if (model.is_object()) {
      apply_reasoning_levels(model, e, string_member(*t, "default_reasoning_level"));
    }
  } else {
    if (kind == mode::CodexRouteKind::Responses && core::ascii_lower(e.model).starts_with("gpt-")) {
      TLOG_WARN(kCatalogBuildLog,
                "Codex catalog model `{}` did not match any official bundled entry "
                "(official_count={}); falling back to native responses template",
                e.model, official.size());
    }
    model = base;
    model["slug"] = e.model;
    model["visibility"] = "list";
    const std::string shown = e.display_name                   ? *e.display_name
                              : is_copilot_auto_model(e.model) ? std::string("GitHub Copilot Auto")
                                                               : e.model;
    model["display_name"] = shown;
    model["description"] = shown;
    const std::uint64_t window = e.context_window.value_or(
        static_cast<std::uint64_t>(limits.window.value_or(kDefaultContextWindow)));
    model["context_window"] = window;
    model["max_context_window"] = window;
    model["priority"] = 1000 + static_cast<std::int64_t>(j);
    model["additional_speed_tiers"] = J::array();
    model["service_tiers"] = J::array();
    model["availability_nux"] = nullptr;
    model["upgrade"] = nullptr;
    model["input_modalities"] =
        modalities_for(image_capability(e.model, e.input_modalities, sources));
    apply_base_instructions(model, e);
    if (native) {
      for (const char* key :
           {"apply_patch_tool_type", "web_search_tool_type", "tools", "model_messages"}) {
        model.erase(key);
      }
      model["shell_type"] = "shell_command";
      if (e.supports_parallel_tool_calls) {
        model["supports_parallel_tool_calls"] = *e.supports_parallel_tool_calls;
      }
    } else if (kind == mode::CodexRouteKind::Copilot) {
      model["supports_parallel_tool_calls"] = e.supports_parallel_tool_calls.value_or(false);
    }
    if (!native) {
      model["supports_image_detail_original"] = false;
    }
    apply_reasoning_levels(model, e, string_member(base, "default_reasoning_level"));
  }
  if (kind == mode::CodexRouteKind::Chat) {
    apply_base_instructions(model, e);
  }
  if (limits.window || limits.limit || e.context_window) {
    apply_context_overrides(model, limits.window, limits.limit, true);
  }
  return model;
}

J map_entry_with_deepseek_catalog(const ModelCatalogEntry& e, std::size_t j, const J& catalog,
                                  const ConfigLimits& limits, const CatalogSources& sources) {
  const J* found = nullptr;
  for (const J& m : catalog) {
    auto slug = string_member(m, "slug");
    if (slug && core::ascii_lower(*slug) == core::ascii_lower(e.model)) {
      found = &m;
      break;
    }
  }
  J model = found != nullptr ? *found : catalog.front();
  auto fallback = string_member(model, "default_reasoning_level");
  if (found == nullptr) {
    model["slug"] = e.model;
    model["display_name"] = e.display_name.value_or(e.model);
    model["description"] = e.display_name.value_or(e.model);
    model["priority"] = 1000 + static_cast<std::int64_t>(j);
    model["input_modalities"] =
        modalities_for(image_capability(e.model, e.input_modalities, sources));
  }
  if (e.display_name) {
    model["display_name"] = *e.display_name;
  }
  if (e.context_window) {
    model["context_window"] = *e.context_window;
    model["max_context_window"] = *e.context_window;
  }
  if (e.supports_parallel_tool_calls) {
    model["supports_parallel_tool_calls"] = *e.supports_parallel_tool_calls;
  }
  if (e.input_modalities) {
    model["input_modalities"] = *e.input_modalities;
  }
  if (e.base_instructions) {
    model["base_instructions"] = *e.base_instructions;
  }
  apply_reasoning_levels(model, e, fallback);
  if (model.is_object()) {
    const J classic = classic_tool_template();
    for (const char* key : {"supports_reasoning_summaries", "supports_parallel_tool_calls"}) {
      if (!model.contains(key)) {
        model[key] = classic[key];
      }
    }
  }
  if (limits.window || limits.limit || e.context_window) {
    apply_context_overrides(model, limits.window, limits.limit, true);
  }
  return model;
}

}  // namespace

ImageCapability image_capability(std::string_view model,
                                 const std::optional<std::vector<std::string>>& modalities,
                                 const CatalogSources& sources) {
  if (modalities) {
    const bool image = std::ranges::any_of(*modalities, [](const std::string& m) {
      return core::ascii_lower(core::trim_white_space(m)) == "image";
    });
    return image ? ImageCapability::Accepted : ImageCapability::TextOnly;
  }
  return sources.is_text_only_model && sources.is_text_only_model(model)
             ? ImageCapability::TextOnly
             : ImageCapability::Undecided;
}

void apply_context_overrides(json::Value& model, std::optional<std::int64_t> window,
                             std::optional<std::int64_t> limit, bool default_allowed) {
  if (!model.is_object()) {
    return;
  }
  if (window) {
    model["context_window"] = *window;
    model["max_context_window"] = *window;
  }
  if (limit) {
    model["auto_compact_token_limit"] = *limit;
    return;
  }
  auto cw = model.find("context_window");
  if (!default_allowed || cw == model.end() || !cw->is_number_integer()) {
    return;
  }
  const std::uint64_t n =
      cw->is_number_unsigned()
          ? cw->get<std::uint64_t>()
          : static_cast<std::uint64_t>(std::max<std::int64_t>(0, cw->get<std::int64_t>()));
  if (n > 0) {
    model["auto_compact_token_limit"] = n / 10 * 9 + n % 10 * 9 / 10;
  }
}

json::Value build_catalog_models(const std::vector<ModelCatalogEntry>& entries,
                                 std::string_view config_text, mode::CodexRouteKind kind,
                                 const CatalogSources& sources) {
  const ConfigLimits limits{
      read_codex_config_positive_int(config_text, "model_context_window"),
      read_codex_config_positive_int(config_text, "model_auto_compact_token_limit")};
  J models = J::array();
  if (auto deepseek = deepseek_official_catalog(config_text, kind)) {
    for (std::size_t j = 0; j < entries.size(); ++j) {
      models.push_back(map_entry_with_deepseek_catalog(entries[j], j, *deepseek, limits, sources));
    }
    return J{{"models", std::move(models)}};
  }
  const bool native =
      kind == mode::CodexRouteKind::Responses || kind == mode::CodexRouteKind::Anthropic;
  const bool with_official =
      kind == mode::CodexRouteKind::Chat || kind == mode::CodexRouteKind::Responses;
  const J base = native ? native_responses_template() : classic_tool_template();
  const std::vector<J> official =
      with_official && sources.official != nullptr ? sources.official->load() : std::vector<J>{};
  for (std::size_t j = 0; j < entries.size(); ++j) {
    models.push_back(
        map_entry_with_templates(entries[j], j, kind, base, native, official, limits, sources));
  }
  return J{{"models", std::move(models)}};
}

void apply_speed_tiers(json::Value& models, const std::vector<ModelCatalogEntry>& entries,
                       mode::CodexRouteKind kind, const CatalogSources& sources) {
  const bool responses = kind == mode::CodexRouteKind::Responses;
  std::vector<J> official;
  if (responses && sources.official != nullptr &&
      std::ranges::any_of(entries, [](const auto& e) { return e.fast == true; })) {
    official = sources.official->load();
  }
  if (!models.is_array()) {
    return;
  }
  for (std::size_t i = 0; i < entries.size() && i < models.size(); ++i) {
    J& model = models[i];
    const ModelCatalogEntry& e = entries[i];
    if (!model.is_object()) {
      continue;
    }
    if (e.fast) {
      model["tallowby_fast"] = *e.fast;
    }
    if (e.lite) {
      model["tallowby_lite"] = *e.lite;
    }
    if (!responses) {
      continue;
    }
    if (e.fast == false) {
      model["service_tiers"] = J::array();
      model["additional_speed_tiers"] = J::array();
    } else if (e.fast == true) {
      const J* t = find_template_model(e.model, official);
      auto tiers = t != nullptr ? t->find("service_tiers") : J::const_iterator();
      if (t != nullptr && tiers != t->end() && tiers->is_array() && !tiers->empty()) {
        model["service_tiers"] = *tiers;
        auto extra = t->find("additional_speed_tiers");
        model["additional_speed_tiers"] =
            extra != t->end() && extra->is_array() && !extra->empty() ? *extra : J::array({"fast"});
      } else {
        model["service_tiers"] = J::array({default_speed_tier()});
        model["additional_speed_tiers"] = J::array({"fast"});
      }
    }
    if (e.lite) {
      model["use_responses_lite"] = *e.lite;
    }
  }
}

bool apply_auto_review_model_override(json::Value& document, std::string_view name) {
  auto models = document.find("models");
  if (models == document.end() || !models->is_array() || models->empty()) {
    return false;
  }
  const bool named = std::ranges::any_of(
      *models, [&](const J& m) { return m.is_object() && string_member(m, "slug") == name; });
  if (!named) {
    return false;
  }
  for (J& m : *models) {
    if (m.is_object()) {
      m["auto_review_model_override"] = std::string(name);
    }
  }
  return true;
}

std::vector<ModelCatalogEntry> codex_catalog_entries(const json::Value& settings,
                                                     std::string_view config_text,
                                                     mode::CodexRouteKind kind) {
  std::vector<ModelCatalogEntry> entries = parse_model_catalog_entries(settings);
  if (auto configured = read_codex_config_model(config_text)) {
    auto has = [&](auto pred) { return std::ranges::any_of(entries, pred); };
    const bool auto_model = is_copilot_auto_model(*configured);
    if (auto_model && !has([](const auto& e) { return is_copilot_auto_model(e.model); })) {
      entries.insert(entries.begin(), copilot_auto_catalog_entry());
    }
    if (kind == mode::CodexRouteKind::Copilot && !auto_model &&
        !has([&](const auto& e) { return e.model == *configured; })) {
      ModelCatalogEntry only;
      only.model = *configured;
      entries.push_back(std::move(only));
    }
  }
  return entries;
}

std::optional<json::Value> build_codex_model_catalog(const json::Value& settings,
                                                     std::string_view config_text,
                                                     mode::CodexRouteKind kind,
                                                     const CatalogSources& sources) {
  std::vector<ModelCatalogEntry> entries = codex_catalog_entries(settings, config_text, kind);
  if (entries.empty()) {
    return std::nullopt;
  }
  J document = build_catalog_models(entries, config_text, kind, sources);
  const bool speed_tiers = model_catalog_official_speed_tiers(settings);
  document["tallowby_official_speed_tiers"] = speed_tiers;
  if (auto review = model_catalog_auto_review_model(settings)) {
    apply_auto_review_model_override(document, *review);
  }
  if (kind == mode::CodexRouteKind::Responses && speed_tiers &&
      !deepseek_official_catalog(config_text, kind) && sources.official != nullptr) {
    const std::vector<J> official = sources.official->load();
    for (J& m : document["models"]) {
      auto slug = m.is_object() ? string_member(m, "slug") : std::nullopt;
      const J* t = slug ? find_template_model(*slug, official) : nullptr;
      if (t == nullptr) {
        continue;
      }
      for (const char* key : {"service_tiers", "additional_speed_tiers"}) {
        if (t->contains(key)) {
          m[key] = (*t)[key];
        }
      }
    }
  }
  apply_speed_tiers(document["models"], entries, kind, sources);
  return document;
}

}  // namespace tallowby::tools::codex
