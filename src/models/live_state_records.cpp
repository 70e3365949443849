#include "models/live_state_records.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

namespace {

std::expected<json::Value, std::string> read_exclusive(const json::Value& v) {
  if (v.is_null()) {
    return json::Value::object();
  }
  if (!v.is_object()) {
    return std::unexpected(msg_invalid_type_of(v, "a map"));
  }
  return v;
}

bool has_entries(const json::Value& v) { return v.is_object() && !v.empty(); }

}  // namespace

bool ModeState::routes_to(std::string_view provider_id) const {
  return mode == LiveMode::Proxy && proxy_route && *proxy_route == provider_id;
}

bool ModeState::is_default() const { return !mode && !attached && !proxy_route && !contract; }

const EnumDesc<LiveMode>& enum_desc(Tag<LiveMode>) {
  static const auto d =
      enumeration<LiveMode>("LiveMode", {{LiveMode::Direct, "direct"}, {LiveMode::Proxy, "proxy"}});
  return d;
}

const RecordDesc<Contract>& record_desc(Tag<Contract>) {
  static const auto d =
      record<Contract>("Contract")
          .field("version", &Contract::version)
          .field("key", &Contract::key)
          .field("exclusive", &Contract::exclusive, UseDefault{},
                 Custom<json::Value>{read_exclusive, nullptr}, WriteIf{has_entries});
  return d;
}

const RecordDesc<ModeState>& record_desc(Tag<ModeState>) {
  static const auto d = record<ModeState>("ModeState")
                            .field("mode", &ModeState::mode, DefaultNone{})
                            .field("attached", &ModeState::attached, UseDefault{}, WriteWhenTrue{})
                            .field("proxy_route", &ModeState::proxy_route, DefaultNone{})
                            .field("contract", &ModeState::contract, DefaultNone{});
  return d;
}

const RecordDesc<Written>& record_desc(Tag<Written>) {
  static const auto d = record<Written>("Written")
                            .field("tables", &Written::tables, UseDefault{},
                                   WriteIf{[](const auto& t) { return !t.empty(); }})
                            .extras(&Written::extra);
  return d;
}

const RecordDesc<PendingTarget>& record_desc(Tag<PendingTarget>) {
  static const auto d = record<PendingTarget>("PendingTarget")
                            .field("pointer", &PendingTarget::pointer)
                            .field("state", &PendingTarget::state)
                            .field("written", &PendingTarget::written)
                            .field("stack", &PendingTarget::stack)
                            .extras(&PendingTarget::extra);
  return d;
}

const RecordDesc<PendingFile>& record_desc(Tag<PendingFile>) {
  static const auto d = record<PendingFile>("PendingFile")
                            .field("path", &PendingFile::path)
                            .field("pre", &PendingFile::pre, WriteAlways{})
                            .field("planned", &PendingFile::planned, DefaultNone{}, WriteAlways{})
                            .field("staged", &PendingFile::staged, DefaultNone{}, WriteAlways{});
  return d;
}

const RecordDesc<Pending>& record_desc(Tag<Pending>) {
  static const auto d = record<Pending>("Pending")
                            .field("op", &Pending::op)
                            .field("files", &Pending::files)
                            .field("target", &Pending::target, UseDefault{})
                            .field("published", &Pending::published, UseDefault{});
  return d;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::LiveMode);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::Contract);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ModeState);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::Written);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::PendingTarget);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::PendingFile);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::Pending);
