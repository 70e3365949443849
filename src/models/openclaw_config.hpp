#pragma once
// The places of OpenClaw's openclaw.json that the program reads and edits: provider entries
// (`models.providers`), `env`, `tools`, `agents.defaults` with its default model and model
// catalog. Every record keeps the keys it does not name and writes them back after its own.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "models/record.hpp"

namespace tallowby::models {

using JsonExtras = std::map<std::string, json::Value>;

struct OpenClawModelCost {
  double input = 0;
  double output = 0;
  JsonExtras extra;
  friend bool operator==(const OpenClawModelCost&, const OpenClawModelCost&) = default;
};
const RecordDesc<OpenClawModelCost>& record_desc(Tag<OpenClawModelCost>);

struct OpenClawModelEntry {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> alias;
  std::optional<OpenClawModelCost> cost;
  std::optional<std::uint32_t> context_window;
  JsonExtras extra;
  friend bool operator==(const OpenClawModelEntry&, const OpenClawModelEntry&) = default;
};
const RecordDesc<OpenClawModelEntry>& record_desc(Tag<OpenClawModelEntry>);

struct OpenClawProviderConfig {
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> api;
  std::vector<OpenClawModelEntry> models;
  std::map<std::string, std::string> headers;
  JsonExtras extra;
  friend bool operator==(const OpenClawProviderConfig&, const OpenClawProviderConfig&) = default;
};
const RecordDesc<OpenClawProviderConfig>& record_desc(Tag<OpenClawProviderConfig>);

struct OpenClawEnvConfig {
  JsonExtras vars;
  friend bool operator==(const OpenClawEnvConfig&, const OpenClawEnvConfig&) = default;
};
const RecordDesc<OpenClawEnvConfig>& record_desc(Tag<OpenClawEnvConfig>);

struct OpenClawToolsConfig {
  std::optional<std::string> profile;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  JsonExtras extra;
  friend bool operator==(const OpenClawToolsConfig&, const OpenClawToolsConfig&) = default;
};
const RecordDesc<OpenClawToolsConfig>& record_desc(Tag<OpenClawToolsConfig>);

struct OpenClawDefaultModel {
  std::string primary;
  std::vector<std::string> fallbacks;
  JsonExtras extra;
  friend bool operator==(const OpenClawDefaultModel&, const OpenClawDefaultModel&) = default;
};
const RecordDesc<OpenClawDefaultModel>& record_desc(Tag<OpenClawDefaultModel>);

struct OpenClawModelCatalogEntry {
  std::optional<std::string> alias;
  JsonExtras extra;
  friend bool operator==(const OpenClawModelCatalogEntry&,
                         const OpenClawModelCatalogEntry&) = default;
};
const RecordDesc<OpenClawModelCatalogEntry>& record_desc(Tag<OpenClawModelCatalogEntry>);

using OpenClawModelCatalog = std::map<std::string, OpenClawModelCatalogEntry>;

struct OpenClawAgentsDefaults {
  std::optional<OpenClawDefaultModel> model;
  std::optional<OpenClawModelCatalog> models;
  JsonExtras extra;
  friend bool operator==(const OpenClawAgentsDefaults&, const OpenClawAgentsDefaults&) = default;
};
const RecordDesc<OpenClawAgentsDefaults>& record_desc(Tag<OpenClawAgentsDefaults>);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::OpenClawModelCost);
TALLOWBY_RECORD_EXTERN(::tallowby::models::OpenClawModelEntry);
TALLOWBY_RECORD_EXTERN(::tallowby::models::OpenClawProviderConfig);
TALLOWBY_RECORD_EXTERN(::tallowby::models::OpenClawEnvConfig);
TALLOWBY_RECORD_EXTERN(::tallowby::models::OpenClawToolsConfig);
TALLOWBY_RECORD_EXTERN(::tallowby::models::OpenClawDefaultModel);
TALLOWBY_RECORD_EXTERN(::tallowby::models::OpenClawModelCatalogEntry);
TALLOWBY_RECORD_EXTERN(::tallowby::models::OpenClawAgentsDefaults);
