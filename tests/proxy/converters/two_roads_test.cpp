// Each conversion that has a one-pass document road beside its tree road writes the same bytes
// on both wherever the document road answers, and drops the same kinds. The inputs are every JSON
// text the conversion tests hold: the raw string literals of their sources and the fixture files,
// sorted by shape (Messages requests, Responses requests, Chat answers, Responses answers). So a
// rule changed on one road and not on the other fails here, whichever test holds its case.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "convert_cases.hpp"
#include "core/json_doc.hpp"
#include "models/rewrite_settings.hpp"
#include "proxy/converters/anthropic_to_chat.hpp"
#include "proxy/converters/anthropic_to_chat_doc.hpp"
#include "proxy/converters/anthropic_to_responses_doc.hpp"
#include "proxy/converters/cache_injector.hpp"
#include "proxy/converters/chat_to_anthropic.hpp"
#include "proxy/converters/chat_to_anthropic_doc.hpp"
#include "proxy/converters/claude_reasoning.hpp"
#include "proxy/converters/claude_transform.hpp"
#include "proxy/converters/codex_anthropic.hpp"
#include "proxy/converters/codex_anthropic_request_doc.hpp"
#include "proxy/converters/codex_chat_request.hpp"
#include "proxy/converters/codex_chat_request_doc.hpp"
#include "proxy/converters/drop_tally.hpp"
#include "proxy/converters/responses_to_anthropic.hpp"
#include "proxy/converters/responses_to_anthropic_doc.hpp"
#include "test_source_dir.hpp"

namespace tallowby::proxy::converters {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The bodies of the raw string literals (R"delim( ... )delim") of a C++ source.
std::vector<std::string> raw_literals(const std::string& src) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = src.find("R\"", at)) != std::string::npos) {
    const bool starts_token =
        at == 0 || !(std::isalnum(static_cast<unsigned char>(src[at - 1])) || src[at - 1] == '_');
    const std::size_t open = src.find('(', at + 2);
    if (!starts_token || open == std::string::npos || open - (at + 2) > 16) {
      at += 2;
      continue;
    }
    const std::string close = ")" + src.substr(at + 2, open - (at + 2)) + "\"";
    const std::size_t end = src.find(close, open + 1);
    if (end == std::string::npos) {
      break;
    }
    out.push_back(src.substr(open + 1, end - open - 1));
    at = end + close.size();
  }
  return out;
}

struct Corpus {
  std::vector<std::string> messages_requests;
  std::vector<std::string> responses_requests;
  std::vector<std::string> chat_answers;
  std::vector<std::string> responses_answers;
};

bool is_array_member(const json::Value& v, const char* key) {
  return v.contains(key) && v[key].is_array();
}

void sort_into(Corpus& corpus, const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) {
    return;
  }
  const json::Value& v = *parsed;
  if (is_array_member(v, "messages") && !v.contains("input")) {
    corpus.messages_requests.push_back(text);
  } else if (v.contains("input") && (v["input"].is_array() || v["input"].is_string()) &&
             !v.contains("messages")) {
    corpus.responses_requests.push_back(text);
  } else if (is_array_member(v, "choices")) {
    corpus.chat_answers.push_back(text);
  } else if (is_array_member(v, "output")) {
    corpus.responses_answers.push_back(text);
  }
}

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    const fs::path dir = fs::path(tallowby::testing::source_dir()) / "tests/proxy/converters";
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) {
        files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      const std::string ext = file.extension().string();
      if (ext == ".json") {
        sort_into(out, read_all(file));
      } else if (ext == ".cpp" || ext == ".hpp") {
        for (const std::string& text : raw_literals(read_all(file))) {
          sort_into(out, text);
        }
      }
    }
    return out;
  }();
  return c;
}

// How many texts a road's document side answered, for the run's log line.
struct Tally {
  const char* road;
  std::size_t inputs = 0;
  std::size_t answered = 0;
  ~Tally() {
    std::cout << "[ two roads ] " << road << ": " << answered << " of " << inputs
              << " inputs written by the document road\n";
  }
};

