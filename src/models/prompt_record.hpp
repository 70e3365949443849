#pragma once
// A prompt: a named text that the program writes into one tool's instructions file when it is
// that tool's active prompt. Exchanged with the interface, kept in the database and found in
// the legacy multi-app configuration file.

#include <cstdint>
#include <optional>
#include <string>

#include "models/record.hpp"

namespace tallowby::models {

struct Prompt {
  std::string id;
  std::string name;
  std::string content;
  std::optional<std::string> description;
  bool enabled = false;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  friend bool operator==(const Prompt&, const Prompt&) = default;
};
const RecordDesc<Prompt>& record_desc(Tag<Prompt>);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::Prompt);
