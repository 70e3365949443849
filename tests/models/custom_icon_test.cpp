/*
 * Reads custom icon entries from JSON text, writes them compactly and compares the text. One test
 * runs a table of inputs through reading, writing and reading again. The other two hand whole
 * arrays to the library reader, which returns a plain list and has no error to check.
 */
#include "models/custom_icon.hpp"

#include <gtest/gtest.h>

#include <string>

#include "models/record_impl.hpp"

namespace tallowby::models {
namespace {

TEST(CustomIconEntry, DefaultsExtrasAndWrittenForm) {
  struct Case {
    const char* input;
    const char* written;  // "" = fails to read
  };
  const Case cases[] = {
      {R"({"id":"a","name":"n","data":"d"})", R"({"id":"a","name":"n","data":"d","createdAt":0})"},
      {R"({"id":"a","name":"n","data":"d","createdAt":1.5})", ""},
      {R"({"tags":["x"],"id":"a","name":"n","data":"d","color":"red","createdAt":7})",
       R"({"id":"a","name":"n","data":"d","createdAt":7,"tags":["x"],"color":"red"})"},
      {R"({"id":"a","name":"n"})", ""},
      {R"(["a","n","d",0])", ""},  // no array form
      {R"({"createdAt":-5,"data":"","name":"","id":"","x":null})",
       R"({"id":"","name":"","data":"","createdAt":-5,"x":null})"},
  };
  for (const auto& c : cases) {
    auto e = from_text<CustomIconEntry>(c.input);
    if (*c.written == '\0') {
      EXPECT_FALSE(e) << c.input;
      continue;
    }
    ASSERT_TRUE(e) << c.input << ": " << e.error().display();
    // Members the record does not know are kept but moved: in the third case tags and color
    // surround the known fields on input, yet come out after createdAt in their original order.
    EXPECT_EQ(to_compact(*e), c.written);
    auto back = from_text<CustomIconEntry>(to_compact(*e));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *e);
  }
}

TEST(CustomIconEntry, ALibraryIsOneCompactArrayInListOrder) {
  auto lib = custom_icons_from_text(
      R"([{"id":"b","name":"m","data":"data:image/png;base64,AA==","createdAt":2,"k":{"z":1}},)"
      R"({"id":"a","name":"n","data":"d","createdAt":1}])");
  EXPECT_EQ(to_compact(lib),
            R"([{"id":"b","name":"m","data":"data:image/png;base64,AA==","createdAt":2,"k":{"z":1}},)"
            R"({"id":"a","name":"n","data":"d","createdAt":1}])");
}

TEST(CustomIconEntry, LibraryKeepsTheElementsThatRead) {
  auto lib = custom_icons_from_text(
      R"([1,{"id":"a","name":"n","data":"d"},{"id":"b","name":"m"},{"id":"c","name":"o","data":"e"}])");
  // The number 1 and the entry without data are skipped one by one, so four elements give two. The
  // size is asserted first because the lines below index the list.
  ASSERT_EQ(lib.size(), 2u);
  EXPECT_EQ(lib[0].id, "a");
  EXPECT_EQ(lib[1].id, "c");
  // Text that is not JSON and a top-level object both give an empty list.
  EXPECT_TRUE(custom_icons_from_text("not json").empty());
  EXPECT_TRUE(custom_icons_from_text(R"({"id":"a"})").empty());
}

}  // namespace
}  // namespace tallowby::models
