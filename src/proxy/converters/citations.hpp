#pragma once
// url_citation annotations of a Responses text as markdown: each citation that can be placed
// turns its span into a link, the others are listed on one "Sources: " line after the text. A
// URL is linked once, never inside code or an existing link. The whole-answer conversion and
// the stream's text reconciliation call it.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_doc.hpp"
#include "core/json_sink.hpp"

namespace tallowby::proxy::converters {

// The text with its citations placed; unchanged when no annotation is a usable url_citation.
// An empty text gives either the empty text or the "Sources: " line alone.
std::string annotations_to_citations(std::string_view text,
                                     std::span<const json::Value> annotations);
// The same, read from the annotations' nodes in a compact document.
std::string annotations_to_citations(std::string_view text,
                                     std::span<const json::Node> annotations);
// That text written into `out` as json::write_valid_string writes it, without a string of its
// own on the heap while it is small.
void write_citations_string(json::Sink& out, std::string_view text,
                            std::span<const json::Node> annotations);

// The link form of an http(s) URL (trimmed; "\", " ", "(", ")", "<", ">" percent-encoded), or
// none for another scheme or a control character.
std::optional<std::string> sanitize_citation_url(std::string_view url);
// Link text with white space as one blank, controls as U+FFFD, "&<>" as entities and other
// ASCII punctuation behind a backslash.
std::string escape_link_text(std::string_view text);
// The byte offset of the character at `index` (Unicode scalar values); the text's length for
// an index equal to the character count, none beyond it.
std::optional<std::size_t> char_index_to_byte_offset(std::string_view text, std::size_t index);
// "http://" or "https://", ASCII case-insensitively.
bool has_http_scheme(std::string_view text);

}  // namespace tallowby::proxy::converters
