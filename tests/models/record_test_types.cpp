/*
 * Builds the descriptions that tie the test types to JSON: which key belongs to which member, what
 * an absent key becomes, and when a member is written. Each function here that returns a
 * description keeps it in a function-local static, so it is built on the first call and later
 * calls return the same object by reference. The Tag parameter only selects the overload. The
 * order of the field calls matters: named keys are written in that order. Reading or writing a
 * nested type goes through that type's own description, and the macro list at the end must stay in
 * step with the header.
 */
#include "models/record_test_types.hpp"

#include <charconv>

#include "models/record_impl.hpp"

namespace tallowby::models::testing {

const RecordDesc<CustomEndpoint>& record_desc(Tag<CustomEndpoint>) {
  // No policy is attached to these fields. A lastUsed that holds none is left out when written, so
  // {"u", 1, none} gives only url and addedAt.
  static const auto d = record<CustomEndpoint>("CustomEndpoint")
                            .field("url", &CustomEndpoint::url)
                            .field("addedAt", &CustomEndpoint::added_at)
                            .field("lastUsed", &CustomEndpoint::last_used);
  return d;
}

const EnumDesc<DesktopMode>& enum_desc(Tag<DesktopMode>) {
  // The text is the written form, but reading also takes a number: 1 reads as Proxy and goes back
  // out as "proxy".
  static const auto d = enumeration<DesktopMode>(
      "ClaudeDesktopMode", {{DesktopMode::Direct, "direct"}, {DesktopMode::Proxy, "proxy"}});
  return d;
}

const EnumDesc<SyncMethod>& enum_desc(Tag<SyncMethod>) {
  static const auto d = enumeration<SyncMethod>(
      "SyncMethod",
      {{SyncMethod::Auto, "auto"}, {SyncMethod::Symlink, "symlink"}, {SyncMethod::Copy, "copy"}});
  return d;
}

const RecordDesc<ResetCredits>& record_desc(Tag<ResetCredits>) {
  static const auto d =
      record<ResetCredits>("ResetCredits").field("remaining", &ResetCredits::remaining);
  return d;
}

const RecordDesc<QuotaTier>& record_desc(Tag<QuotaTier>) {
  static const auto d = record<QuotaTier>("QuotaTier")
                            .field("name", &QuotaTier::name)
                            .field("used", &QuotaTier::used)
                            .field("limit", &QuotaTier::limit)
                            .field("resetsAt", &QuotaTier::resets_at)
                            .field("unlimited", &QuotaTier::unlimited);
  return d;
}

const RecordDesc<Protection>& record_desc(Tag<Protection>) {
  // With UseDefault an absent key keeps the member initializer, so reading {} alone gives true, 95
  // and 98. Prefs has other values for its own protection member, and those apply when the whole
  // nested key is absent there.
  static const auto d = record<Protection>("Protection")
                            .field("enabled", &Protection::enabled, UseDefault{})
                            .field("fiveHourThreshold", &Protection::five_hour, UseDefault{})
                            .field("weeklyThreshold", &Protection::weekly, UseDefault{});
  return d;
}

const RecordDesc<Prefs>& record_desc(Tag<Prefs>) {
  // The interval default comes from the function, not from the struct: {} reads as 30 while a
  // plain Prefs{} holds 0. A false manualOnly is not written. An empty desktop_dir is not written
  // either, and its stated default "" brings the same value back on reading; the two Alt names are
  // further keys for reading, while output uses the first key. Since raw is never written, it does
  // not survive a round trip.
  static const auto d =
      record<Prefs>("Prefs")
          .field("showInTray", &Prefs::show_in_tray, UseDefault{})
          .field("manualOnly", &Prefs::manual_only, UseDefault{}, WriteWhenTrue{})
          .field("interval", &Prefs::interval, DefaultFn{[] { return std::int64_t{30}; }})
          .field("confirmed", &Prefs::confirmed)
          .field("language", &Prefs::language)
          .field("refreshMs", &Prefs::refresh_ms)
          .field("protection", &Prefs::protection, UseDefault{})
          .field("extraProtection", &Prefs::extra_protection)
          .field("method", &Prefs::method, Default{SyncMethod::Auto})
          .field("mode", &Prefs::mode)
          .field("order", &Prefs::order)
          .field("opaque", &Prefs::opaque)
          .field("claude-desktop", &Prefs::desktop_dir, Alt{"claudeDesktop", "claude_desktop"},
                 Default{""}, WriteIf{[](const std::string& s) { return !s.empty(); }})
          .field("weights", &Prefs::weights, UseDefault{})
          .field("raw", &Prefs::raw, UseDefault{}, NoWrite{});
  return d;
}

const RecordDesc<OpenModel>& record_desc(Tag<OpenModel>) {
  // Keys that match no named field are collected in extra and written after name and context,
  // wherever they stood in the input.
  static const auto d = record<OpenModel>("OpenModel")
                            .field("name", &OpenModel::name)
                            .field("context", &OpenModel::context)
                            .extras(&OpenModel::extra);
  return d;
}

const RecordDesc<Provider>& record_desc(Tag<Provider>) {
  static const auto d = record<Provider>("Provider")
                            .field("id", &Provider::id)
                            .field("name", &Provider::name)
                            .field("mode", &Provider::mode);
  return d;
}

const RecordDesc<ProviderManager>& record_desc(Tag<ProviderManager>) {
  // The keys inside providers are data, not fields, and each value is read through the Provider
  // description, which does not compare its id with the key.
  static const auto d = record<ProviderManager>("ProviderManager")
                            .field("providers", &ProviderManager::providers)
                            .field("current", &ProviderManager::current);
  return d;
}

const RecordDesc<LegacyConfig>& record_desc(Tag<LegacyConfig>) {
  // The named field takes "version" first, so it never lands in apps. Each remaining key has to
  // read as a ProviderManager, unlike OpenModel, which accepts any JSON value there.
  static const auto d = record<LegacyConfig>("LegacyConfig")
                            .field("version", &LegacyConfig::version)
                            .extras(&LegacyConfig::apps);
  return d;
}

const RecordDesc<Block>& record_desc(Tag<Block>) {
  static const auto d =
      record<Block>("Block").field("type", &Block::type).field("text", &Block::text);
  return d;
}

const UntaggedDesc<MessageContent>& untagged_desc(Tag<MessageContent>) {
  // Nothing in the JSON names the alternative. The shape of the value decides: a string becomes
  // the text, an array becomes the list of blocks, and writing gives back the bare value without a
  // wrapper.
  static const auto d = untagged<MessageContent>("MessageContent", &MessageContent::value);
  return d;
}

const RecordDesc<Message>& record_desc(Tag<Message>) {
  static const auto d =
      record<Message>("Message").field("role", &Message::role).field("content", &Message::content);
  return d;
}

namespace {

// Read hook for Rate::rate. Text is parsed here and has to be a complete number; any other JSON
// kind goes through the normal decoder.
std::expected<std::optional<double>, std::string> rate_from(const json::Value& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    double d = 0;
    // from_chars works on the given range, ignores the locale and skips no leading blanks, so "
    // 1.5" is refused.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // Both tests are needed. ec catches empty text, text that starts with no number, and values
    // out of range; the pointer test catches leftovers, as in "1.5x", where parsing stops
    // successfully at the x.
    if (ec != std::errc() || p != s.data() + s.size()) {
      return std::unexpected("invalid rate " + s);
    }
    return d;
  }
  // Decoding as the optional type, not as a plain double, keeps the field's own rules for numbers
  // and null, including the error texts.
  return decode<std::optional<double>>(v);
}

}  // namespace

