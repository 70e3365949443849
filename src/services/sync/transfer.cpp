/*
 * Works out a time limit that grows with the transfer size, reads length and etag headers that may
 * be absent or malformed, and gathers a streamed body in memory under a byte cap. The functions
 * share no state.
 */
#include "services/sync/transfer.hpp"

#include <charconv>

#include "core/deadline.hpp"

namespace tallowby::services::sync {

std::chrono::milliseconds transfer_timeout(std::uint64_t bytes) {
  return std::chrono::seconds(300 + bytes / 16384);
}

std::optional<std::uint64_t> announced_content_length(const proxy::HeaderList& headers) {
  auto value = proxy::header_value(headers, "content-length");
  if (!value || !proxy::is_visible_header_value(*value)) {
    return std::nullopt;
  }
  std::string_view digits = *value;
  if (digits.starts_with('+')) {
    // `from_chars` accepts no plus sign, so one is removed first; a second one fails the digit
    // test.
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Only digits are left here, so this catches overflow: 18446744073709551616 gives none, not a
  // wrapped value.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return n;
}

std::optional<std::string> usable_etag(const proxy::HeaderList& headers) {
  auto value = proxy::header_value(headers, "etag");
  if (!value || !proxy::is_visible_header_value(*value)) {
    return std::nullopt;
  }
  return std::string(*value);
}

awaitable<std::expected<std::string, BodyReadError>> read_body_bounded(
    proxy::UpstreamBody body, std::uint64_t max_bytes, std::chrono::milliseconds piece_wait) {
  using Out = std::expected<std::string, BodyReadError>;
  proxy::ByteStream stream = proxy::upstream_body_stream(std::move(body));
  std::string out;
  for (;;) {
    // The wait starts anew for each piece, so a slow but steady body is not ended here.
    auto next = co_await runtime::within(piece_wait, stream());
    if (!next) {
      co_return Out(std::unexpected(BodyReadError{BodyReadError::Kind::Stalled, {}}));
    }
    if (!*next) {
      co_return Out(std::move(out));
    }
    auto& item = **next;
    if (!item) {
      co_return Out(std::unexpected(BodyReadError{BodyReadError::Kind::Failed, item.error()}));
    }
    // The first test keeps the subtraction from wrapping; with a limit of 10 and 8 bytes held, 2
    // more pass and 3 are refused.
    if (item->size() > max_bytes || out.size() > max_bytes - item->size()) {
      co_return Out(std::unexpected(BodyReadError{BodyReadError::Kind::TooLarge, {}}));
    }
    out += *item;
  }
}

}  // namespace tallowby::services::sync
