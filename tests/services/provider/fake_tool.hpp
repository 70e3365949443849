#pragma once
// A small switched or additive tool for the provider service's tests: its files are JSON files
// under "<home>/.faketool/<tool id>/", written through the real journaled write and publish
// step. A test can make the next write fail at a chosen step or pause inside it.
//
//   switched: "config.json" {"provider": id, "settings": settingsConfig} then "state.json"
//             {"current": id, "settings": settingsConfig}, in that order, by one journaled
//             write;
//   additive: "providers.json" {"providers": {id: settingsConfig, ...}}.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "database/database.hpp"
#include "eventually.hpp"
#include "live/engine.hpp"
#include "mode/journal.hpp"
#include "mode/live_publish.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "tools/tool_writers.hpp"

namespace tallowby::testing {

enum class FakeFailAt {
  None,
  BeforeStaging,   // the new content cannot be built: nothing is staged or journaled
  AfterFirstMove,  // the first file is in place, the second cannot be: the journal stays behind
  AtPublish,       // the files are in place, recording the current card fails
};

class FakeTool {
 public:
  // `single_file`: the switched write leaves state.json alone (config.json only).
  FakeTool(database::Database db, std::filesystem::path home, models::AppType app,
           bool single_file = false)
      : db_(std::move(db)),
        dir_(home / ".faketool" / std::string(models::app_type_id(app))),
        app_(app),
        single_file_(single_file) {
    std::filesystem::create_directories(dir_);
  }

  std::filesystem::path config_file() const { return dir_ / "config.json"; }
  std::filesystem::path state_file() const { return dir_ / "state.json"; }
  std::filesystem::path providers_file() const { return dir_ / "providers.json"; }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The bytes a switched write leaves in config.json for this card.
  static std::string config_bytes(const models::Provider& p) {
    json::Value v = json::Value::object();
    v["provider"] = p.id;
    v["settings"] = p.settings_config;
    return json::dump_pretty(v);
  }

