/*
 * Gives the old skill bookkeeping its JSON form: two record descriptors map the fields to their
 * keys, and a codec handles the time stamps inside them. The codec reads either from a streaming
 * reader or from an already parsed value, and both ways end in the same RFC 3339 parser, so they
 * accept the same texts.
 */
#include "app/legacy_skill_store.hpp"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

#include "core/rfc3339.hpp"
#include "models/record_impl.hpp"

namespace tallowby::app {

namespace {

using Clock = std::chrono::system_clock;

}  // namespace

SkillStore default_skill_store() {
  SkillStore store;
  store.repos = models::default_skill_repos();
  return store;
}

models::ReadResult<SkillStore> skill_store_from_text(std::string_view text) {
  return models::from_text<SkillStore>(text);
}

// The strings are the keys in existing files, so renaming one would stop old data from being
// recognised. The static is built on the first call and shared afterwards, which keeps the
// returned reference valid.
const models::RecordDesc<SkillState>& record_desc(models::Tag<SkillState>) {
  static const auto d = models::record<SkillState>("SkillState")
                            .field("installed", &SkillState::installed)
                            .field("installedAt", &SkillState::installed_at);
  return d;
}

const models::RecordDesc<SkillStore>& record_desc(models::Tag<SkillStore>) {
  static const auto d = models::record<SkillStore>("SkillStore")
                            .field("skills", &SkillStore::skills)
                            .field("repos", &SkillStore::repos);
  return d;
}

}  // namespace tallowby::app

namespace tallowby::models {

std::string Codec<app::UtcInstant>::expected() {
  return "an RFC 3339 formatted date and time string";
}

// Peeks before reading, so a number or object is reported as a wrong type rather than as a bad
// date. The output is assigned only after parsing succeeded.
bool Codec<app::UtcInstant>::read(json::Reader& rd, app::UtcInstant& out) {
  if (rd.peek() != json::Next::String) {
    return detail::fail_invalid_type_text(rd, expected());
  }
  std::string text;
  if (!rd.read_string(text)) {
    return false;
  }
  auto t = core::parse_rfc3339(text);
  if (!t) {
    return rd.fail(t.error());
  }
  out.value = *t;
  return true;
}

// Counterpart of read for parsed values; the error goes to the context instead of the reader.
bool Codec<app::UtcInstant>::from(const json::Value& v, app::UtcInstant& out, ValueCtx& c) {
  if (!v.is_string()) {
    const std::string found = json::describe_found(v);
    return c.fail(msg_invalid_type(std::string_view(found), expected()));
  }
  auto t = core::parse_rfc3339(v.get_ref<const std::string&>());
  if (!t) {
    return c.fail(t.error());
  }
  out.value = *t;
  return true;
}

json::Value Codec<app::UtcInstant>::write(const app::UtcInstant& v) {
  return core::format_rfc3339_utc(v.value);
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::app::SkillState);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::app::SkillStore);
