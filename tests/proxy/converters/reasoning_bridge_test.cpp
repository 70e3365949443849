// A reasoning item carried through an Anthropic thinking block's signature and read back.

#include "proxy/converters/reasoning_bridge.hpp"

#include <gtest/gtest.h>

#include "convert_cases.hpp"
#include "core/json_doc.hpp"
#include "core/json_sink.hpp"
#include "models/base64_text.hpp"

namespace tallowby::proxy::converters {
namespace {

using testing::J;
using testing::ordered;

// Builds a signature from any bytes: the prefix, then base64url. The refusal cases need this,
// since a message item or broken JSON cannot be put through reasoning_item_signature.
std::string envelope(std::string_view json_text) {
  return std::string(kReasoningSignaturePrefix) + models::base64url_encode(json_text);
}

TEST(ReasoningSignature, RoundTripKeepsTheFourMembersInOrder) {
  // Type comes fifth here and must come first in the result. The status and content members are
  // dropped, while the null summary is kept as null.
  const json::Value item = J(
      R"({"status":"completed","encrypted_content":"gAAA+/=","summary":null,"id":"rs_1","type":"reasoning","content":[]})");
  const auto sig = reasoning_item_signature(item);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(sig->starts_with(kReasoningSignaturePrefix));
  const std::string_view encoded = std::string_view(*sig).substr(kReasoningSignaturePrefix.size());
  // The URL alphabet writes - and _ where the standard one has + and /, and the = padding is left
  // out.
  EXPECT_EQ(encoded.find_first_of("=+/"), std::string_view::npos);
  const auto back = decode_reasoning_signature(*sig);
  ASSERT_TRUE(back);
  EXPECT_EQ(
      json::dump_compact(*back),
      ordered(R"({"type":"reasoning","id":"rs_1","summary":null,"encrypted_content":"gAAA+/="})"));
  EXPECT_FALSE(reasoning_item_signature(J(R"({"type":"message"})")));
}

// The signature written into a text is the string form's, quoted, after what the text held:
// items of every length modulo three, escapes and non-ASCII text in the members.
TEST(ReasoningSignature, WrittenIntoATextAsTheStringFormQuotes) {
  // The first item is 20 bytes long and ends two bytes past a group of three; the third is 30 and
  // ends on a group. The writer must close the base64 tail correctly in both.
  const char* const items[] = {
      R"({"type":"reasoning"})",
      R"({"type":"reasoning","id":"r"})",
      R"({"type":"reasoning","id":"rs"})",
      R"({"encrypted_content":"gAAA","x":1,"summary":[{"type":"summary_text","text":"a\"b\\c\n\u00e9 \u2192 \ud83d\ude00"}],"id":"rs_1","type":"reasoning"})",
      R"({"type":"reasoning","summary":[],"encrypted_content":"EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE"})",
      R"({"type":"reasoning","summary":{"nested":[1,2.5,true,null]}})",
  };
  for (const char* text : items) {
    SCOPED_TRACE(text);
    const auto doc = json::Document::parse(text);
    ASSERT_TRUE(doc);
    const auto signature = reasoning_item_signature(doc->root());
    ASSERT_TRUE(signature);
    // The sink starts on a string that already holds text, so a writer that overwrote or cleared
    // its target would show.
    std::string expected = "head";
    {
      json::Sink sink(expected);
      json::write_valid_string(sink, *signature);
      sink.finish();
    }
    std::string written = "head";
    json::Sink sink(written);
    EXPECT_TRUE(write_reasoning_item_signature(sink, doc->root()));
    sink.finish();
    EXPECT_EQ(written, expected);
  }
  const auto other = json::Document::parse(R"({"type":"message","id":"m"})");
  std::string written = "head";
  json::Sink sink(written);
  // A refused item may leave nothing behind, not even an opening quote, because the caller's text
  // is already in the same string.
  EXPECT_FALSE(write_reasoning_item_signature(sink, other->root()));
  sink.finish();
  EXPECT_EQ(written, "head");
}

