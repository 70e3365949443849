#include "tools/grok/linked_model.hpp"

#include <fmt/format.h>

#include <array>

#include "tools/grok/config.hpp"
#include "tools/grok/projection.hpp"

namespace tallowby::tools::grok {

namespace {

constexpr std::string_view kNoModelTable =
    "The Grok Build config has no [model.\"<name>\"] table to import";
constexpr std::string_view kSeveralModelTables =
    "The Grok Build config has several [model.*] tables; set [models] default to the one to "
    "import";

// Keys that make Grok Build run a credential program or read credentials from this computer.
constexpr std::array<std::string_view, 3> kRefusedKeys = {"auth_provider", "env_http_headers",
                                                          "mtls_cert_dir"};

constexpr std::array<std::string_view, 30> kCopiedKeys = {"name",
                                                          "description",
                                                          "notice",
                                                          "model_family",
                                                          "api_backend",
                                                          "auth_scheme",
                                                          "extra_headers",
                                                          "query_params",
                                                          "context_window",
                                                          "context_windows",
                                                          "max_completion_tokens",
                                                          "temperature",
                                                          "top_p",
                                                          "max_request_bytes",
                                                          "auto_compact_threshold_percent",
                                                          "system_prompt_label",
                                                          "use_concise",
                                                          "agent_type",
                                                          "inference_idle_timeout_secs",
                                                          "max_retries",
                                                          "rate_limit_retry_threshold",
                                                          "subagent_rate_limit_max_attempts",
                                                          "hidden",
                                                          "supports_reasoning_effort",
                                                          "reasoning_efforts",
                                                          "supports_backend_search",
                                                          "compaction_at_tokens",
                                                          "show_model_fingerprint",
                                                          "stream_tool_calls",
                                                          "reasoning_summary"};

AppError invalid(std::string_view text) { return AppError::invalid_input(std::string(text)); }

const toml::Table* table_like(const toml::Item* item) {
  return item != nullptr ? item->as_table_like() : nullptr;
}

}  // namespace

Result<GrokLinkedModel> grok_model_from_config_text(std::string_view text) {
  auto doc = toml::parse(text);
  if (!doc) {
    return fail(invalid("Invalid Grok Build config.toml: " + doc.error().display()));
  }
  const toml::Table* models = table_like(doc->root().get("model"));
  if (models == nullptr) {
    return fail(invalid(kNoModelTable));
  }
  GrokLinkedModel out;
  const toml::Table* entry = nullptr;
  if (const toml::Table* chooser = table_like(doc->root().get("models"))) {
    if (auto name = toml_non_blank_text(*chooser, "default")) {
      if ((entry = table_like(models->get(*name))) != nullptr) {
        out.name = std::move(*name);
      }
    }
  }
  if (entry == nullptr) {
    for (const toml::TableEntry& member : models->entries()) {
      if (const toml::Table* table = member.item.as_table_like()) {
        if (entry != nullptr) {
          return fail(invalid(kSeveralModelTables));
        }
        entry = table;
        out.name = member.key.get();
      }
    }
    if (entry == nullptr) {
      return fail(invalid(kNoModelTable));
    }
  }
  for (std::string_view key : kRefusedKeys) {
    if (entry->contains(key)) {
      return fail(invalid(fmt::format(
          "The Grok Build config uses '{}', which makes Grok run a credential provider or read "
          "credentials from this computer; it cannot be imported from a link. Add the provider "
          "manually instead.",
          key)));
    }
  }
  for (std::string_view key : kCopiedKeys) {
    if (const toml::Item* item = entry->get(key)) {
      out.settings.insert(key, toml::undecorated_copy(*item));
    }
  }
  out.model = toml_non_blank_text(*entry, "model");
  out.base_url = toml_non_blank_text(*entry, "base_url");
  out.api_key = toml_non_blank_text(*entry, "api_key");
  out.has_env_key = entry->contains("env_key");
  return out;
}

std::string build_grok_model_config(std::string_view name, const toml::Table& entry,
                                    std::string_view provider_name, std::string_view model,
                                    std::string_view base_url, std::string_view api_key) {
  auto text = [](std::string_view v) { return toml::Item(toml::Value::string(std::string(v))); };
  toml::Table table;
  table.insert("model", text(model));
  table.insert("base_url", text(base_url));
  auto own_name = toml_non_blank_text(entry, "name");
  table.insert("name", text(own_name ? std::string_view(*own_name) : provider_name));
  table.insert("api_key", text(api_key));
  const toml::Item* backend = entry.get("api_backend");
  table.insert("api_backend", backend != nullptr ? *backend : text(kGrokDefaultApiBackend));
  const toml::Item* window = entry.get("context_window");
  table.insert("context_window", window != nullptr
                                     ? *window
                                     : toml::Item(toml::Value::integer(kGrokDefaultContextWindow)));
  for (const auto& slot : entry.entries()) {
    if (!table.contains(slot.key.get())) {
      table.insert(slot.key.get(), slot.item);
    }
  }
  table.fmt();
  return grok_single_model_text(name, table);
}

}  // namespace tallowby::tools::grok
