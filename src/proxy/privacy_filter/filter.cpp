/*
 * Masks personal data and secrets inside a JSON request body, in place, and counts the
 * replacements. `filter_request_body` sets up a `Walk`, whose `body` looks for the known keys of
 * the request formats side by side, without first deciding which format it has. The strings it
 * picks go through `redact_text`, which runs both detectors over the original text, merges
 * overlapping spans and builds a masked copy. The count gathers in the walk's `total`, while the
 * detector is one shared object that is built once and only read here.
 */
#include "proxy/privacy_filter/filter.hpp"

#include <algorithm>

#include "proxy/privacy_filter/pii.hpp"
#include "proxy/privacy_filter/responses_items.hpp"
#include "proxy/privacy_filter/secrets.hpp"
#include "proxy/rewriters/codex_compaction.hpp"

namespace tallowby::proxy::privacy_filter {
namespace {

using namespace std::string_view_literals;

// Lives for one call: it holds references to the detector and the masks, so both must outlast it.
// `total` also grows through the recursive calls.
struct Walk {
  const SecretDetector& detector;
  const RedactionMasks& masks;
  bool tool_results;
  std::size_t total = 0;

  void string_value(json::Value& v) {
    if (!v.is_string()) {
      return;
    }
    RedactedText r = redact_text(detector, v.get_ref<const std::string&>(), masks);
    // Without a replacement the value stays untouched. `r.text` owns its bytes, so it does not
    // depend on the string being overwritten.
    if (r.text) {
      v = std::move(*r.text);
      total += r.count;
    }
  }

  void member_string(json::Value& object, std::string_view key) {
    if (auto it = object.find(key); it != object.end()) {
      string_value(*it);
    }
  }

  // A string, or a list of content parts of which the text ones (and, with tool results on,
  // the tool results) are masked.
  void content_value(json::Value& v) {
    if (v.is_string()) {
      string_value(v);
      return;
    }
    if (!v.is_array()) {
      return;
    }
    for (json::Value& part : v) {
      if (!part.is_object()) {
        continue;
      }
      const std::string* type = json::find_string(part, "type");
      // Parts without a string "type" are passed over, as are types not named below, so their data
      // stays as it came.
      if (type == nullptr) {
        continue;
      }
      if (*type == "text" || *type == "input_text" || *type == "output_text") {
        member_string(part, "text");
      } else if (*type == "tool_result" && tool_results) {
        // A tool result's content is read in the same two shapes as a message's, a string or a
        // list of parts, hence the recursion.
        if (auto it = part.find("content"); it != part.end()) {
          content_value(*it);
        }
      }
    }
  }

  // Iterating over an object yields its values, so member names are not masked, and neither are
  // numbers.
  void deep_strings(json::Value& v) {
    if (v.is_string()) {
      string_value(v);
    } else if (v.is_structured()) {
      for (json::Value& e : v) {
        deep_strings(e);
      }
    }
  }

  void gemini_content(json::Value& content) {
    if (!content.is_object()) {
      return;
    }
    // Model turns are skipped, but content without a role is masked; the system instruction comes
    // through here too and may have none.
    if (const std::string* role = json::find_string(content, "role");
        role != nullptr && (*role == "model" || *role == "assistant")) {
      return;
    }
    auto parts = content.find("parts");
    if (parts == content.end() || !parts->is_array()) {
      return;
    }
    for (json::Value& part : *parts) {
      if (!part.is_object()) {
        continue;
      }
      const json::Value* thought = json::find_member(part, "thought");
      // Thought parts and parts carrying a signature are skipped whole, function response
      // included, so a signature still travels with the content it came with.
      if ((thought != nullptr && thought->is_boolean() && thought->get<bool>()) ||
          part.contains("thoughtSignature") || part.contains("thought_signature")) {
        continue;
      }
      member_string(part, "text");
      if (!tool_results) {
        continue;
      }
      // The snake_case spelling is tried only when the camelCase one is missing.
      auto fr = part.find("functionResponse");
      if (fr == part.end()) {
        fr = part.find("function_response");
      }
      if (fr != part.end() && fr->is_object()) {
        if (auto response = fr->find("response"); response != fr->end()) {
          deep_strings(*response);
        }
      }
    }
  }

  // Masks the summary held in a marker by taking it out, redacting it and building a new marker.
  // Content that is no such marker stays as it is. The count is returned without touching `total`;
  // the callback in `body` adds it.
  std::size_t compaction_item(json::Value& item) {
    auto it = item.find("encrypted_content");
    if (it == item.end() || !it->is_string()) {
      return 0;
    }
    std::optional<std::string> summary =
        rewriters::compaction_marker(it->get_ref<const std::string&>());
    if (!summary) {
      return 0;
    }
    RedactedText r = redact_text(detector, *summary, masks);
    if (!r.text) {
      return 0;
    }
    *it = rewriters::build_compaction_marker(*r.text);
    return r.count;
  }

  void messages(json::Value& list) {
    if (!list.is_array()) {
      return;
    }
    for (json::Value& m : list) {
      if (!m.is_object()) {
        continue;
      }
      // A message without a role, or with one not named here, such as "system", is masked like
      // user text.
      if (const std::string* role = json::find_string(m, "role")) {
        if (*role == "assistant" || *role == "model") {
          continue;
        }
        if ((*role == "tool" || *role == "function") && !tool_results) {
          continue;
        }
      }
      if (auto c = m.find("content"); c != m.end()) {
        content_value(*c);
      }
    }
  }

