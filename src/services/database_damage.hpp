#pragma once
// The damage the main database connection found while running, kept until a restore replaces
// the file: a window that opens later (or a reloaded page) asks for it and shows the same notice
// as the "database-damaged" event.

#include <mutex>
#include <optional>

#include "core/json.hpp"
#include "database/sqlite.hpp"

namespace tallowby::services {

// {"connection", "file", "statement", "error"}: the event's payload and the query's answer.
inline json::Value to_json(const database::DamageReport& report) {
  return json::Value::object({{"connection", report.connection},
                              {"file", report.file},
                              {"statement", report.statement},
                              {"error", report.error}});
}

class DatabaseDamage {
 public:
  // Keeps the first report until `clear`; answers whether this one was kept.
  bool record(const database::DamageReport& report) {
    std::lock_guard lock(mu_);
    if (report_) {
      return false;
    }
    report_ = report;
    return true;
  }
  // After a restore replaced the damaged file, or before a new open round at start-up.
  void clear() {
    std::lock_guard lock(mu_);
    report_.reset();
  }
  std::optional<database::DamageReport> current() const {
    std::lock_guard lock(mu_);
    return report_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<database::DamageReport> report_;
};

}  // namespace tallowby::services
