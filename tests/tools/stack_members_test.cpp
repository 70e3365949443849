#include "tools/stack_members.hpp"

#include <gtest/gtest.h>

#include "models/provider.hpp"

namespace tallowby::tools {
namespace {

models::Provider provider(std::string id, std::string name, std::optional<std::string> icon = {}) {
  models::Provider p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.icon = std::move(icon);
  return p;
}

TEST(StackRouteSlug, Rules) {
  struct Case {
    const char* text;
    const char* slug;
  } cases[] = {
      {"My API (EU)", "my-api-eu"},
      {"  --Open_AI--  ", "open-ai"},
      {"Zhipu 智谱 GLM", "zhipu-glm"},
      {"abcdefghijklmnopqrstuvwxyzabcd", "abcdefghijklmnopqrstuvwx"},
      {"abcdefghijklmnopqrstuvw-x", "abcdefghijklmnopqrstuvw"},
      {"智谱", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stack_route_slug(c.text), c.slug) << c.text;
  }
}

TEST(StackRouteModel, BasesNumberingAndReuse) {
  std::map<std::string, std::string> routes;
  EXPECT_EQ(stack_route_model(routes, provider("a1", "My API (EU)")), "my-api-eu");
  EXPECT_EQ(stack_route_model(routes, provider("b2", "x", "OpenAI")), "openai");
  EXPECT_EQ(stack_route_model(routes, provider("c3", "OpenAI")), "openai-2");
  EXPECT_EQ(stack_route_model(routes, provider("b2", "renamed")), "openai");
  EXPECT_EQ(stack_route_model(routes, provider("7f3e-91ab-cd", "智谱", "data:image/png;base64,x")),
            "p7f3e-9");
  EXPECT_EQ(routes.size(), 4u);
}

TEST(StackMemberModels, MergeKeepsFirstPlaceAndPrefersTheMillionForm) {
  std::vector<StackMemberModel> list;
  add_stack_member_model(list, "model-x", std::nullopt);
  add_stack_member_model(list, "model-y", "Y");
  add_stack_member_model(list, "model-x[1M]", "X");
  add_stack_member_model(list, "model-y[1m]", "ignored");
  add_stack_member_model(list, "   ", "dropped");
  add_stack_member_model(list, "[1m]", "dropped");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (StackMemberModel{"model-x", "model-x[1M]", "X", true}));
  EXPECT_EQ(list[1], (StackMemberModel{"model-y", "model-y[1m]", "Y", true}));
}

}  // namespace
}  // namespace tallowby::tools
