#pragma once
// NativeStatus: what the Qoder command-line program prints on standard output for
// "status --output json". The Qoder account code turns it into the status the interface shows.

#include <optional>
#include <string>

#include "models/record.hpp"

namespace tallowby::models {

struct NativeStatus {
  bool logged_in = false;
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<std::string> plan;
  std::optional<std::string> auth_source;  // "external": signed in through an environment key
  std::optional<std::string> org_id;

  friend bool operator==(const NativeStatus&, const NativeStatus&) = default;
};

const RecordDesc<NativeStatus>& record_desc(Tag<NativeStatus>);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::NativeStatus);