using testing::chat_target;

TEST(TwoRoads, MessagesRequestToChat) {
  const ClaudeChatTarget targets[] = {
      chat_target("DeepSeek", "https://api.deepseek.com"),
      chat_target("My relay", "https://llm.example.com/v1"),
      {.policy = {.provider_name = "Relay"}, .explicit_cache_key = "key-1", .copilot = true},
  };
  Tally tally{"Messages request -> Chat"};
  for (const std::string& text : corpus().messages_requests) {
    for (const ClaudeChatTarget& target : targets) {
      ++tally.inputs;
      auto doc = json::Document::parse(text);
      ASSERT_TRUE(doc.has_value()) << text;
      DropTally fast_dropped;
      const auto fast = claude_request_to_chat_text(doc->root(), target, fast_dropped);
      DropTally sorted_dropped;
      const auto sorted =
          claude_request_to_chat_text(doc->root(), target, sorted_dropped, nullptr, true);
      if (!fast) {
        continue;
      }
      ++tally.answered;
      DropTally tree_dropped;
      const json::Value tree = claude_request_to_chat(*json::parse(text), target, tree_dropped);
      EXPECT_EQ(*fast, json::dump_compact(tree)) << text;
      if (sorted) {
        EXPECT_EQ(*sorted, json::dump_sorted(tree)) << text;
      }
      EXPECT_EQ(fast_dropped.summary(), tree_dropped.summary()) << text;
    }
  }
  EXPECT_GT(tally.answered, 0u);
}

TEST(TwoRoads, MessagesRequestToResponses) {
  ClaudeTransformTarget plain;
  plain.chat = chat_target("My relay", "https://llm.example.com/v1");
  ClaudeTransformTarget codex = plain;
  codex.codex_oauth = true;
  codex.session_key = "session-1";
  const ClaudeTransformTarget* targets[] = {&plain, &codex};
  Tally tally{"Messages request -> Responses"};
  for (const std::string& text : corpus().messages_requests) {
    for (const ClaudeTransformTarget* target : targets) {
      ++tally.inputs;
      auto doc = json::Document::parse(text);
      ASSERT_TRUE(doc.has_value()) << text;
      DropTally fast_dropped;
      const auto fast = claude_request_to_responses_text(doc->root(), *target, fast_dropped);
      DropTally sorted_dropped;
      const auto sorted =
          claude_request_to_responses_text(doc->root(), *target, sorted_dropped, nullptr, true);
      if (!fast) {
        continue;
      }
      ++tally.answered;
      DropTally tree_dropped;
      auto tree =
          transform_claude_request(*json::parse(text), *target, "openai_responses", tree_dropped);
      ASSERT_TRUE(tree.has_value()) << text << ": " << tree.error().message;
      EXPECT_EQ(*fast, json::dump_compact(*tree)) << text;
      if (sorted) {
        EXPECT_EQ(*sorted, json::dump_sorted(*tree)) << text;
      }
      EXPECT_EQ(fast_dropped.summary(), tree_dropped.summary()) << text;
    }
  }
  EXPECT_GT(tally.answered, 0u);
}

TEST(TwoRoads, ResponsesRequestToChat) {
  Tally tally{"Responses request -> Chat"};
  for (const std::string& text : corpus().responses_requests) {
    for (const bool keep_reasoning_content : {false, true}) {
      ++tally.inputs;
      auto doc = json::Document::parse(text);
      ASSERT_TRUE(doc.has_value()) << text;
      DropTally fast_dropped;
      const auto fast = responses_to_chat_request_text(doc->root(), nullptr,
                                                       keep_reasoning_content, fast_dropped);
      if (!fast) {
        continue;
      }
      ++tally.answered;
      DropTally tree_dropped;
      const json::Value tree = responses_to_chat_request(*json::parse(text), nullptr,
                                                         keep_reasoning_content, tree_dropped);
      EXPECT_EQ(*fast, json::dump_sorted(tree)) << text;
      EXPECT_EQ(fast_dropped.summary(), tree_dropped.summary()) << text;
    }
  }
  EXPECT_GT(tally.answered, 0u);
}

