/*
 * Checks the public-address diagnosis from its two parsers up to whole runs over loopback. A run
 * asks two address services, then has the first address found located, and the tests read the
 * result as JSON: samples in service order, a location and its error. One fixture answers over
 * plain HTTP from a mock. The other puts TLS services behind real proxy programs started as child
 * processes, and counts requests to show which way the traffic went.
 */
#include "services/ip_diagnostics/ip_diagnostics.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>

#include "eventually.hpp"
#include "loopback_ports.hpp"
#include "platform/private_temp.hpp"
#include "platform/spawn.hpp"
#include "proxy/http_client.hpp"
#include "proxy/outbound_clients.hpp"
#include "proxy/raw_client/raw_client.hpp"
#include "services/subscription/vendor_mock.hpp"
#include "services/tls_service.hpp"

namespace tallowby::services::ip_diagnostics {
namespace {

// The whole text must be an address once white space is trimmed; one inside HTML is not picked
// out. The result is in canonical form, so the long upper-case IPv6 spelling comes back as
// "2001:db8::1".
TEST(ParseIpText, OnlyAnAddressWithWhiteSpaceAround) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"203.0.113.7", "203.0.113.7"},
      {"203.0.113.7\n", "203.0.113.7"},
      {"  2001:DB8:0:0:0:0:0:1 ", "2001:db8::1"},
      {"<html>203.0.113.7</html>", std::nullopt},
      {"203.0.113", std::nullopt},
      {"", std::nullopt},
      {std::string("203.0.113.7\xff"), std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto got = parse_ip_text(text);
    EXPECT_EQ(got ? std::optional<std::string>(got->to_string()) : std::nullopt, expected) << text;
  }
}

TEST(ParseLocationReply, ShapesAndTheAddressAsked) {
  const auto asked = *models::IpAddress::parse("203.0.113.7");
  const std::vector<std::pair<std::string, std::optional<IpProbeError>>> cases = {
      {R"({"success":true,"ip":"203.0.113.7","country":"X","connection":{"asn":1},"extra":1})",
       std::nullopt},
      {R"({"success":true,"ip":"203.0.113.7"})", std::nullopt},
      {R"({"success":false,"message":"limit"})", IpProbeError::Unavailable},
      {R"({"success":true,"ip":"203.0.113.8"})", IpProbeError::InvalidResponse},
      {R"({"success":true,"ip":"::ffff:203.0.113.7"})", IpProbeError::InvalidResponse},
      {R"({"success":true})", IpProbeError::InvalidResponse},
      {R"({"success":"yes","ip":"203.0.113.7"})", IpProbeError::InvalidResponse},
      {R"({"ip":"203.0.113.7"})", IpProbeError::InvalidResponse},
      {R"({"success":true,"ip":"203.0.113.7","country":5})", IpProbeError::InvalidResponse},
      {"<html>", IpProbeError::InvalidResponse},
  };
  for (const auto& [text, expected] : cases) {
    auto got = parse_location_reply(text, asked);
    if (expected) {
      ASSERT_FALSE(got) << text;
      EXPECT_EQ(got.error(), *expected) << text;
    } else {
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(got->ip, asked);
    }
  }
  // Details the service leaves out stay empty and do not make the reply invalid.
  auto bare = parse_location_reply(R"({"success":true,"ip":"203.0.113.7"})", asked);
  EXPECT_FALSE(bare->connection);
  EXPECT_FALSE(bare->timezone);
}

class IpDiagnosisOverLoopback : public tallowby::proxy::testing::RuntimeTest {
 protected:
  IpDiagnosisOverLoopback() {
    endpoints_.ip_service_v4 = mock_.origin() + "/v4/";
    endpoints_.ip_service_api = mock_.origin() + "/api/";
    endpoints_.ip_geolocation = mock_.origin() + "/geo/";
  }
  json::Value diagnose_now() { return run(diagnose(client_, endpoints_)).to_json(); }
  testing::VendorMock mock_{rt_};
  std::shared_ptr<tallowby::proxy::HttpClient> client_ =
      std::make_shared<tallowby::proxy::HttpClient>(rt_);
  core::ServiceEndpoints endpoints_;
};

