#pragma once
// Records nested in the mode controller's live-state document: an app's routing mode and
// takeover contract, what was written into its live files, and an unfinished journaled
// write. The document's top level and its writer belong to the mode controller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "models/record.hpp"

namespace tallowby::models {

enum class LiveMode : std::uint8_t { Direct, Proxy };
const EnumDesc<LiveMode>& enum_desc(Tag<LiveMode>);

// What a takeover wrote for a tool: the SHA-256 of its canonical text, plus (Claude Code only)
// the settings entries the takeover owns (an object; null reads as none, empty is not written).
struct Contract {
  std::uint32_t version = 1;
  std::string key;
  json::Value exclusive = json::Value::object();
  friend bool operator==(const Contract&, const Contract&) = default;
};
const RecordDesc<Contract>& record_desc(Tag<Contract>);

struct ModeState {
  std::optional<LiveMode> mode;
  bool attached = false;
  std::optional<std::string> proxy_route;
  std::optional<Contract> contract;

  // Proxy mode routed to exactly this provider id.
  bool routes_to(std::string_view provider_id) const;
  bool is_default() const;
  friend bool operator==(const ModeState&, const ModeState&) = default;
};
const RecordDesc<ModeState>& record_desc(Tag<ModeState>);

// Unrecognised keys are kept (document order) so that a rewrite reproduces them.
struct Written {
  std::vector<std::string> tables;
  json::Value extra = json::Value::object();
  friend bool operator==(const Written&, const Written&) = default;
};
const RecordDesc<Written>& record_desc(Tag<Written>);

struct PendingTarget {
  std::optional<std::string> pointer;
  std::optional<ModeState> state;
  std::optional<Written> written;
  // The stack state is the mode controller's record; it is carried here as read.
  std::optional<json::Value> stack;
  json::Value extra = json::Value::object();
  friend bool operator==(const PendingTarget&, const PendingTarget&) = default;
};
const RecordDesc<PendingTarget>& record_desc(Tag<PendingTarget>);

struct PendingFile {
  std::string path;
  std::optional<std::string> pre;
  std::optional<std::string> planned;
  std::optional<std::string> staged;
  friend bool operator==(const PendingFile&, const PendingFile&) = default;
};
const RecordDesc<PendingFile>& record_desc(Tag<PendingFile>);

struct Pending {
  std::string op;
  std::vector<PendingFile> files;
  PendingTarget target;
  bool published = false;
  friend bool operator==(const Pending&, const Pending&) = default;
};
const RecordDesc<Pending>& record_desc(Tag<Pending>);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::LiveMode);
TALLOWBY_RECORD_EXTERN(::tallowby::models::Contract);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ModeState);
TALLOWBY_RECORD_EXTERN(::tallowby::models::Written);
TALLOWBY_RECORD_EXTERN(::tallowby::models::PendingTarget);
TALLOWBY_RECORD_EXTERN(::tallowby::models::PendingFile);
TALLOWBY_RECORD_EXTERN(::tallowby::models::Pending);
