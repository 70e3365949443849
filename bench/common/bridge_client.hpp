#pragma once
// A benchmark's client of a started program's bridge: waits for its "bridge.json", calls its
// commands as the interface does, and reads the program's memory figures from /proc/PID.

#include <fmt/format.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/program.hpp"
#include "core/json.hpp"

namespace tallowby::bench {

struct BridgeAnswer {
  int status = 0;
  std::string body;
};

class BridgeClient {
 public:
  // The bridge the program `pid` wrote into `app_dir`; none when it ended or a minute passed.
  static std::optional<BridgeClient> wait(const std::filesystem::path& app_dir, pid_t pid) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      std::ifstream in(app_dir / "bridge.json", std::ios::binary);
      auto parsed = json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
      if (parsed && parsed->is_object() && parsed->contains("url") && parsed->contains("token")) {
        const std::string url = (*parsed)["url"].get<std::string>();
        BridgeClient b;
        b.port_ = static_cast<unsigned short>(std::atoi(url.c_str() + url.rfind(':') + 1));
        b.token_ = (*parsed)["token"].get<std::string>();
        return b;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  // One command on a fresh connection; a transport failure answers status 0 and its text.
  BridgeAnswer invoke(const std::string& command, const std::string& body) const {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    BridgeAnswer a;
    try {
      asio::io_context io;
      asio::ip::tcp::socket sock(io);
      sock.connect({asio::ip::make_address_v4("127.0.0.1"), port_});
      http::request<http::string_body> req{http::verb::post, "/ipc/invoke/" + command, 11};
      req.set(http::field::host, fmt::format("127.0.0.1:{}", port_));
      req.set(http::field::authorization, "Bearer " + token_);
      req.set(http::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
      http::write(sock, req);
      beast::flat_buffer buf;
      http::response_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      http::read(sock, buf, parser);
      a.status = parser.get().result_int();
      a.body = std::move(parser.get().body());
    } catch (const std::exception& e) {
      a.body = e.what();
    }
    return a;
  }

 private:
  unsigned short port_ = 0;
  std::string token_;
};

// A "Vm…:" figure of /proc/PID/status ("VmRSS", "VmHWM") in MiB; -1 when absent.
inline double process_status_mib(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      return std::atof(line.c_str() + field.size() + 1) / 1024.0;
    }
  }
  return -1;
}

// Starts the process's peak RSS count ("VmHWM") again from its current RSS.
inline void reset_process_peak(pid_t pid) {
  std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
}

// The built program started headless in `home` and the bridge it wrote; none (the program
// stopped again) when it wrote no bridge.json.
struct StartedProgram {
  pid_t pid;
  BridgeClient bridge;
};
inline std::optional<StartedProgram> start_headless(const std::string& binary,
                                                    const std::filesystem::path& home,
                                                    const std::filesystem::path& run) {
  const pid_t pid = start_program(binary, home, run, {"--headless"});
  auto bridge = BridgeClient::wait(home / ".quillmark-tallowby", pid);
  if (!bridge) {
    stop_program(pid);
    return std::nullopt;
  }
  return StartedProgram{pid, std::move(*bridge)};
}

}  // namespace tallowby::bench
