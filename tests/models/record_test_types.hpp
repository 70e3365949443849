#pragma once
// Small records shared by the record framework tests.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/record.hpp"

namespace tallowby::models::testing {

struct CustomEndpoint {
  std::string url;
  std::int64_t added_at = 0;
  std::optional<std::int64_t> last_used;
  friend bool operator==(const CustomEndpoint&, const CustomEndpoint&) = default;
};
const RecordDesc<CustomEndpoint>& record_desc(Tag<CustomEndpoint>);

enum class DesktopMode { Direct, Proxy };
const EnumDesc<DesktopMode>& enum_desc(Tag<DesktopMode>);

enum class SyncMethod { Auto, Symlink, Copy };
const EnumDesc<SyncMethod>& enum_desc(Tag<SyncMethod>);

// One field only: the array-form text says "1 element".
struct ResetCredits {
  std::uint32_t remaining = 0;
  friend bool operator==(const ResetCredits&, const ResetCredits&) = default;
};
const RecordDesc<ResetCredits>& record_desc(Tag<ResetCredits>);

// Five required fields.
struct QuotaTier {
  std::string name;
  double used = 0;
  double limit = 0;
  std::optional<std::string> resets_at;
  bool unlimited = false;
};
const RecordDesc<QuotaTier>& record_desc(Tag<QuotaTier>);

struct Protection {
  bool enabled = true;
  std::uint8_t five_hour = 95;
  std::uint8_t weekly = 98;
  friend bool operator==(const Protection&, const Protection&) = default;
};
const RecordDesc<Protection>& record_desc(Tag<Protection>);

// A settings-like record: defaults from the struct, stated defaults, optional values,
// write policies, alternative keys, nested records, lists and maps.
struct Prefs {
  bool show_in_tray = true;
  bool manual_only = false;
  std::int64_t interval = 0;
  std::optional<bool> confirmed;
  std::optional<std::string> language;
  std::optional<std::uint32_t> refresh_ms;
  // Differs from Protection{}: the member default of the outer record.
  Protection protection{false, 1, 2};
  std::optional<Protection> extra_protection;
  SyncMethod method = SyncMethod::Auto;
  std::optional<DesktopMode> mode;
  std::optional<std::vector<std::string>> order;
  std::optional<json::Value> opaque;
  std::string desktop_dir;
  std::map<std::string, std::int32_t> weights;
  json::Value raw;
  friend bool operator==(const Prefs&, const Prefs&) = default;
};
const RecordDesc<Prefs>& record_desc(Tag<Prefs>);

// An open record: unnamed keys are kept in document order and written after the fields.
struct OpenModel {
  std::optional<std::string> name;
  std::optional<std::uint64_t> context;
  json::Value extra = json::Value::object();
};
const RecordDesc<OpenModel>& record_desc(Tag<OpenModel>);

struct Provider {
  std::string id;
  std::string name;
  std::optional<DesktopMode> mode;
  friend bool operator==(const Provider&, const Provider&) = default;
};
const RecordDesc<Provider>& record_desc(Tag<Provider>);

struct ProviderManager {
  OrderedMap<Provider> providers;
  std::string current;
};
const RecordDesc<ProviderManager>& record_desc(Tag<ProviderManager>);

// Open record whose unnamed keys are read as typed values.
struct LegacyConfig {
  std::optional<std::uint32_t> version;
  OrderedMap<ProviderManager> apps;
};
const RecordDesc<LegacyConfig>& record_desc(Tag<LegacyConfig>);

// Untagged: a text, or a list of blocks.
struct Block {
  std::string type;
  std::optional<std::string> text;
  friend bool operator==(const Block&, const Block&) = default;
};
const RecordDesc<Block>& record_desc(Tag<Block>);

struct MessageContent {
  std::variant<std::string, std::vector<Block>> value;
};
const UntaggedDesc<MessageContent>& untagged_desc(Tag<MessageContent>);

struct Message {
  std::string role;
  MessageContent content;
};
const RecordDesc<Message>& record_desc(Tag<Message>);

// A number that may also arrive as text (custom hook), plus an array-form field that may
// be left out because it carries the default none.
struct Rate {
  std::string code;
  std::optional<double> rate;
  std::optional<std::string> note;
};
const RecordDesc<Rate>& record_desc(Tag<Rate>);

// Optional members whose struct default holds a value, each under another policy, a
// typed list written only when not empty, a hook that reads and writes its own text, and
// a check after reading.
struct Knobs {
  std::optional<std::string> plain = "p";   // absent: none
  std::optional<std::string> kept = "k";    // UseDefault: absent keeps "k"
  std::optional<std::string> stated = "s";  // Default: absent reads "d"
  std::optional<std::int32_t> shown;        // WriteAlways: none is written as null
  std::vector<std::int32_t> list;           // WriteIf (generic predicate)
  std::int32_t level = 0;                   // "L<n>" both ways; at most 9 after reading
  friend bool operator==(const Knobs&, const Knobs&) = default;
};
const RecordDesc<Knobs>& record_desc(Tag<Knobs>);

}  // namespace tallowby::models::testing

TALLOWBY_RECORD_EXTERN(::tallowby::models::testing::CustomEndpoint);
TALLOWBY_RECORD_EXTERN(::tallowby::models::testing::DesktopMode);
TALLOWBY_RECORD_EXTERN(::tallowby::models::testing::SyncMethod);
TALLOWBY_RECORD_EXTERN(::tallowby::models::testing::ResetCredits);
TALLOWBY_RECORD_EXTERN(::tallowby::models::testing::QuotaTier);
TALLOWBY_RECORD_EXTERN(::tallowby::models::testing::Protection);
TALLOWBY_RECORD_EXTERN(::tallowby::models::testing::Prefs);
TALLOWBY_RECORD_EXTERN(::tallowby::models::testing::OpenModel);
TALLOWBY_RECORD_EXTERN(::tallowby::models::testing::Provider);
TALLOWBY_RECORD_EXTERN(::tallowby::models::testing::ProviderManager);
TALLOWBY_RECORD_EXTERN(::tallowby::models::testing::LegacyConfig);
TALLOWBY_RECORD_EXTERN(::tallowby::models::testing::Block);
TALLOWBY_RECORD_EXTERN(::tallowby::models::testing::MessageContent);
TALLOWBY_RECORD_EXTERN(::tallowby::models::testing::Message);
TALLOWBY_RECORD_EXTERN(::tallowby::models::testing::Rate);
TALLOWBY_RECORD_EXTERN(::tallowby::models::testing::Knobs);