const RecordDesc<Rate>& record_desc(Tag<Rate>) {
  // The Custom pair holds a read hook and a write hook. Only the read side is filled here; Knobs
  // below fills both.
  static const auto d =
      record<Rate>("Rate")
          .field("code", &Rate::code)
          .field("rate", &Rate::rate, Custom<std::optional<double>>{rate_from, {}})
          .field("note", &Rate::note, DefaultNone{});
  return d;
}

namespace {

std::expected<std::int32_t, std::string> level_from(const json::Value& v) {
  // The type test must come first, because get_ref needs a value that really is a string. rfind
  // with position 0 looks only at the start, so it is a prefix test: "L7" passes, while "7L" and
  // empty text do not.
  if (!v.is_string() || v.get_ref<const std::string&>().rfind('L', 0) != 0) {
    return std::unexpected(std::string("a level is L and a digit"));
  }
  return std::stoi(v.get_ref<const std::string&>().substr(1));
}

}  // namespace

const RecordDesc<Knobs>& record_desc(Tag<Knobs>) {
  // The first three members all have a value in the struct but differ when the key is absent:
  // plain becomes none, kept stays "k", stated becomes "d". The level hooks mirror each other, 7
  // to "L7" and back, so a change to one needs the same change in the other.
  static const auto d =
      record<Knobs>("Knobs")
          .field("plain", &Knobs::plain)
          .field("kept", &Knobs::kept, UseDefault{})
          .field("stated", &Knobs::stated, Default{"d"})
          .field("shown", &Knobs::shown, WriteAlways{})
          .field("list", &Knobs::list, UseDefault{},
                 WriteIf{[](const auto& l) { return !l.empty(); }})
          .field("level", &Knobs::level, UseDefault{},
                 Custom<std::int32_t>{level_from,
                                      [](std::int32_t n) { return json::Value("L" + std::to_string(n)); }})
          .after_read([](Knobs& k) -> std::optional<std::string> {
            // The range is checked on the decoded number, since level_from sets no upper limit:
            // "L9" passes, "L10" is refused with "level 10 is above 9". Returning nullopt accepts
            // the record.
            if (k.level > 9) {
              return "level " + std::to_string(k.level) + " is above 9";
            }
            return std::nullopt;
          });
  return d;
}

}  // namespace tallowby::models::testing

// These lines stand at global scope, hence the leading colons. They match the
// TALLOWBY_RECORD_EXTERN list in the header one for one, so a new type belongs in both.
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::testing::CustomEndpoint);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::testing::DesktopMode);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::testing::SyncMethod);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::testing::ResetCredits);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::testing::QuotaTier);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::testing::Protection);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::testing::Prefs);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::testing::OpenModel);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::testing::Provider);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::testing::ProviderManager);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::testing::LegacyConfig);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::testing::Block);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::testing::MessageContent);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::testing::Message);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::testing::Rate);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::testing::Knobs);
