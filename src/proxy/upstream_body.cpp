#include "proxy/upstream_body.hpp"

#include <algorithm>
#include <charconv>

#include "core/deadline.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "proxy/body_budget.hpp"

namespace tallowby::proxy {
namespace {

// The largest announced length a whole-body read allocates before the bytes arrive.
constexpr std::uint64_t kAnnouncedLengthAhead = 16ull * 1024 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::vector<std::string_view> header_values(const HeaderList& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& h : headers) {
    if (core::ascii_iequals(h.name, name)) {
      out.emplace_back(h.value);
    }
  }
  return out;
}

std::optional<std::string_view> header_value(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (core::ascii_iequals(h.name, name)) {
      return std::string_view(h.value);
    }
  }
  return std::nullopt;
}

void remove_header(HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return core::ascii_iequals(h.name, name); });
}

bool is_visible_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

bool is_header_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Chosen by length so that a header costs at most two comparisons.
bool is_hop_by_hop_header(std::string_view name) {
  switch (name.size()) {
    case 2:
      return core::ascii_iequals(name, "te");
    case 7:
      return core::ascii_iequals(name, "trailer") || core::ascii_iequals(name, "upgrade");
    case 8:
      return core::ascii_iequals(name, "trailers");
    case 10:
      return core::ascii_iequals(name, "connection") || core::ascii_iequals(name, "keep-alive");
    case 16:
      return core::ascii_iequals(name, "proxy-connection");
    case 17:
      return core::ascii_iequals(name, "transfer-encoding");
    case 18:
      return core::ascii_iequals(name, "proxy-authenticate");
    case 19:
      return core::ascii_iequals(name, "proxy-authorization");
    default:
      return false;
  }
}

std::vector<std::string> connection_listed_names(const HeaderList& headers) {
  // Only values of visible text count, and only pieces that are header names.
  std::vector<std::string> listed;
  for (const auto& h : headers) {
    if (h.name.size() != 10 || !core::ascii_iequals(h.name, "connection") ||
        !is_visible_header_value(h.value)) {
      continue;
    }
    std::string_view v = h.value;
    while (true) {
      const std::size_t comma = v.find(',');
      const std::string_view piece = trim(v.substr(0, comma));
      if (is_header_name(piece)) {
        listed.emplace_back(piece);
      }
      if (comma == std::string_view::npos) {
        break;
      }
      v.remove_prefix(comma + 1);
    }
  }
  return listed;
}

bool is_connection_listed(std::string_view name, const std::vector<std::string>& listed) {
  return std::ranges::any_of(listed,
                             [&](const std::string& n) { return core::ascii_iequals(name, n); });
}

void strip_hop_by_hop_headers(HeaderList& headers) {
  const std::vector<std::string> listed = connection_listed_names(headers);
  std::erase_if(headers, [&](const Header& h) {
    return is_hop_by_hop_header(h.name) ||
           std::ranges::any_of(listed, [&](const std::string& n) {
             return core::ascii_iequals(h.name, n);
           });
  });
}

void remove_body_framing_headers(HeaderList& headers) {
  remove_header(headers, "content-encoding");
  remove_header(headers, "content-length");
  remove_header(headers, "transfer-encoding");
}

std::optional<std::uint64_t> announced_body_length(const HeaderList& headers) {
  if (header_value(headers, "transfer-encoding")) {
    return std::nullopt;
  }
  const auto value = header_value(headers, "content-length");
  if (!value) {
    return std::nullopt;
  }
  const std::string_view digits = trim(*value);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return n;
}

ByteStream upstream_body_stream(UpstreamBody body) {
  if (body.stream) {
    return std::move(body.stream);
  }
  auto state = std::make_shared<std::optional<std::string>>(std::move(body.buffered));
  return [state]() -> awaitable<std::optional<BodyItem>> {
    if (!state->has_value()) {
      co_return std::nullopt;
    }
    std::string bytes = std::move(**state);
    state->reset();
    co_return BodyItem(std::move(bytes));
  };
}