TEST(ReasoningSignature, DecodingRejectsEverythingButTheExactForm) {
  const std::string good = envelope(R"({"type":"reasoning","id":"r"})");
  ASSERT_TRUE(decode_reasoning_signature(good));
  const std::string body = good.substr(kReasoningSignaturePrefix.size());
  // {"type":"reasoning"} is 20 bytes: its encoding leaves 2 spare bits in the last character.
  std::string trailing_bits = envelope(R"({"type":"reasoning"})");
  ASSERT_TRUE(decode_reasoning_signature(trailing_bits));
  // The last byte is }, 0x7D. Its low four bits 1101 and two spare zeros make 110100, digit 52,
  // written 0; adding one gives 1, digit 53. The decoded bytes are the same, so only a check of
  // the spare bits can refuse it.
  trailing_bits.back() += 1;  // sets a spare bit: the canonical last digit is a multiple of 4
  const std::string upper_prefix = "TALLOWBY-openai-reasoning-v1:" + body;
  struct Case {
    const char* name;
    std::optional<std::string> text;
  } cases[] = {
      {"no text", std::nullopt},
      {"padding", good + "="},
      {"trailing bits", trailing_bits},
      {"lone trailing character", good + "A"},
      {"foreign prefix", "sig-" + body},
      {"prefix in other case", upper_prefix},
      {"prefix alone", std::string(kReasoningSignaturePrefix)},
      {"standard alphabet", std::string(kReasoningSignaturePrefix) + "+/"},
      {"not reasoning", envelope(R"({"type":"message"})")},
      {"not json", envelope("{")},
      {"trailing text after json", envelope(R"({"type":"reasoning"} x)")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_reasoning_signature(c.text)) << c.name;
  }
  // Exactness is asked of the encoding, not of the JSON inside: space around the object passes,
  // where the x in the case above does not.
  EXPECT_TRUE(decode_reasoning_signature(envelope(" {\"type\":\"reasoning\"}\n"))) << "white space";
}

TEST(ReasoningSignature, ThinkingBlocksGiveTheirItemOnlyThroughSignatureOrData) {
  // The extra member is inside the signature but not among the members carried, so the item read
  // back is type and id alone.
  const std::string sig = envelope(R"({"type":"reasoning","id":"r","extra":1})");
  const auto from_thinking = thinking_block_to_reasoning_item(
      J(R"({"type":"thinking","thinking":"x","signature":")" + sig + "\"}"));
  ASSERT_TRUE(from_thinking);
  EXPECT_EQ(json::dump_compact(*from_thinking), R"({"type":"reasoning","id":"r"})");
  EXPECT_TRUE(
      thinking_block_to_reasoning_item(J(R"({"type":"redacted_thinking","data":")" + sig + "\"}")));
  // A signature that is not a string, one without the prefix, and a good one on a text block each
  // give no item: the block's type counts as well as the signature.
  EXPECT_FALSE(thinking_block_to_reasoning_item(J(R"({"type":"thinking","signature":5})")));
  EXPECT_FALSE(
      thinking_block_to_reasoning_item(J(R"({"type":"thinking","signature":"EqQBCkYIAR"})")));
  EXPECT_FALSE(
      thinking_block_to_reasoning_item(J(R"({"type":"text","signature":")" + sig + "\"}")));
}

TEST(ReasoningBridge, ReasoningItemsBecomeThinkingBlocks) {
  struct Case {
    const char* item;
    const char* block;  // "" for none
  } cases[] = {
      {R"({"type":"reasoning","summary":[{"type":"summary_text","text":"a"},{"type":"input_text","text":"x"},{"type":"reasoning_text","text":"b"}]})",
       R"({"type":"thinking","thinking":"ab"})"},
      {R"({"type":"reasoning","summary":[]})", ""},
      {R"({"type":"reasoning","encrypted_content":""})", ""},
      {R"({"type":"message","summary":[{"type":"summary_text","text":"a"}]})", ""},
  };
  for (const auto& c : cases) {
    // In the first case the texts a and b are joined with nothing between them and the input_text
    // part is skipped. An item with neither summary text nor encrypted content gives no block.
    auto block = reasoning_item_to_thinking_block(J(c.item));
    EXPECT_EQ(block ? json::dump_compact(*block) : "", c.block ? std::string(c.block) : "")
        << c.item;
  }
  const json::Value encrypted =
      J(R"({"type":"reasoning","id":"rs","summary":[],"encrypted_content":"e"})");
  auto block = reasoning_item_to_thinking_block(encrypted);
  ASSERT_TRUE(block);
  EXPECT_EQ((*block)["thinking"], "");
  // The item has just the four carried members, so decoding its signature gives back an equal
  // value. The thinking text is empty, yet present.
  EXPECT_EQ(decode_reasoning_signature((*block)["signature"].get<std::string>()), encrypted);
}

}  // namespace
}  // namespace tallowby::proxy::converters
