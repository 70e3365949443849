#include "models/maintenance_records.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

namespace {

// The image source must be an object naming one of the two kinds with its member.
std::expected<json::Value, std::string> read_image_source(const json::Value& v) {
  if (!v.is_object()) {
    return std::unexpected(msg_invalid_type_of(v, "struct ImageSource"));
  }
  auto kind = v.find("kind");
  if (kind == v.end()) {
    return std::unexpected(msg_missing_field("kind"));
  }
  if (!kind->is_string()) {
    return std::unexpected(msg_invalid_type_of(*kind, "a string"));
  }
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "inline") {
    if (!v.contains("content")) {
      return std::unexpected(msg_missing_field("content"));
    }
  } else if (k == "local_file") {
    auto path = v.find("path");
    if (path == v.end()) {
      return std::unexpected(msg_missing_field("path"));
    }
    if (!path->is_string()) {
      return std::unexpected(msg_invalid_type_of(*path, "a string"));
    }
  } else {
    return std::unexpected(msg_unknown_variant(k, {"inline", "local_file"}));
  }
  return v;
}

}  // namespace

const RecordDesc<DeleteSessionRequest>& record_desc(Tag<DeleteSessionRequest>) {
  using D = DeleteSessionRequest;
  static const auto d = record<D>("DeleteSessionRequest")
                            .field("providerId", &D::provider_id)
                            .field("sessionId", &D::session_id)
                            .field("sourcePath", &D::source_path);
  return d;
}

const RecordDesc<ImageRef>& record_desc(Tag<ImageRef>) {
  static const auto d =
      record<ImageRef>("ImageRef")
          .field("source", &ImageRef::source, Custom<json::Value>{read_image_source, nullptr})
          .field("mediaType", &ImageRef::media_type)
          .field("size", &ImageRef::size)
          .field("alt", &ImageRef::alt, DefaultNone{});
  return d;
}

const RecordDesc<ToolUninstallPlan>& record_desc(Tag<ToolUninstallPlan>) {
  using P = ToolUninstallPlan;
  static const auto d = record<P>("ToolUninstallPlan")
                            .field("tool", &P::tool)
                            .field("path", &P::path)
                            .field("real_path", &P::real_path)
                            .field("command", &P::command)
                            .field("native", &P::native)
                            .field("wsl_distro", &P::wsl_distro, WriteAlways{});
  return d;
}

const RecordDesc<Group>& record_desc(Tag<Group>) {
  static const auto d = record<Group>("Group")
                            .field("id", &Group::id)
                            .field("name", &Group::name)
                            .field("status", &Group::status)
                            .field("platform", &Group::platform)
                            .field("has_upstream", &Group::has_upstream)
                            .field("codex_models", &Group::codex_models);
  return d;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::DeleteSessionRequest);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ImageRef);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ToolUninstallPlan);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::Group);
