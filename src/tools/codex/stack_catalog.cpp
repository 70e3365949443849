#include "tools/codex/stack_catalog.hpp"

#include <algorithm>
#include <limits>

#include "tools/codex/files.hpp"
#include "tools/stack_members.hpp"

namespace tallowby::tools::codex {

namespace {

using J = json::Value;

std::vector<ModelCatalogEntry> stack_member_catalog_entries(const StackProviderInput& p) {
  std::vector<ModelCatalogEntry> entries = parse_model_catalog_entries(p.settings);
  auto configured = read_codex_config_model(p.config_text);
  if (!configured) {
    return entries;
  }
  if (is_copilot_auto_model(*configured)) {
    if (std::ranges::none_of(entries,
                             [](const auto& e) { return is_copilot_auto_model(e.model); })) {
      entries.insert(entries.begin(), copilot_auto_catalog_entry());
    }
  } else if (entries.empty()) {
    ModelCatalogEntry only;
    only.model = *configured;
    entries.push_back(std::move(only));
  }
  return entries;
}

void set_stack_comp_hash(J& model) {
  auto mode = model.find("tool_mode");
  model["comp_hash"] = mode != model.end() && mode->is_string()
                           ? "tallowby-" + mode->get<std::string>()
                           : std::string("tallowby");
}

std::int64_t model_priority(const J& model) {
  auto p = model.is_object() ? model.find("priority") : model.end();
  if (p != model.end() && p->is_number_integer() &&
      (!p->is_number_unsigned() ||
       p->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))) {
    return p->get<std::int64_t>();
  }
  return std::numeric_limits<std::int64_t>::max();
}

}  // namespace

void apply_template_responses_lite(json::Value& models,
                                   const std::vector<ModelCatalogEntry>& entries,
                                   const std::vector<json::Value>* templates) {
  if (!models.is_array()) {
    return;
  }
  for (std::size_t i = 0; i < entries.size() && i < models.size(); ++i) {
    J& model = models[i];
    if (!model.is_object()) {
      continue;
    }
    const J* t = templates != nullptr ? find_template_model(entries[i].model, *templates) : nullptr;
    auto lite = t != nullptr ? t->find("use_responses_lite") : J::const_iterator();
    if (t != nullptr && lite != t->end() && *lite == true) {
      model["use_responses_lite"] = true;
    } else if (model.value("use_responses_lite", false) == true) {
      model["use_responses_lite"] = false;
    }
  }
}

std::vector<json::Value> build_stack_member_models(const StackProviderInput& provider,
                                                   const CatalogSources& sources) {
  std::vector<ModelCatalogEntry> entries = stack_member_catalog_entries(provider);
  if (entries.empty()) {
    return {};
  }
  J doc = build_catalog_models(entries, provider.config_text, provider.kind, sources);
  J models = doc.contains("models") ? doc["models"] : J::array();
  const auto window = read_codex_config_positive_int(provider.config_text, "model_context_window");
  const auto limit =
      read_codex_config_positive_int(provider.config_text, "model_auto_compact_token_limit");
  for (J& m : models) {
    apply_context_overrides(m, window, limit, true);
  }
  std::vector<J> templates;
  const bool own_entries = !parse_model_catalog_entries(provider.settings).empty();
  if (provider.kind == mode::CodexRouteKind::Responses && !own_entries &&
      sources.official != nullptr) {
    templates = sources.official->load();
  }
  apply_template_responses_lite(models, entries, templates.empty() ? nullptr : &templates);
  apply_speed_tiers(models, entries, provider.kind, sources);
  return {models.begin(), models.end()};
}

json::Value build_stack_codex_model_catalog(const StackBase& base,
                                            const std::vector<StackMember>& members,
                                            bool classic_tools, const CatalogSources& sources) {
  std::vector<J> list;
  std::optional<bool> speed_tiers;
  if (const auto* lead = std::get_if<StackProviderInput>(&base)) {
    speed_tiers = model_catalog_official_speed_tiers(lead->settings);
    list = build_stack_member_models(*lead, sources);
    for (J& m : list) {
      if (m.is_object()) {
        set_stack_comp_hash(m);
      }
    }
  } else {
    const auto& official = std::get<StackOfficialBase>(base);
    list = official.models;
    std::ranges::stable_sort(list, {}, model_priority);
    const auto window =
        read_codex_config_positive_int(official.config_text, "model_context_window");
    const auto limit =
        read_codex_config_positive_int(official.config_text, "model_auto_compact_token_limit");
    for (J& m : list) {
      apply_context_overrides(m, window, limit, false);
    }
  }
  for (const StackMember& member : members) {
    for (J m : build_stack_member_models(member.provider, sources)) {
      if (!m.is_object()) {
        continue;
      }
      set_stack_comp_hash(m);
      auto slug = m.find("slug");
      if (slug == m.end() || !slug->is_string()) {
        continue;
      }
      const std::string original = slug->get<std::string>();
      auto display = m.find("display_name");
      const std::string shown =
          display != m.end() && display->is_string() ? display->get<std::string>() : original;
      m["slug"] = codex_stack_model_route_name(member.key, original);
      m["display_name"] = shown + "（" + member.label + "）";
      auto cw = m.find("context_window");
      const std::uint64_t size = cw != m.end() && cw->is_number_integer() &&
                                         (cw->is_number_unsigned() || cw->get<std::int64_t>() >= 0)
                                     ? cw->get<std::uint64_t>()
                                     : 0;
      m["description"] = stack_model_description(original, size);
      list.push_back(std::move(m));
    }
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    J& m = list[i];
    if (!m.is_object()) {
      continue;
    }
    m["priority"] = static_cast<std::int64_t>(i + 1);
    if (classic_tools) {
      m["multi_agent_version"] = "v1";
    }
  }
  J doc = J::object();
  doc["models"] = J(list);
  if (speed_tiers) {
    doc["tallowby_official_speed_tiers"] = *speed_tiers;
  }
  return doc;
}

json::Value single_model_catalog(std::string_view model, std::string_view config_text,
                                 mode::CodexRouteKind kind, const CatalogSources& sources) {
  ModelCatalogEntry entry;
  entry.model = std::string(model);
  const std::vector<ModelCatalogEntry> entries{entry};
  J doc = build_catalog_models(entries, config_text, kind, sources);
  if (doc["models"].is_array()) {
    std::vector<J> templates;
    if (kind == mode::CodexRouteKind::Responses && sources.official != nullptr) {
      templates = sources.official->load();
    }
    apply_template_responses_lite(doc["models"], entries, templates.empty() ? nullptr : &templates);
  }
  return doc;
}

}  // namespace tallowby::tools::codex
