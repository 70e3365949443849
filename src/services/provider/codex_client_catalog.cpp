#include "services/provider/codex_client_catalog.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <mutex>

#include "core/fs.hpp"
#include "core/unicode.hpp"
#include "live/engine.hpp"
#include "tools/codex/login.hpp"

namespace tallowby::services::provider {

namespace {

namespace codex = tools::codex;
using codex::Generation;

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kFileTimeEpochDiff = 116'444'736'000'000'000ULL;

std::filesystem::path daemon_dir(const std::filesystem::path& codex_dir) {
  return codex_dir / "app-server-daemon";
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return v;
}

struct StaleResult {
  bool daemon = false;
  bool others = false;
};

// Nothing stale gives none.
std::optional<StaleResult> test_history(const std::vector<Generation>& history,
                                        std::string_view current,
                                        const CodexClientProcesses& clients) {
  StaleResult r;
  r.daemon = clients.daemon_start_ms && client_is_stale(history, current, *clients.daemon_start_ms);
  r.others = std::ranges::any_of(
      clients.others, [&](std::uint64_t s) { return client_is_stale(history, current, s); });
  if (!r.daemon && !r.others) {
    return std::nullopt;
  }
  return r;
}

CodexClientProcesses running_clients(const std::filesystem::path& codex_dir,
                                     const CodexClientDeps& deps) {
  CodexClientProcesses p;
  p.daemon_start_ms = deps.daemon_start_ms ? deps.daemon_start_ms(codex_dir) : std::nullopt;
  auto others = deps.list_other_clients ? deps.list_other_clients() : std::nullopt;
  if (others) {
    p.others = std::move(*others);
    p.unverified = false;
  }
  return p;
}

}  // namespace

CodexClientDeps default_codex_client_deps() {
  CodexClientDeps deps;
  deps.list_other_clients = [] { return std::optional<std::vector<std::uint64_t>>(); };
  deps.daemon_start_ms = [](const std::filesystem::path& dir) {
    return linux_codex_daemon_start_ms(dir);
  };
  deps.now_ms = codex::system_now_ms;
  deps.run_cli = run_tool_cli;
  return deps;
}

std::optional<std::uint64_t> linux_codex_daemon_start_ms(const std::filesystem::path& codex_dir,
                                                         const std::filesystem::path& proc_root) {
  auto pid_file = core::fs::read_json_file(daemon_dir(codex_dir) / "daemon.pid");
  if (!pid_file || !pid_file->is_object()) {
    return std::nullopt;
  }
  auto pid_it = pid_file->find("pid");
  auto start_it = pid_file->find("processStartTime");
  if (pid_it == pid_file->end() || !pid_it->is_number_unsigned() ||
      pid_it->get<std::uint64_t>() > UINT32_MAX || start_it == pid_file->end() ||
      !start_it->is_string()) {
    return std::nullopt;
  }
  auto recorded = parse_u64(start_it->get_ref<const std::string&>());
  if (!recorded) {
    return std::nullopt;
  }
  const std::uint64_t pid = pid_it->get<std::uint64_t>();
  auto stat = live::read_live_text(proc_root / std::to_string(pid) / "stat");
  auto system_stat = live::read_live_text(proc_root / "stat");
  if (!stat || !*stat || !system_stat || !*system_stat) {
    return std::nullopt;
  }
  // Fields after the command name (which may hold spaces and parentheses): state is the first,
  // the start time in clock ticks since boot the twentieth.
  const std::string& text = **stat;
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::vector<std::string_view> fields;
  std::string_view rest(text.data() + close + 1, text.size() - close - 1);
  while (!rest.empty()) {
    rest = core::trim_white_space(rest);
    std::size_t sp = rest.find(' ');
    fields.push_back(rest.substr(0, sp));
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp);
  }
  if (fields.size() < 20 || fields[0] == "Z") {
    return std::nullopt;
  }
  auto start_ticks = parse_u64(fields[19]);
  std::optional<std::uint64_t> btime;
  std::string_view sys(**system_stat);
  if (std::size_t at = sys.find("\nbtime "); at != std::string_view::npos) {
    std::string_view line = sys.substr(at + 7);
    btime = parse_u64(core::trim_white_space(line.substr(0, line.find('\n'))));
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!start_ticks || !btime || ticks <= 0 || *recorded <= kFileTimeEpochDiff) {
    return std::nullopt;
  }
  // Both sides in clock ticks since 1970: the recorded creation time cut to the tick.
  const auto per_tick = static_cast<std::uint64_t>(10'000'000 / ticks);
  const std::uint64_t recorded_ticks = (*recorded - kFileTimeEpochDiff) / per_tick;
  const std::uint64_t actual_ticks = *btime * static_cast<std::uint64_t>(ticks) + *start_ticks;
  if (recorded_ticks != actual_ticks) {
    return std::nullopt;
  }
  return *recorded / 10'000 - kFileTimeEpochDiff / 10'000;
}

json::Value stale_clients_to_json(const StaleClients& stale) {
  json::Value out{{"daemon", stale.daemon}, {"others", stale.others}};
  if (stale.auth) {
    out["auth"] = true;
  }
  if (stale.unverified) {
    out["unverified"] = true;
  }
  return out;
}

std::string codex_stale_revision(std::string_view catalog_fingerprint,
                                 const std::optional<std::string>& account_fingerprint) {
  std::string text(catalog_fingerprint);
  text += '\n';
  text += account_fingerprint ? fmt::format("Some(\"{}\")", *account_fingerprint) : "None";
  return core::fs::sha256_hex(text);
}

