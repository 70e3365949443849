#pragma once
// What the bridge hands to the command dispatcher for one interface call, and
// the one-shot responder and channels through which the call is answered.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::shell {

class Application;

// Delivers exactly one answer for a call. Copies share the same one-shot state;
// answers after the first are ignored. When the last copy goes away unanswered
// the call fails with kUnansweredText, so that no call is left hanging.
class Responder {
 public:
  static constexpr const char* kUnansweredText = "call dropped without an answer";

  // ok: success with `body` = JSON text of the value; !ok: failure text.
  using Sink = std::function<void(bool ok, std::string body)>;
  // A success whose body is raw bytes rather than JSON (served as application/octet-stream).
  using BytesSink = std::function<void(std::string bytes)>;

  Responder() = default;
  // Without a bytes sink a bytes answer reaches `sink` as a success with the bytes as body.
  explicit Responder(Sink sink, BytesSink bytes_sink = {});

  // Answers with the value's JSON text (compact). A value that cannot be
  // written answers a failure describing the writing error instead.
  void resolve(const json::Value& value) const;
  // Answers with the JSON text already written.
  void resolve_raw(std::string json_text) const;
  // Answers with raw bytes (not JSON).
  void resolve_bytes(std::string bytes) const;
  // Answers with a failure text (sent to the interface as one JSON string).
  void reject(std::string text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A channel created by the interface for one streaming call, named in the
// payload as "__CHANNEL__:<id>". Messages reach the calling window in order.
class Channel {
 public:
  static constexpr const char* kPrefix = "__CHANNEL__:";
  Channel() = default;
  Channel(std::shared_ptr<Application> app, std::string window_label, std::uint64_t id);

  // The id in a "__CHANNEL__:<id>" value; none when the value has another form.
  static std::optional<std::uint64_t> parse(std::string_view value);

  std::uint64_t id() const { return id_; }
  // Sends one message; returns false when the window is gone.
  bool send(const json::Value& message) const;

 private:
  std::shared_ptr<Application> app_;
  std::string window_label_;
  std::uint64_t id_ = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> next_index_;
};

struct Invocation {
  std::string command;
  json::Value payload = json::Value::object();
  bool bytes_payload = false;  // raw bytes: no JSON argument can be read
  std::string bytes;           // the raw bytes when bytes_payload
  std::string window_label;    // fixed by the bridge when the view attached
  std::shared_ptr<Application> app;
  Responder responder;
};

// Returns true when the name was handled; false releases the call unanswered
// (the bridge then answers "Command {} not found").
using InvokeHandler = std::function<bool(Invocation&&)>;

}  // namespace tallowby::shell