UpstreamBody reassembled_body(std::vector<std::string> parts, std::optional<ByteStream> rest) {
  struct State {
    std::vector<std::string> parts;
    std::size_t next = 0;
    std::optional<ByteStream> rest;
  };
  auto state = std::make_shared<State>(State{std::move(parts), 0, std::move(rest)});
  UpstreamBody out;
  out.stream = [state]() -> awaitable<std::optional<BodyItem>> {
    if (state->next < state->parts.size()) {
      co_return BodyItem(std::move(state->parts[state->next++]));
    }
    if (state->rest) {
      co_return co_await (*state->rest)();
    }
    co_return std::nullopt;
  };
  return out;
}

bool is_body_budget_error(const ProxyError& e) {
  return e.kind == ProxyErrorKind::InternalError && e.message == kBodyBudgetExhausted;
}

std::uint64_t parsed_body_ceiling(const BodyBudget& budget) { return budget.limit() / 2; }

ProxyResult<std::shared_ptr<void>> reserve_parsed_body(BodyBudget* budget,
                                                       std::uint64_t body_bytes) {
  if (budget == nullptr) {
    return std::shared_ptr<void>();
  }
  // A large body's tree is counted at less than its estimate: a body the server took must fit
  // when nothing else is in flight.
  const std::uint64_t ceiling = parsed_body_ceiling(*budget);
  const std::uint64_t bytes = body_bytes > ceiling
                                  ? budget->limit() + 1
                                  : std::min(body_bytes * kParsedBodyFactor, ceiling - body_bytes);
  auto r = budget->try_reserve(bytes);
  if (!r) {
    return std::unexpected(ProxyError::internal(std::string(kBodyBudgetExhausted)));
  }
  return std::make_shared<BodyBudget::Reservation>(std::move(*r));
}

namespace {

ProxyError budget_exhausted() { return ProxyError::internal(std::string(kBodyBudgetExhausted)); }

}  // namespace

// A named namespace: a class or coroutine frame of this file holds the type, and g++ asks
// a field's type to have linkage wherever the file is not the unit's main file.
namespace upstream_body_detail {

// A whole body as its pieces come, counted against the budget.
class BodyCollector {
 public:
  // The budget error when not even an empty reservation can be had.
  static ProxyResult<BodyCollector> start(BodyBudget* budget) {
    BodyCollector c;
    if (budget != nullptr) {
      auto r = budget->try_reserve(0);
      if (!r) {
        return std::unexpected(budget_exhausted());
      }
      c.reservation_ = std::make_shared<BodyBudget::Reservation>(std::move(*r));
    }
    return c;
  }

  // Appending the pieces as they come would grow the text by doubling: a copy per step, and a
  // last allocation of up to twice the body. An announced length is allocated (and counted)
  // once instead; a budget that cannot spare it now leaves the body to grow as it arrives. So
  // that an upstream cannot hold budget with a length it never sends, only answers of ordinary
  // size are allocated ahead.
  void expect(const UpstreamBody& body, std::uint64_t limit) {
    if (body.stream && body.announced_length && *body.announced_length > 0 &&
        *body.announced_length <= std::min(limit, kAnnouncedLengthAhead) &&
        (!reservation_ || reservation_->grow(*body.announced_length))) {
      counted_ = *body.announced_length;
      ahead_ = static_cast<std::size_t>(counted_);
    }
  }

  // The error that ends the read, if the piece cannot be held.
  std::optional<ProxyError> add(std::string& chunk, std::uint64_t limit) {
    const std::uint64_t size = out_.bytes.size() + chunk.size();
    if (size > limit) {
      return ProxyError::upstream_body_too_large(size);
    }
    if (size > counted_) {
      if (reservation_ && !reservation_->grow(size - counted_)) {
        return budget_exhausted();
      }
      counted_ = size;
    }
    if (out_.bytes.empty()) {
      // A body read before, or a first piece with room for the announced length, is taken
      // over, not copied; otherwise the announced length is allocated once, here.
      if (chunk.capacity() >= ahead_) {
        out_.bytes = std::move(chunk);
        return std::nullopt;
      }
      out_.bytes.reserve(std::max(chunk.size(), ahead_));
    }
    out_.bytes += chunk;
    return std::nullopt;
  }

