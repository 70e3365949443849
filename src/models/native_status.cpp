#include "models/native_status.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

const RecordDesc<NativeStatus>& record_desc(Tag<NativeStatus>) {
  static const auto d = record<NativeStatus>("NativeStatus")
                            .field("logged_in", &NativeStatus::logged_in)
                            .field("username", &NativeStatus::username)
                            .field("email", &NativeStatus::email)
                            .field("plan", &NativeStatus::plan)
                            .field("auth_source", &NativeStatus::auth_source)
                            .field("org_id", &NativeStatus::org_id);
  return d;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::NativeStatus);
