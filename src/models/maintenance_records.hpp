#pragma once
// Records the maintenance commands exchange with the interface: a session to delete, an image
// of a session message, a tool's uninstall plan (the user's confirmation of the preview), and
// one group of the connector catalog.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "models/record.hpp"

namespace tallowby::models {

struct DeleteSessionRequest {
  std::string provider_id;
  std::string session_id;
  std::string source_path;  // a file path, or a database reference starting "sqlite:"
  friend bool operator==(const DeleteSessionRequest&, const DeleteSessionRequest&) = default;
};
const RecordDesc<DeleteSessionRequest>& record_desc(Tag<DeleteSessionRequest>);

struct ImageRef {
  // Where the bytes are: an object tagged by `kind`, "inline" (with `content`) or
  // "local_file" (with `path`); kept as given for the session reader.
  json::Value source;
  std::string media_type;
  std::uint32_t size = 0;
  std::optional<std::string> alt;
  friend bool operator==(const ImageRef&, const ImageRef&) = default;
};
const RecordDesc<ImageRef>& record_desc(Tag<ImageRef>);

struct ToolUninstallPlan {
  std::string tool;
  std::string path;
  std::string real_path;
  std::string command;
  bool native = false;
  std::optional<std::string> wsl_distro;
  friend bool operator==(const ToolUninstallPlan&, const ToolUninstallPlan&) = default;
};
const RecordDesc<ToolUninstallPlan>& record_desc(Tag<ToolUninstallPlan>);

inline constexpr const char* kInstallationChangedMessage =
    "Installation changed since the uninstall preview. Check installations and confirm again.";

struct Group {
  std::uint32_t id = 0;
  std::string name;
  std::string status;
  std::string platform;
  bool has_upstream = false;
  std::vector<std::string> codex_models;
  friend bool operator==(const Group&, const Group&) = default;
};
const RecordDesc<Group>& record_desc(Tag<Group>);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::DeleteSessionRequest);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ImageRef);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ToolUninstallPlan);
TALLOWBY_RECORD_EXTERN(::tallowby::models::Group);