  CollectedBody finish() && {
    out_.reservation = std::move(reservation_);
    return std::move(out_);
  }

 private:
  std::shared_ptr<BodyBudget::Reservation> reservation_;
  CollectedBody out_;
  std::uint64_t counted_ = 0;
  std::size_t ahead_ = 0;  // the announced length, allocated with the first piece
};

}  // namespace upstream_body_detail

namespace {

using upstream_body_detail::BodyCollector;

}  // namespace

std::optional<ProxyResult<CollectedBody>> collect_buffered_body(UpstreamBody& body,
                                                                std::uint64_t limit,
                                                                BodyBudget* budget) {
  if (body.stream) {
    return std::nullopt;
  }
  auto collector = BodyCollector::start(budget);
  if (!collector) {
    return std::unexpected(std::move(collector.error()));
  }
  std::string bytes = std::move(body.buffered);
  if (auto failed = collector->add(bytes, limit)) {
    return std::unexpected(std::move(*failed));
  }
  return std::move(*collector).finish();
}

awaitable<ProxyResult<CollectedBody>> collect_upstream_body(UpstreamBody body, std::uint64_t limit,
                                                            BodyBudget* budget) {
  if (auto now = collect_buffered_body(body, limit, budget)) {
    co_return std::move(*now);
  }
  auto collector = BodyCollector::start(budget);
  if (!collector) {
    co_return std::unexpected(std::move(collector.error()));
  }
  collector->expect(body, limit);
  ByteStream stream = std::move(body.stream);
  while (true) {
    std::optional<BodyItem> item = co_await stream();
    if (!item) {
      break;
    }
    if (!item->has_value()) {
      co_return std::unexpected(
          ProxyError::forward_failed("Failed to read response body: " + item->error()));
    }
    if (auto failed = collector->add(**item, limit)) {
      co_return std::unexpected(std::move(*failed));
    }
  }
  co_return std::move(*collector).finish();
}

UpstreamResponse wrap_response_completion(UpstreamResponse response, ResponseCompletionHook hook) {
  if (response.completion_hook) {
    auto first = std::move(*response.completion_hook);
    response.completion_hook = [first = std::move(first),
                                second = std::move(hook)]() -> awaitable<void> {
      co_await first();
      co_await second();
    };
  } else {
    response.completion_hook = std::move(hook);
  }
  return response;
}

std::optional<std::string_view> content_type_of(const HeaderList& headers) {
  auto v = header_value(headers, "content-type");
  if (!v || !is_visible_header_value(*v)) {
    return std::nullopt;
  }
  return v;
}

bool is_event_stream(const HeaderList& headers) {
  auto ct = content_type_of(headers);
  return ct && ct->find("text/event-stream") != std::string::npos;
}

bool starts_as_event_stream(const HeaderList& headers) {
  auto ct = content_type_of(headers);
  return ct && ct->starts_with("text/event-stream");
}

bool is_json_content_type(const HeaderList& headers) {
  auto ct = content_type_of(headers);
  if (!ct) {
    return false;
  }
  std::string_view media = *ct;
  media = trim(media.substr(0, media.find(';')));
  constexpr std::string_view kSuffix = "+json";
  return core::ascii_iequals(media, "application/json") ||
         (media.size() >= kSuffix.size() &&
          core::ascii_iequals(media.substr(media.size() - kSuffix.size()), kSuffix));
}

awaitable<std::optional<ProxyResult<CollectedBody>>> collect_upstream_body_until(
    UpstreamBody body, std::uint64_t limit, BodyBudget* budget,
    std::chrono::steady_clock::time_point deadline) {
  if (auto now = collect_buffered_body(body, limit, budget)) {
    co_return std::move(*now);
  }
  auto collect = collect_upstream_body(std::move(body), limit, budget);
  co_return co_await runtime::within(deadline, std::move(collect));
}

}  // namespace tallowby::proxy
