#pragma once
// The privacy filter: masks personal data and secrets in the text of a request body, in place,
// before it leaves the machine. One walk serves Anthropic Messages, Chat Completions, Responses
// and Gemini bodies. Called by the upstream attempt for every pass it makes over a body.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "proxy/privacy_filter/redaction.hpp"

namespace tallowby::proxy::privacy_filter {

struct SecretDetector;

struct RedactedText {
  std::optional<std::string> text;  // absent when nothing was replaced
  std::size_t count = 0;
};
// Collects, merges and masks the findings of one text.
RedactedText redact_text(const SecretDetector& detector, std::string_view text,
                         const RedactionMasks& masks);

// Masks the body's user-side text in place and answers the number of replacements; tool results
// only with `filter_tool_results`. Builds the shared detector on first use.
std::size_t filter_request_body(json::Value& body, const RedactionMasks& masks,
                                bool filter_tool_results);

// The process-wide detector, built at most once (concurrent first callers wait for the build).
const SecretDetector& shared_secret_detector();
// Builds the shared detector ahead of the first filtered request.
void warm_up_privacy_filter();

}  // namespace tallowby::proxy::privacy_filter