TEST(TwoRoads, ResponsesRequestToMessages) {
  Tally tally{"Responses request -> Messages"};
  for (const std::string& text : corpus().responses_requests) {
    for (const bool cache : {true, false}) {
      ++tally.inputs;
      auto doc = json::Document::parse(text);
      ASSERT_TRUE(doc.has_value()) << text;
      CodexAnthropicEdits edits;
      edits.strip_one_m = false;
      edits.cache_breakpoints = cache;
      DropTally fast_dropped;
      const auto fast = codex_request_to_anthropic_text(doc->root(), edits, fast_dropped);
      if (!fast) {
        continue;
      }
      ++tally.answered;
      DropTally tree_dropped;
      auto tree = responses_to_anthropic_request(*json::parse(text), edits.default_max_tokens,
                                                 tree_dropped);
      ASSERT_TRUE(tree.has_value()) << text << ": " << tree.error();
      const std::string* model = json::find_string(*tree, "model");
      add_adaptive_thinking(*tree, model != nullptr ? std::optional<std::string>(*model)
                                                    : std::nullopt);
      models::OptimizerConfig config;
      config.enabled = true;
      config.cache_injection = cache;
      inject_cache_breakpoints(*tree, config);
      EXPECT_EQ(fast->text, json::dump_sorted(*tree)) << text;
      EXPECT_EQ(fast_dropped.summary(), tree_dropped.summary()) << text;
    }
  }
  EXPECT_GT(tally.answered, 0u);
}

TEST(TwoRoads, ChatAnswerToMessage) {
  const std::optional<std::string> models[] = {std::nullopt, std::string("claude-sonnet-4-5")};
  Tally tally{"Chat answer -> Messages"};
  for (const std::string& text : corpus().chat_answers) {
    for (const auto& model : models) {
      ++tally.inputs;
      auto doc = json::Document::parse(text);
      ASSERT_TRUE(doc.has_value()) << text;
      const auto fast = chat_answer_to_anthropic_text(doc->root(), model, text.size());
      if (!fast) {
        continue;
      }
      ++tally.answered;
      DropTally dropped;
      auto tree = chat_response_to_anthropic(*json::parse(text), model, dropped);
      ASSERT_TRUE(tree.has_value()) << text << ": " << tree.error();
      EXPECT_EQ(fast->text, json::dump_compact(*tree)) << text;
    }
  }
  EXPECT_GT(tally.answered, 0u);
}

TEST(TwoRoads, ResponsesAnswerToMessage) {
  const std::optional<std::string> models[] = {std::nullopt, std::string("claude-sonnet-4-5")};
  const std::optional<std::string> search_tools[] = {std::nullopt, std::string("web_search")};
  Tally tally{"Responses answer -> Messages"};
  for (const std::string& text : corpus().responses_answers) {
    for (const auto& model : models) {
      for (const auto& tool : search_tools) {
        ++tally.inputs;
        auto doc = json::Document::parse(text);
        ASSERT_TRUE(doc.has_value()) << text;
        const auto fast =
            responses_answer_to_anthropic_text(doc->root(), tool, std::nullopt, model, text.size());
        if (!fast) {
          continue;
        }
        ++tally.answered;
        DropTally dropped;
        auto tree = responses_to_anthropic(*json::parse(text), tool, std::nullopt, dropped);
        ASSERT_TRUE(tree.has_value()) << text << ": " << tree.error();
        if (model) {
          (*tree)["model"] = *model;
        }
        EXPECT_EQ(fast->text, json::dump_compact(*tree)) << text;
      }
    }
  }
  EXPECT_GT(tally.answered, 0u);
}

}  // namespace
}  // namespace tallowby::proxy::converters