TEST_F(IpDiagnosisOverLoopback, TheFirstAddressIsLocated) {
  // Both services answer, but a geolocation route exists just for the first address, so the city
  // below shows which one was asked about.
  mock_.route("/v4/", testing::http_answer(200, "OK", "203.0.113.7\n", ""));
  mock_.route("/api/", testing::http_answer(200, "OK", "2001:db8::1", ""));
  mock_.route("/geo/203.0.113.7",
              testing::http_answer(200, "OK", R"({"success":true,"ip":"203.0.113.7","city":"C"})"));
  auto got = diagnose_now();
  // The source is the bare host of the service's URL, without port or path.
  EXPECT_EQ(got["samples"][0]["source"], "127.0.0.1");
  EXPECT_EQ(got["samples"][0]["ip"], "203.0.113.7");
  EXPECT_EQ(got["samples"][1]["ip"], "2001:db8::1");
  EXPECT_EQ(got["location"]["city"], "C");
  EXPECT_TRUE(got["locationError"].is_null());
}

TEST_F(IpDiagnosisOverLoopback, TheSecondAddressIsLocatedWhenTheFirstServiceFails) {
  mock_.route("/v4/", testing::http_answer(503, "Service Unavailable", ""));
  mock_.route("/api/", testing::http_answer(200, "OK", "203.0.113.9", ""));
  mock_.route("/geo/203.0.113.9", testing::http_answer(200, "OK", R"({"success":false})"));
  auto got = diagnose_now();
  EXPECT_EQ(got["samples"][0]["error"], "http");
  EXPECT_TRUE(got["samples"][0]["ip"].is_null());
  EXPECT_EQ(got["samples"][1]["ip"], "203.0.113.9");
  EXPECT_TRUE(got["location"].is_null());
  // A failed location leaves the samples in place and is reported in its own field.
  EXPECT_EQ(got["locationError"], "unavailable");
}

// The redirect points at a path the mock serves, yet the first sample reports "http", so it was
// not followed. With no address from either service nothing is located, which is not a location
// error: both fields are null.
TEST_F(IpDiagnosisOverLoopback, RedirectsHtmlAndOversizedBodiesAreNoAddress) {
  mock_.route("/v4/", testing::http_answer(302, "Found", "", "Location: /api/\r\n"));
  mock_.route("/api/", testing::http_answer(200, "OK", std::string(kBodyCap + 1, ' '), ""));
  auto got = diagnose_now();
  EXPECT_EQ(got["samples"][0]["error"], "http");
  EXPECT_EQ(got["samples"][1]["error"], "invalidResponse");
  EXPECT_TRUE(got["location"].is_null());
  EXPECT_TRUE(got["locationError"].is_null());

  mock_.route("/v4/", testing::http_answer(200, "OK", "<html>hi</html>", ""));
  mock_.route("/api/", testing::http_answer(200, "OK", std::string(kBodyCap - 11, ' ') + "203.0.113.1", ""));
  // The reply describes another address than the one asked, which the run reports as an invalid
  // response.
  mock_.route("/geo/203.0.113.1",
              testing::http_answer(200, "OK", R"({"success":true,"ip":"203.0.113.2"})"));
  got = diagnose_now();
  EXPECT_EQ(got["samples"][0]["error"], "invalidResponse");
  EXPECT_EQ(got["samples"][1]["ip"], "203.0.113.1");
  EXPECT_EQ(got["locationError"], "invalidResponse");
}

