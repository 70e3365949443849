#include "models/claude_switch_journal.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

const EnumDesc<JournalStep>& enum_desc(Tag<JournalStep>) {
  static const auto d =
      enumeration<JournalStep>("JournalStep", {{JournalStep::Parked, "parked"},
                                               {JournalStep::Committed, "committed"},
                                               {JournalStep::Done, "done"}});
  return d;
}

const RecordDesc<Journal>& record_desc(Tag<Journal>) {
  static const auto d = record<Journal>("Journal")
                            .field("target", &Journal::target)
                            .field("targetDir", &Journal::target_dir)
                            .field("targetOrg", &Journal::target_org)
                            .field("targetAccount", &Journal::target_account)
                            .field("beforeAccount", &Journal::before_account, WriteAlways{})
                            .field("beforeOwner", &Journal::before_owner)
                            .field("step", &Journal::step);
  return d;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::JournalStep);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::Journal);
