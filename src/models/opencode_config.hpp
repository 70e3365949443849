#pragma once
// The shape of one provider entry of OpenCode's configuration file (opencode.jsonc /
// opencode.json), which an OpenCode provider's settings share. Used to check an entry before
// it is written into the file or imported from it; what reaches the file is always the
// settings value itself, so keys skipped here are not lost.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "models/record.hpp"

namespace tallowby::models {

struct OpenCodeModelLimit {
  std::optional<std::uint64_t> context;
  std::optional<std::uint64_t> output;
  friend bool operator==(const OpenCodeModelLimit&, const OpenCodeModelLimit&) = default;
};
const RecordDesc<OpenCodeModelLimit>& record_desc(Tag<OpenCodeModelLimit>);

struct OpenCodeModel {
  std::string name;
  std::optional<OpenCodeModelLimit> limit;
  std::optional<std::map<std::string, json::Value>> options;
  std::map<std::string, json::Value> extra;
  friend bool operator==(const OpenCodeModel&, const OpenCodeModel&) = default;
};
const RecordDesc<OpenCodeModel>& record_desc(Tag<OpenCodeModel>);

struct OpenCodeProviderOptions {
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::map<std::string, std::string>> headers;
  std::map<std::string, json::Value> extra;
  friend bool operator==(const OpenCodeProviderOptions&, const OpenCodeProviderOptions&) = default;
};
const RecordDesc<OpenCodeProviderOptions>& record_desc(Tag<OpenCodeProviderOptions>);

struct OpenCodeProviderConfig {
  std::string npm;
  std::optional<std::string> name;
  OpenCodeProviderOptions options;
  std::map<std::string, OpenCodeModel> models;
  friend bool operator==(const OpenCodeProviderConfig&, const OpenCodeProviderConfig&) = default;
};
const RecordDesc<OpenCodeProviderConfig>& record_desc(Tag<OpenCodeProviderConfig>);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::OpenCodeModelLimit);
TALLOWBY_RECORD_EXTERN(::tallowby::models::OpenCodeModel);
TALLOWBY_RECORD_EXTERN(::tallowby::models::OpenCodeProviderOptions);
TALLOWBY_RECORD_EXTERN(::tallowby::models::OpenCodeProviderConfig);