// A proxy program from the system's packages (Debian's tinyproxy, microsocks) listening on a
// loopback port of its own, stopped with the test. The port is picked free and tried again when
// the program could not bind it.
class ProxyProgram {
 public:
  using Args = std::function<std::vector<std::string>(int port)>;
  // None when the program is not installed.
  static std::unique_ptr<ProxyProgram> start(std::string_view name, const Args& args) {
    auto path = platform::find_program(name);
    if (!path) {
      return nullptr;
    }
    // The port is free only at the moment it is picked; another process can take it before the
    // program binds it, hence several tries.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = tallowby::testing::free_loopback_port();
      // The constructor is private, so std::make_unique could not call it.
      auto program = std::unique_ptr<ProxyProgram>(new ProxyProgram(*path, args(port), port));
      // The wait also ends when the child exits, so a program that fails to bind does not use up
      // the whole waiting time.
      const bool up = tallowby::testing::eventually(
          [&] { return !program->running() || tallowby::testing::loopback_accepts(port); });
      // The wait succeeds for a dead child too, so it must be seen running as well. Otherwise the
      // object goes out of scope here, which stops whatever is left before the next try.
      if (up && program->running()) {
        return program;
      }
    }
    // Callers take null to mean not installed and skip, so the failure has to be recorded here.
    ADD_FAILURE() << name << " did not start on a loopback port";
    return nullptr;
  }
  ~ProxyProgram() {
    // After a failed fork or a reaped child the id is -1, and kill with -1 would signal every
    // process this user may signal. Waiting after the signal reaps the child and ensures that it
    // has ended when the destructor returns.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  ProxyProgram(const std::filesystem::path& program, std::vector<std::string> args, int port)
      : port_(port) {
    // These pointers lead into name and args, which therefore must not change or go away before
    // execv. The list is finished before the fork because the child of a threaded process may make
    // only async-signal-safe calls until then.
    std::vector<char*> argv;
    std::string name = program.string();
    argv.push_back(name.data());
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    // execv finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    pid_ = ::fork();
    // In the child the standard streams go to /dev/null, which keeps the program's output out of
    // the test's. If execv returns it has failed, and _exit ends the child without running the
    // test program's exit handlers or flushing its copied buffers.
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(name.c_str(), argv.data());
      ::_exit(127);
    }
  }
  bool running() {
    if (pid_ <= 0) {
      return false;
    }
    // This also reaps: with WNOHANG waitpid gives 0 while the child runs and its id once it has
    // ended. The id is then forgotten, as the system may give the number to another process.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  pid_t pid_ = -1;
  int port_ = 0;
};

// The diagnosis as the command makes it: the client built for the chosen proxy, here trusting
// only the test's authority, against HTTPS services on loopback (tunnelled by the proxy).
class IpDiagnosisThroughProxies : public tallowby::proxy::testing::RuntimeTest {
 protected:
  IpDiagnosisThroughProxies() {
    service_.route("/v4/", tallowby::testing::http_answer(200, "OK", "203.0.113.7\n", ""));
    service_.route("/api/", tallowby::testing::http_answer(200, "OK", "2001:db8::1", ""));
    service_.route("/geo/203.0.113.7",
                   tallowby::testing::http_answer(
                       200, "OK", R"({"success":true,"ip":"203.0.113.7","city":"C"})"));
    endpoints_.ip_service_v4 = service_.origin() + "/v4/";
    endpoints_.ip_service_api = service_.origin() + "/api/";
    endpoints_.ip_geolocation = service_.origin() + "/geo/";
  }
  json::Value diagnose_through(const std::string& proxy_url) {
    tallowby::proxy::HttpClientOptions settings = tallowby::proxy::default_client_settings();
    settings.total_timeout = std::chrono::seconds(10);
    settings.connect_timeout = std::chrono::seconds(5);
    settings.max_redirects = 0;
    // A plain pointer: the roots belong to the fixture and outlive the client made here.
    settings.tls_roots = roots_.get();
    auto client = outbound_->build_http_client(settings, proxy_url);
    EXPECT_TRUE(client) << client.error();
    return run(diagnose(*client, endpoints_)).to_json();
  }
  static void expect_located(const json::Value& got) {
    EXPECT_EQ(got["samples"][0]["ip"], "203.0.113.7") << got.dump();
    EXPECT_EQ(got["samples"][1]["ip"], "2001:db8::1");
    EXPECT_EQ(got["location"]["city"], "C");
  }

