/*
 * Rebuilds compact provider entries from the catalogue that config.toml points at, by working out
 * which values a fresh derivation would not reproduce. Each usable model object is compared with a
 * reference derived from the matching official template; when enough fields agree, its entry keeps
 * just the differences from that template, otherwise the differences from plain defaults. A second
 * pass over the same array settles the review model, which must name one of the entries gathered
 * by the first. The speed tier flag comes last, because its fallback is collected while the
 * entries are built.
 */
#include "tools/codex/catalog_readback.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/json_fields.hpp"
#include "tools/stack_members.hpp"

namespace tallowby::tools::codex {

namespace fs = std::filesystem;

namespace {

using J = json::Value;
constexpr const char* kCatalogReadbackLog = "tallowby_lib::codex_config";

// Two absent fields count as the same, while an absent and a present one differ, so a key missing
// from both the element and the reference does not spoil a template match.
bool same(const J* a, const J* b) {
  return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && json::equal(*a, *b));
}

// The unsigned case is range-checked before the cast because a value above INT64_MAX has no signed
// form: 9223372036854775808 gives none, as do 0, -5 and 1.5.
std::optional<std::int64_t> positive_int(const J* v) {
  if (v == nullptr || !v->is_number_integer()) {
    return std::nullopt;
  }
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    return n > 0 && n <= static_cast<std::uint64_t>(INT64_MAX)
               ? std::optional(static_cast<std::int64_t>(n))
               : std::nullopt;
  }
  auto n = v->get<std::int64_t>();
  return n > 0 ? std::optional(n) : std::nullopt;
}

// Presence of the key is enough here; its value is not looked at.
bool has_instructions_template(const J& m) {
  const J* messages = json_member(m, "model_messages");
  return messages != nullptr && messages->is_object() &&
         messages->contains("instructions_template");
}

// Keeps the order of the levels and skips those without a string effort. The order matters, as the
// caller compares whole lists.
std::vector<J> efforts_of(const J& m) {
  std::vector<J> out;
  const J* levels = json_member(m, "supported_reasoning_levels");
  if (levels != nullptr && levels->is_array()) {
    for (const J& l : *levels) {
      const J* e = json_member(l, "effort");
      if (e != nullptr && e->is_string()) {
        out.push_back(*e);
      }
    }
  }
  return out;
}

// An absent or non-boolean source leaves the key out of the entry, which keeps an explicit false
// distinct from "not set".
void copy_flag(J& entry, const J& element, const char* from, const char* to) {
  const J* v = json_member(element, from);
  if (v != nullptr && v->is_boolean()) {
    entry[to] = *v;
  }
}

// The slug of a considered element: a non-blank string that is not a stack route.
std::optional<std::string> considered_slug(const J& element) {
  auto slug = json_trimmed_string(json_member(element, "slug"));
  return slug && !is_codex_stack_route_name(*slug) ? slug : std::nullopt;
}

}  // namespace

