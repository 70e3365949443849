#pragma once
// The skill bookkeeping of older releases (`SkillStore`): the `skills` section of the legacy
// config.json and the whole content of the still older skills.json. Read only to carry old
// installations forward; the legacy configuration loader writes it back as `skills`.

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "models/installed_skill.hpp"
#include "models/record.hpp"

namespace tallowby::app {

// The same repository record the skills database keeps.
using SkillRepo = models::SkillRepo;

// An instant in UTC; read from RFC 3339 text with any offset, written with "Z".
struct UtcInstant {
  std::chrono::system_clock::time_point value;
  friend bool operator==(const UtcInstant&, const UtcInstant&) = default;
};

struct SkillState {
  bool installed = false;
  UtcInstant installed_at;

  friend bool operator==(const SkillState&, const SkillState&) = default;
};

struct SkillStore {
  std::map<std::string, SkillState> skills;
  std::vector<SkillRepo> repos;

  friend bool operator==(const SkillStore&, const SkillStore&) = default;
};

// No skills and the built-in repositories, each enabled on the default host.
SkillStore default_skill_store();

// skills.json: exactly one SkillStore (only white space may follow it).
models::ReadResult<SkillStore> skill_store_from_text(std::string_view text);

const models::RecordDesc<SkillState>& record_desc(models::Tag<SkillState>);
const models::RecordDesc<SkillStore>& record_desc(models::Tag<SkillStore>);

}  // namespace tallowby::app

template <>
struct tallowby::models::Codec<tallowby::app::UtcInstant> {
  static std::string expected();
  static bool read(json::Reader& rd, tallowby::app::UtcInstant& out);
  static bool from(const json::Value& v, tallowby::app::UtcInstant& out, ValueCtx& c);
  static json::Value write(const tallowby::app::UtcInstant& v);
};

TALLOWBY_RECORD_EXTERN(::tallowby::app::SkillState);
TALLOWBY_RECORD_EXTERN(::tallowby::app::SkillStore);
