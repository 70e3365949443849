#pragma once
// Test helper: collects the warning lines logged while it lives.

#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace tallowby::testing {

class Warnings {
 public:
  Warnings() {
    log::set_capture([this](log::Level level, std::string_view, std::string_view msg) {
      if (level == log::Level::Warn) {
        lines_.emplace_back(msg);
      }
    });
  }
  ~Warnings() { log::set_capture({}); }
  Warnings(const Warnings&) = delete;
  Warnings& operator=(const Warnings&) = delete;
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace tallowby::testing