Result<std::optional<json::Value>> read_live_codex_model_catalog(const fs::path& codex_dir,
                                                                 const CatalogSources& sources) {
  const std::string config = TRY(read_codex_config_text(codex_dir));
  auto path = guard_codex_model_catalog_path(config, codex_dir);
  if (!path) {
    return std::nullopt;
  }
  std::error_code ec;
  // The status call fills `ec` before the right-hand side reads it. A missing catalogue ends here
  // silently, so the warning below is left for files that exist but cannot be taken.
  if (fs::status(*path, ec).type() == fs::file_type::not_found || ec) {
    return std::nullopt;
  }
  auto text = read_text_file_capped(*path);
  if (!text) {
    TLOG_WARN(kCatalogReadbackLog, "拒绝读取越界或过大的 Codex 模型目录 {}: {}", path->string(),
              text.error().display());
    return std::nullopt;
  }
  auto doc = json::parse(*text);
  const J* models = doc ? json_member(*doc, "models") : nullptr;
  if (models == nullptr || !models->is_array()) {
    return std::nullopt;
  }
  const auto configured_window = read_codex_config_positive_int(config, "model_context_window");
  // The yardstick for models without a template. With model_context_window = 200000, an element at
  // 200000 stores no contextWindow but one at 128000 does; without the setting it is the other way
  // round.
  const std::int64_t default_window = configured_window.value_or(128000);

  std::optional<std::vector<J>> templates;  // loaded when first needed
  bool speed_tiers_seen = false;
  J entries = J::array();
  for (const J& element : *models) {
    if (!element.is_object()) {
      continue;
    }
    auto model = considered_slug(element);
    if (!model) {
      continue;
    }
    const J* base_instructions = json_member(element, "base_instructions");
    // An element with neither form of instructions is not tried against a template, so it does not
    // cause the official list to be loaded.
    const bool carries_instructions =
        has_instructions_template(element) ||
        (base_instructions != nullptr && base_instructions->is_string());
    const J* templ = nullptr;
    J reference;
    if (carries_instructions) {
      if (!templates) {
        templates = sources.official != nullptr ? sources.official->load() : std::vector<J>{};
      }
      templ = find_template_model(*model, *templates);
      if (templ != nullptr) {
        // Derived under the element's own slug and without the two optional values, so that
        // overrides in the element show up as differences.
        reference = derive_model_from_template(*templ, *model, 0, mode::CodexRouteKind::Responses,
                                               std::nullopt, std::nullopt);
      }
    }
    bool derived = templ != nullptr;
    // Without an instructions template in the element, its plain instructions and patch tool type
    // must both equal the reference's before it counts as derived.
    if (derived && !has_instructions_template(element)) {
      derived = same(base_instructions, json_member(reference, "base_instructions")) &&
                same(json_member(element, "apply_patch_tool_type"),
                     json_member(reference, "apply_patch_tool_type"));
    }
    if (derived) {
      const J* description = json_member(element, "description");
      const J* display = json_member(element, "display_name");
      // A renamed model can still match through its description, provided that text is not just a
      // copy of its display name. Description "Good at code" as in the reference with display name
      // "Mine" passes; "Mine" in both fields fails unless the reference is also displayed as
      // "Mine".
      derived = (same(description, json_member(reference, "description")) &&
                 !same(description, display)) ||
                same(display, json_member(reference, "display_name"));
    }
    // The template branch below writes neither of these two fields. An element that differs in one
    // must therefore take the other branch, or the difference would be lost.
    derived = derived &&
              same(json_member(element, "input_modalities"),
                   json_member(reference, "input_modalities")) &&
              same(json_member(element, "supports_parallel_tool_calls"),
                   json_member(reference, "supports_parallel_tool_calls"));

    J entry = J::object();
    entry["model"] = *model;
    const auto window = positive_int(json_member(element, "context_window"));
    auto display = json_trimmed_string(json_member(element, "display_name"));
    if (display == model) {
      display.reset();
    }
    if (derived) {
      // A window set in config.toml takes precedence over the template's own as the baseline. With
      // neither, the baseline is empty and compares unequal to any window, so the element's value
      // is kept.
      std::optional<std::int64_t> baseline = configured_window;
      if (!baseline) {
        const J* tw = json_member(*templ, "context_window");
        if (tw != nullptr && tw->is_number_integer() &&
            (tw->is_number_unsigned() || tw->get<std::int64_t>() >= 0)) {
          baseline = tw->get<std::int64_t>();
        }
      }
      if (window && window != baseline) {
        entry["contextWindow"] = *window;
      }
      // A reference without a display name yields null here, which equals no string, so the
      // element's name is then kept.
      if (display && J(*display) != reference.value("display_name", J())) {
        entry["displayName"] = *display;
      }
      std::vector<J> efforts = efforts_of(element);
      if (!efforts.empty()) {
        // Levels and default are judged together. If the template has low, medium, high with
        // default medium and the element changes just the default to high, the entry stores all
        // three levels as well as the new default.
        const bool same_levels =
            efforts == efforts_of(*templ) && same(json_member(element, "default_reasoning_level"),
                                                  json_member(*templ, "default_reasoning_level"));
        if (!same_levels) {
          entry["reasoningLevels"] = J(efforts);
          if (const J* d = json_member(element, "default_reasoning_level");
              d != nullptr && d->is_string()) {
            entry["defaultReasoningLevel"] = *d;
          }
        }
      }
      copy_flag(entry, element, "tallowby_lite", "lite");
      copy_flag(entry, element, "tallowby_fast", "fast");
      const J* tiers = json_member(element, "additional_speed_tiers");
      // Evidence for the document-wide flag, used at the end if the document does not state it. An
      // element with its own tallowby_fast key does not count.
      if (!element.contains("tallowby_fast") && tiers != nullptr && tiers->is_array() &&
          !tiers->empty()) {
        speed_tiers_seen = true;
      }
    } else {
      copy_flag(entry, element, "tallowby_lite", "lite");
      copy_flag(entry, element, "tallowby_fast", "fast");
      if (display) {
        entry["displayName"] = *display;
      }
      if (window && *window != default_window) {
        entry["contextWindow"] = *window;
      }
      copy_flag(entry, element, "supports_parallel_tool_calls", "supportsParallelToolCalls");
      const J* modalities = json_member(element, "input_modalities");
      if (modalities != nullptr && modalities->is_array()) {
        J list = J::array();
        for (const J& m : *modalities) {
          if (m.is_string()) {
            list.push_back(m);
          }
        }
        // The element's list is withheld from this call, so the default rests on the model
        // instead. A list of just "text" is dropped for a text-only model and stored for another;
        // order counts too, so "image", "text" is stored.
        const bool text_only =
            image_capability(*model, std::nullopt, sources) == ImageCapability::TextOnly;
        const J defaults = text_only ? J::array({"text"}) : J::array({"text", "image"});
        if (!list.empty() && list != defaults) {
          entry["inputModalities"] = std::move(list);
        }
      }
    }
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) {
    return std::nullopt;
  }
  J out = J::object();
  out["models"] = entries;

  std::optional<std::string> review;
  bool review_consistent = true;
  bool first = true;
  // The first model that is not a stack route sets the candidate, and each later one must repeat
  // it. Overrides "a", "a" and then a missing one leave no review model.
  for (const J& element : *models) {
    const J* slug = json_member(element, "slug");
    if (slug == nullptr || !slug->is_string() ||
        is_codex_stack_route_name(core::trim_white_space(slug->get_ref<const std::string&>()))) {
      continue;
    }
    const J* r = json_member(element, "auto_review_model_override");
    if (first) {
      first = false;
      if (r != nullptr && r->is_string()) {
        review = r->get<std::string>();
      }
    } else if (r == nullptr || !r->is_string() || !review || r->get<std::string>() != *review) {
      review_consistent = false;
    }
  }
  if (review && review_consistent &&
      std::ranges::any_of(entries, [&](const J& e) { return e["model"] == *review; })) {
    out["autoReviewModel"] = *review;
  }
  const J* flag = json_member(*doc, "tallowby_official_speed_tiers");
  // An explicit boolean wins even when false; the tiers seen in the elements decide just when it
  // is absent or of another type.
  const bool tiers = flag != nullptr && flag->is_boolean() ? flag->get<bool>() : speed_tiers_seen;
  if (tiers) {
    out["officialSpeedTiers"] = true;
  }
  return out;
}

}  // namespace tallowby::tools::codex