  // The next write fails at `step` (once).
  void fail_next(FakeFailAt step) { fail_at_ = step; }
  // The next write stops inside its planning (the tool's write lock held) until `resume()`.
  void pause_next() {
    std::lock_guard lock(mu_);
    pause_ = true;
    paused_ = false;
  }
  void wait_until_paused() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWaitLimit, [&] { return paused_; })) {
      ADD_FAILURE() << "the write never reached its pause";
    }
  }
  void resume() {
    std::lock_guard lock(mu_);
    pause_ = false;
    cv_.notify_all();
  }
  int writes() const { return writes_; }

  tools::ToolWriters switched_writers() {
    tools::ToolWriters w;
    w.switch_live = [this](const tools::SwitchRequest& r) -> Status {
      TRY_VOID(write_switched(r));
      return {};
    };
    w.build_live = [this](const tools::SwitchRequest& r)
        -> Result<std::vector<std::pair<std::string, std::string>>> {
      return std::vector<std::pair<std::string, std::string>>{
          {config_file().string(), config_bytes(*r.provider)}};
    };
    w.check_shape = [](const models::Provider& p) -> Status {
      if (!p.settings_config.is_object()) {
        return fail(AppError::invalid_input("fake settings must be an object"));
      }
      return {};
    };
    return w;
  }

  tools::ToolWriters additive_writers() {
    tools::ToolWriters w;
    w.write_entry = [this](const std::string& id, const json::Value& settings, auto) -> Status {
      return edit_entries([&](json::Value& providers) { providers[id] = settings; });
    };
    w.remove_entry = [this](const std::string& id) -> Status {
      return edit_entries([&](json::Value& providers) { providers.erase(id); });
    };
    w.read_live_providers = [this]() -> Result<json::Value> { return read_entries(); };
    w.has_live_provider = [this](const std::string& id) -> Result<bool> {
      auto entries = read_entries();
      if (!entries) {
        return fail(std::move(entries.error()));
      }
      return entries->contains(id);
    };
    return w;
  }

 private:
  using Transform = live::LiveTransform;

  live::LiveTransform fixed(std::string bytes, bool first) {
    return [this, bytes = std::move(bytes), first](
               const live::Path&, const live::OptBytes&) -> live::LiveResult<live::OptBytes> {
      if (first) {
        ++writes_;
        maybe_pause();
        if (take_fault(FakeFailAt::BeforeStaging)) {
          return std::unexpected(
              live::LiveError::io_other(config_file().string(), "fake: cannot build the content"));
        }
      }
      return live::OptBytes(bytes);
    };
  }

  // True once for the armed step.
  bool take_fault(FakeFailAt step) {
    FakeFailAt expected = step;
    return fail_at_.compare_exchange_strong(expected, FakeFailAt::None);
  }

  void maybe_pause() {
    std::unique_lock lock(mu_);
    if (!pause_) {
      return;
    }
    paused_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !pause_; });
  }

  // The journal's first-write backup of state.json is made a folder, so copying the old bytes
  // there fails after config.json was moved into place.
  std::filesystem::path backup_copy_of(const std::filesystem::path& target) const {
    const std::string name = target.filename().string();
    return live::live_first_write_dir(live::home_app_dir()) /
           (core::fs::sha256_hex(target.string()).substr(0, 12) + "-" + name);
  }
  void arm_after_first_move() {
    const auto target = state_file();
    if (!std::filesystem::exists(target)) {
      std::ofstream(target) << "{}";
    }
    const auto copy = backup_copy_of(target);
    std::filesystem::remove_all(copy);
    std::filesystem::remove(copy.string() + ".source");
    std::filesystem::create_directories(copy / "blocker");
  }
  void disarm_after_first_move() { std::filesystem::remove_all(backup_copy_of(state_file())); }

  mode::PublishStep publish_step() {
    return [this, real = mode::publish_step_for(db_)](const mode::Path& home, std::string_view app,
                                                      const mode::PendingTarget& target) -> Status {
      if (take_fault(FakeFailAt::AtPublish)) {
        return fail(AppError::message("fake: publish failed"));
      }
      return real(home, app, target);
    };
  }

  Result<mode::LiveWriteOutcome> write_switched(const tools::SwitchRequest& r) {
    const bool armed = take_fault(FakeFailAt::AfterFirstMove);
    if (armed) {
      arm_after_first_move();
    }
    auto publish = publish_step();
    auto guard = mode::begin_live_write(live::home_app_dir(),
                                        std::string(models::app_type_id(app_)), publish);
    if (!guard) {
      return fail(std::move(guard.error()));
    }
    json::Value state = json::Value::object();
    state["current"] = r.provider->id;
    state["settings"] = r.provider->settings_config;
    std::vector<mode::PlannedFile> files;
    files.push_back({config_file(), false, fixed(config_bytes(*r.provider), true)});
    if (!single_file_) {
      files.push_back({state_file(), false, fixed(json::dump_pretty(state), false)});
    }
    auto out = mode::run_live_write(*guard, tools::purpose_word(r.purpose), std::move(files),
                                    r.context, publish);
    if (armed) {
      // The journal stays behind as a crash would leave it; the obstacle does not.
      disarm_after_first_move();
    }
    return out;
  }

  Result<json::Value> read_entries() const {
    std::error_code ec;
    if (!std::filesystem::exists(providers_file(), ec)) {
      return json::Value::object();
    }
    auto parsed = json::parse(read(providers_file()));
    if (!parsed || !parsed->is_object()) {
      return fail(AppError::message("fake: providers.json is not valid"));
    }
    return (*parsed)["providers"].is_object() ? (*parsed)["providers"] : json::Value::object();
  }

  template <class Edit>
  Status edit_entries(Edit&& edit) {
    auto guard = mode::begin_live_write(live::home_app_dir(),
                                        std::string(models::app_type_id(app_)), publish_step());
    if (!guard) {
      return fail(std::move(guard.error()));
    }
    auto entries = read_entries();
    if (!entries) {
      return fail(std::move(entries.error()));
    }
    edit(*entries);
    json::Value doc = json::Value::object();
    doc["providers"] = std::move(*entries);
    std::vector<mode::PlannedFile> files;
    files.push_back({providers_file(), false, fixed(json::dump_pretty(doc), true)});
    TRY_VOID(mode::run_live_write(*guard, "apply", std::move(files), {}, publish_step()));
    return {};
  }

  database::Database db_;
  std::filesystem::path dir_;
  models::AppType app_;
  bool single_file_ = false;
  std::atomic<FakeFailAt> fail_at_{FakeFailAt::None};
  std::atomic<int> writes_{0};
  std::mutex mu_;  // guards pause_ and paused_
  std::condition_variable cv_;
  bool pause_ = false;
  bool paused_ = false;
};

}  // namespace tallowby::testing
