#include "app/command_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tallowby::app {
namespace {

TEST(CommandTable, HoldsTheFixedSetOfNames) {
  auto all = all_commands();
  EXPECT_EQ(all.size(), kCommandCount);
  std::set<std::string_view> names;
  std::size_t inline_count = 0;
  for (const auto& e : all) {
    names.insert(e.name);
    inline_count += e.kind == CommandKind::Inline ? 1 : 0;
    EXPECT_FALSE(e.name.starts_with("plugin:")) << e.name;
  }
  EXPECT_EQ(names.size(), kCommandCount);
  EXPECT_EQ(inline_count, kInlineCommandCount);
}

TEST(CommandTable, LookupMatchesWholeNamesExactly) {
  for (const auto& e : all_commands()) {
    std::string name(e.name);  // a copy: the match is by bytes, not by address
    const CommandEntry* found = find_command(name);
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(found->name, e.name);
    EXPECT_EQ(find_command(name + " "), nullptr) << name;
    // A shorter name matches only when it is an entry of its own ("delete_session").
    std::string shorter = name.substr(0, name.size() - 1);
    if (const CommandEntry* other = find_command(shorter)) {
      EXPECT_EQ(other->name, shorter);
    }
    std::string upper = name;
    upper[0] = static_cast<char>(upper[0] ^ 0x20);
    EXPECT_EQ(find_command(upper), nullptr) << name;
  }
  for (const char* name : {"", "a", "zzz", "plugin:event|emit", "get_providers\n"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace tallowby::app
