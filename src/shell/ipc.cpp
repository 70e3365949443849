#include "shell/ipc.hpp"

#include <charconv>
#include <exception>
#include <mutex>

#include "core/log.hpp"
#include "shell/application.hpp"

namespace tallowby::shell {

struct Responder::State {
  State(Sink s, BytesSink b) : sink(std::move(s)), bytes_sink(std::move(b)) {}
  ~State() {
    if (!answered && sink) {
      try {
        sink(false, kUnansweredText);
      } catch (...) {
        TLOG_ERROR("tallowby_lib", "answering a dropped call failed");
      }
    }
  }

  // Takes the right to answer; only the first caller gets it.
  bool claim() {
    std::lock_guard lk(mu);
    if (answered) {
      return false;
    }
    answered = true;
    return true;
  }

  std::mutex mu;  // guards answered
  bool answered = false;
  Sink sink;             // set once at construction
  BytesSink bytes_sink;  // set once at construction; may be empty
};

Responder::Responder(Sink sink, BytesSink bytes_sink)
    : state_(std::make_shared<State>(std::move(sink), std::move(bytes_sink))) {}

void Responder::resolve(const json::Value& value) const {
  std::string text;
  try {
    text = json::dump_compact(value);
  } catch (const std::exception& e) {
    reject(e.what());
    return;
  }
  resolve_raw(std::move(text));
}

void Responder::resolve_raw(std::string json_text) const {
  if (state_ && state_->claim() && state_->sink) {
    state_->sink(true, std::move(json_text));
  }
}

void Responder::resolve_bytes(std::string bytes) const {
  if (!state_ || !state_->claim()) {
    return;
  }
  if (state_->bytes_sink) {
    state_->bytes_sink(std::move(bytes));
  } else if (state_->sink) {
    state_->sink(true, std::move(bytes));
  }
}

void Responder::reject(std::string text) const {
  if (state_ && state_->claim() && state_->sink) {
    state_->sink(false, std::move(text));
  }
}

bool Responder::answered() const {
  if (!state_) {
    return false;
  }
  std::lock_guard lk(state_->mu);
  return state_->answered;
}

Channel::Channel(std::shared_ptr<Application> app, std::string window_label, std::uint64_t id)
    : app_(std::move(app)),
      window_label_(std::move(window_label)),
      id_(id),
      next_index_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

std::optional<std::uint64_t> Channel::parse(std::string_view value) {
  const std::string_view prefix = kPrefix;
  if (!value.starts_with(prefix)) {
    return std::nullopt;
  }
  std::string_view digits = value.substr(prefix.size());
  if (digits.empty()) {
    return std::nullopt;
  }
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return id;
}

bool Channel::send(const json::Value& message) const {
  if (!app_ || !next_index_) {
    return false;
  }
  return app_->send_channel(window_label_, id_, next_index_->fetch_add(1), message);
}

}  // namespace tallowby::shell
