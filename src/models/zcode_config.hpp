#pragma once
// The program's own shape of a ZCode provider's settings: the provider, its connection
// options and its models with their limits and modalities. Written into ZCode's configuration
// as a provider rule and built from it on import; unnamed keys are kept.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "models/record.hpp"

namespace tallowby::models {

struct ZCodeModelLimit {
  std::optional<std::uint64_t> context;
  std::optional<std::uint64_t> output;
  friend bool operator==(const ZCodeModelLimit&, const ZCodeModelLimit&) = default;
};
const RecordDesc<ZCodeModelLimit>& record_desc(Tag<ZCodeModelLimit>);

struct ZCodeModelModalities {
  std::vector<std::string> input;
  std::vector<std::string> output;
  friend bool operator==(const ZCodeModelModalities&, const ZCodeModelModalities&) = default;
};
const RecordDesc<ZCodeModelModalities>& record_desc(Tag<ZCodeModelModalities>);

struct ZCodeModel {
  std::optional<ZCodeModelLimit> limit;
  std::optional<ZCodeModelModalities> modalities;
  std::optional<json::Value> reasoning;
  std::map<std::string, json::Value> extra;
  friend bool operator==(const ZCodeModel&, const ZCodeModel&) = default;
};
const RecordDesc<ZCodeModel>& record_desc(Tag<ZCodeModel>);

struct ZCodeProviderOptions {
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::map<std::string, json::Value> extra;
  friend bool operator==(const ZCodeProviderOptions&, const ZCodeProviderOptions&) = default;
};
const RecordDesc<ZCodeProviderOptions>& record_desc(Tag<ZCodeProviderOptions>);

struct ZCodeProviderConfig {
  std::optional<std::string> name;
  std::string kind;
  ZCodeProviderOptions options;
  std::optional<bool> enabled;
  std::optional<std::string> source;
  OrderedMap<ZCodeModel> models;  // document order
  std::map<std::string, json::Value> extra;
  friend bool operator==(const ZCodeProviderConfig&, const ZCodeProviderConfig&) = default;
};
const RecordDesc<ZCodeProviderConfig>& record_desc(Tag<ZCodeProviderConfig>);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::ZCodeModelLimit);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ZCodeModelModalities);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ZCodeModel);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ZCodeProviderOptions);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ZCodeProviderConfig);