  // Declared before the roots and the service, whose initialisers read it; members are built in
  // this order.
  tallowby::testing::Pki pki_ = tallowby::testing::make_pki();
  std::unique_ptr<tallowby::proxy::raw_client::TlsRoots> roots_ =
      tallowby::proxy::raw_client::TlsRoots::only(pki_.ca_pem);
  tallowby::testing::TlsService service_{rt_, pki_};
  // The lookup passed in finds nothing, whatever name it is asked for.
  std::shared_ptr<tallowby::proxy::OutboundClients> outbound_ =
      tallowby::proxy::OutboundClients::create(
          rt_, [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  core::ServiceEndpoints endpoints_;
};

TEST_F(IpDiagnosisThroughProxies, AnHttpProxyTunnelsTheServices) {
  const std::filesystem::path dir = platform::make_private_temp_subdir("tinyproxy-").value();
  auto tinyproxy = ProxyProgram::start("tinyproxy", [&](int port) {
    // Each try can have another port, so each writes a configuration file of its own.
    const auto conf = dir / ("tinyproxy-" + std::to_string(port) + ".conf");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the program starts.
    std::ofstream(conf) << "Port " << port
                        << "\nListen 127.0.0.1\nTimeout 10\nMaxClients 20\nAllow 127.0.0.1\n";
    // "-d" keeps tinyproxy in the foreground. As a daemon it would leave the started process,
    // which would then look ended and could not be stopped by its id.
    return std::vector<std::string>{"-d", "-c", conf.string()};
  });
  if (!tinyproxy) {
    // The skip returns from the test, so the directory has to be removed here as well.
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "tinyproxy is not installed (Debian package tinyproxy; scripts/bootstrap.sh)";
  }
  const int before = service_.requests();
  expect_located(diagnose_through("http://127.0.0.1:" + std::to_string(tinyproxy->port())));
  // Three requests make one run: the two address services and the location.
  EXPECT_EQ(service_.requests(), before + 3);
  // Without the proxy the same client reaches nothing: the services were only reached through it.
  const int port = tinyproxy->port();
  tinyproxy.reset();
  auto gone = diagnose_through("http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(gone["samples"][0]["error"], "network");
  // An unchanged count shows that the client did not fall back to a direct connection.
  EXPECT_EQ(service_.requests(), before + 3);
  std::filesystem::remove_all(dir);
}

TEST_F(IpDiagnosisThroughProxies, ASocksProxyWithItsLoginTunnelsTheServices) {
  auto microsocks = ProxyProgram::start("microsocks", [](int port) {
    return std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port), "-u", "diag",
                                    "-P", "pass-1"};
  });
  if (!microsocks) {
    GTEST_SKIP() << "microsocks is not installed (Debian package microsocks; scripts/bootstrap.sh)";
  }
  const std::string at = "@127.0.0.1:" + std::to_string(microsocks->port());
  const int before = service_.requests();
  // With socks5h the proxy resolves host names, with socks5 the client does. Both forms must work,
  // and at three requests each they add six.
  expect_located(diagnose_through("socks5h://diag:pass-1" + at));
  expect_located(diagnose_through("socks5://diag:pass-1" + at));
  EXPECT_EQ(service_.requests(), before + 6);
  // A wrong password gets no tunnel: every service is unreachable and nothing is located.
  auto refused = diagnose_through("socks5://diag:wrong" + at);
  EXPECT_EQ(refused["samples"][0]["error"], "network");
  EXPECT_EQ(refused["samples"][1]["error"], "network");
  EXPECT_TRUE(refused["location"].is_null());
  EXPECT_EQ(service_.requests(), before + 6);
}

}  // namespace
}  // namespace tallowby::services::ip_diagnostics