bool client_is_stale(const std::vector<Generation>& history, std::string_view current,
                     std::uint64_t start_ms) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->since_ms + kClientStartGraceMs <= start_ms) {
      return it->fingerprint != current;
    }
  }
  return current != "none";
}

std::optional<StaleClients> codex_stale_clients(const std::filesystem::path& app_dir,
                                                const std::filesystem::path& codex_dir,
                                                bool catalog_counts, const CodexClientDeps& deps) {
  const std::string catalog = codex::codex_catalog_fingerprint(codex_dir);
  const std::uint64_t now = deps.now_ms ? deps.now_ms() : codex::system_now_ms();
  auto catalog_history =
      codex::record_codex_client_generation(app_dir / codex::kCatalogHistoryFile, catalog, now);
  const CodexClientProcesses clients = running_clients(codex_dir, deps);

  std::optional<StaleResult> catalog_result;
  if (catalog_counts) {
    catalog_result = test_history(catalog_history, catalog, clients);
  }
  const std::optional<std::string> account = codex::codex_client_account_fingerprint(codex_dir);
  std::optional<StaleClients> found;
  if (catalog_result) {
    found = StaleClients{catalog_result->daemon, catalog_result->others, false, false};
  }
  if (account) {
    auto login_history =
        codex::record_codex_client_generation(app_dir / codex::kLoginHistoryFile, *account, now);
    if (login_history.size() >= 2) {
      if (auto login_result = test_history(login_history, *account, clients)) {
        found = StaleClients{
            .daemon = (catalog_result && catalog_result->daemon) || login_result->daemon,
            .others = login_result->others || (catalog_result && catalog_result->others),
            .auth = true,
            .unverified = false};
      }
    }
  }
  if (clients.unverified) {
    std::optional<codex::ClientAck> ack;
    {
      std::lock_guard lock(codex::client_files_mutex());
      ack = codex::read_codex_client_ack(app_dir);
      if (ack && !ack->login && account) {
        ack->login = account;
        codex::write_codex_client_ack(app_dir, *ack);
      } else if (!ack) {
        ack = codex::ClientAck{catalog, account};
        codex::write_codex_client_ack(app_dir, *ack);
      }
    }
    const bool catalog_changed = catalog_counts && ack->catalog != catalog;
    const bool login_changed = ack->login && account && *ack->login != *account;
    if (catalog_changed || login_changed) {
      StaleClients marked = found.value_or(StaleClients{});
      marked.others = true;
      marked.unverified = true;
      marked.auth = marked.auth || login_changed;
      found = marked;
    }
  }
  return found;
}

void acknowledge_codex_stale_clients(const std::filesystem::path& app_dir,
                                     const std::filesystem::path& codex_dir) {
  codex::ClientAck ack{codex::codex_catalog_fingerprint(codex_dir),
                       codex::codex_client_account_fingerprint(codex_dir)};
  std::lock_guard lock(codex::client_files_mutex());
  codex::write_codex_client_ack(app_dir, ack);
}

std::chrono::seconds codex_daemon_restart_timeout(const std::filesystem::path& codex_dir) {
  auto settings = core::fs::read_json_file(daemon_dir(codex_dir) / "settings.json");
  if (settings && settings->is_object()) {
    auto grace = settings->find("shutdownGraceSeconds");
    if (grace != settings->end() && grace->is_number_unsigned()) {
      const std::uint64_t g = grace->get<std::uint64_t>();
      return std::chrono::seconds(g < 300 ? static_cast<std::int64_t>(g) + 75 : 375);
    }
  }
  return std::chrono::seconds(135);
}

std::string_view daemon_restart_outcome_name(DaemonRestartOutcome outcome) {
  return outcome == DaemonRestartOutcome::Restarted ? "restarted" : "notRunning";
}

std::expected<DaemonRestartOutcome, std::string> restart_codex_app_server_daemon(
    const std::filesystem::path& codex_dir, const CodexClientDeps& deps) {
  if (!running_clients(codex_dir, deps).daemon_start_ms) {
    return DaemonRestartOutcome::NotRunning;
  }
  const ToolCliRunner run = deps.run_cli ? deps.run_cli : ToolCliRunner(run_tool_cli);
  auto out = run({.tool = "codex",
                  .args = {"app-server", "daemon", "restart"},
                  .timeout = codex_daemon_restart_timeout(codex_dir),
                  .env = {{"CODEX_HOME", codex_dir.string()}},
                  .working_dir = std::nullopt});
  if (!out) {
    return std::unexpected(out.error().display());
  }
  if (out->status == 0) {
    std::string_view text = out->stdout_text;
    while (!text.empty()) {
      std::size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      if (line.ends_with('\r')) {
        line.remove_suffix(1);
      }
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      if (core::trim_white_space(line).empty()) {
        continue;
      }
      auto parsed = json::parse(line);
      if (parsed && parsed->is_object() && parsed->contains("status") &&
          (*parsed)["status"] == "notRunning") {
        return DaemonRestartOutcome::NotRunning;
      }
      break;
    }
    return DaemonRestartOutcome::Restarted;
  }
  std::string detail(core::trim_white_space(out->stderr_text));
  if (detail.empty()) {
    detail = std::string(core::trim_white_space(out->stdout_text));
  }
  constexpr std::string_view kFailed =
      "重启 Codex 守护进程失败 (Failed to restart the Codex daemon)";
  return std::unexpected(detail.empty() ? std::string(kFailed)
                                        : fmt::format("{}: {}", kFailed, detail));
}

}  // namespace tallowby::services::provider
