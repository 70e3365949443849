#pragma once
// The progress record of a Claude account switch, kept in the account snapshot file so
// that an interrupted switch can be finished or undone at start-up.

#include <cstdint>
#include <optional>
#include <string>

#include "models/record.hpp"

namespace tallowby::models {

enum class JournalStep : std::uint8_t { Parked, Committed, Done };
const EnumDesc<JournalStep>& enum_desc(Tag<JournalStep>);

struct Journal {
  std::string target;
  std::string target_dir;
  std::optional<std::string> target_org;
  std::string target_account;
  std::optional<std::string> before_account;  // written as null when none
  std::optional<std::string> before_owner;
  JournalStep step = JournalStep::Parked;
  friend bool operator==(const Journal&, const Journal&) = default;
};
const RecordDesc<Journal>& record_desc(Tag<Journal>);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::JournalStep);
TALLOWBY_RECORD_EXTERN(::tallowby::models::Journal);