  void body(json::Value& b) {
    // A nested request is walked as a body of its own and adds to the same `total`.
    for (std::string_view key : {"generateContentRequest"sv, "generate_content_request"sv}) {
      if (auto nested = b.find(key); nested != b.end() && nested->is_object()) {
        body(*nested);
      }
    }
    if (auto it = b.find("system"); it != b.end()) {
      content_value(*it);
    }
    if (auto it = b.find("messages"); it != b.end()) {
      messages(*it);
    }
    member_string(b, "instructions");
    if (auto it = b.find("input"); it != b.end()) {
      if (it->is_array()) {
        ItemMasking masking;
        // `content_value` adds to `total` itself, so this callback only reports the growth: from 3
        // to 5 it answers 2.
        masking.redact_value = [this](json::Value& v) {
          const std::size_t before = total;
          content_value(v);
          return total - before;
        };
        // `compaction_item` leaves `total` alone, so its count is added here; the callback above
        // must not do the same, or it would count twice.
        masking.redact_compaction_item = [this](json::Value& item) {
          const std::size_t n = compaction_item(item);
          total += n;
          return n;
        };
        masking.filter_tool_results = tool_results;
        redact_responses_input_items(*it, masking);
      } else {
        string_value(*it);
      }
    }
    if (auto it = b.find("contents"); it != b.end() && it->is_array()) {
      for (json::Value& c : *it) {
        gemini_content(c);
      }
    }
    for (std::string_view key : {"systemInstruction"sv, "system_instruction"sv}) {
      if (auto it = b.find(key); it != b.end()) {
        gemini_content(*it);
      }
    }
    member_string(b, "prompt");
    if (auto it = b.find("commands"); it != b.end() && it->is_object()) {
      for (auto& [name, list] : it->items()) {
        if (!list.is_array()) {
          continue;
        }
        for (json::Value& e : list) {
          if (e.is_object()) {
            member_string(e, "q");
          }
        }
      }
    }
  }
};

}  // namespace

// `redact_text` looks a mask up by the kind of the finding, so each list must keep the same order.
// The language is compared exactly: "zh-CN" gets the English masks.
RedactionMasks masks_for_language(std::string_view language) {
  if (language == "zh-TW") {
    return {{"[電子郵件]", "[電話]", "[身分證]", "[銀行卡]", "[IP]", "[金鑰]"}};
  }
  if (language == "zh") {
    return {{"[邮箱]", "[电话]", "[身份证]", "[银行卡]", "[IP]", "[密钥]"}};
  }
  if (language == "ja") {
    return {{"[メール]", "[電話番号]", "[身分証]", "[銀行カード]", "[IP]", "[シークレット]"}};
  }
  if (language == "tr") {
    return {{"[E-POSTA]", "[TELEFON]", "[KİMLİK_NO]", "[BANKA_KARTI]", "[IP]", "[GİZLİ_ANAHTAR]"}};
  }
  return {{"[EMAIL]", "[PHONE]", "[ID_CARD]", "[BANK_CARD]", "[IP]", "[SECRET]"}};
}

RedactedText redact_text(const SecretDetector& detector, std::string_view text,
                         const RedactionMasks& masks) {
  Findings findings = detect_pii(text);
  Findings secrets = detect_secrets(detector, text);
  if (findings.empty() && secrets.empty()) {
    return {};
  }
  findings.insert(findings.end(), secrets.begin(), secrets.end());
  // Earlier start first, and the longer span first on a tie; being stable, the sort keeps personal
  // data ahead of a secret with the same span. This order decides whose mask a merged span gets.
  std::ranges::stable_sort(findings, [](const RedactionSpan& a, const RedactionSpan& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  Findings merged;
  for (const RedactionSpan& f : findings) {
    // Overlapping spans become one under the kind of the first: 5..10 and 8..20 give 5..20. Spans
    // that only touch, such as 5..10 and 10..15, stay apart and get a mask each.
    if (!merged.empty() && f.start < merged.back().end) {
      merged.back().end = std::max(merged.back().end, f.end);
    } else {
      merged.push_back(f);
    }
  }
  RedactedText out;
  std::string result;
  std::size_t copied = 0;
  for (const RedactionSpan& s : merged) {
    const std::string_view mask = masks[s.kind];
    // A finding that already reads as its own mask is neither replaced nor counted, so a repeated
    // pass does not report it again. `copied` stays put, and the next append carries the text
    // over.
    if (text.substr(s.start, s.end - s.start) == mask) {
      continue;
    }
    if (out.count == 0) {
      result.reserve(text.size());
    }
    result.append(text.substr(copied, s.start - copied));
    result.append(mask);
    copied = s.end;
    ++out.count;
  }
  if (out.count > 0) {
    result.append(text.substr(copied));
    out.text = std::move(result);
  }
  return out;
}

// If loading the rules throws, the static stays uninitialised and the next caller tries again.
const SecretDetector& shared_secret_detector() {
  // Built once, kept until exit: requests hold references to it.
  static const SecretDetector* detector = new SecretDetector(load_embedded_secret_rules());
  return *detector;
}

void warm_up_privacy_filter() { (void)shared_secret_detector(); }

std::size_t filter_request_body(json::Value& body, const RedactionMasks& masks,
                                bool filter_tool_results) {
  // Returns before the shared detector is asked for, so a body that is no object does not trigger
  // its build.
  if (!body.is_object()) {
    return 0;
  }
  Walk walk{shared_secret_detector(), masks, filter_tool_results};
  walk.body(body);
  return walk.total;
}

}  // namespace tallowby::proxy::privacy_filter
