// The client version taken from Codex's model cache.

#include "models/codex_models_cache.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tallowby::models {
namespace {

TEST(CodexModelsCacheHead, ClientVersionFromText) {
  const struct {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"client_version":"0.40.1","models":[{"slug":1,"odd":[null,{"x":true}]}]})", "0.40.1"},
      {R"({"models":{"anything":[1,2,3]}})", std::nullopt},
      {R"({"client_version":null})", std::nullopt},
      {R"({"client_version":40})", std::nullopt},
      {R"({"client_version":"1","client_version":"2"})", std::nullopt},
      {R"(["0.9"])", "0.9"},
      {R"([])", std::nullopt},
      {R"({"client_version":"1"} trailing)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(client_version_from_models_cache(c.text), c.want);
  }
  EXPECT_EQ(from_text<Head>("[]").error().message,
            "invalid length 0, expected struct Head with 1 element");
  EXPECT_EQ(from_text<Head>("1").error().message,
            "invalid type: integer `1`, expected struct Head");
}

TEST(CodexModelsCacheHead, ReadsTheCacheFile) {
  auto dir = std::filesystem::temp_directory_path() / ("codex-cache-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_EQ(codex_models_cache_client_version(dir), std::nullopt);
  { std::ofstream(dir / "models_cache.json") << R"({"client_version":"0.41.0","models":[]})"; }
  EXPECT_EQ(codex_models_cache_client_version(dir), "0.41.0");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tallowby::models
