#pragma once
// A loopback HTTPS site on 127.0.0.1:0 for the update tests: a table of paths and their
// answers, a count of requests per path, and the authority made at test time in a PEM file
// that the update client is given as its only trust root.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "test_pki.hpp"

namespace tallowby::services::updates::testing {

struct Answer {
  int status = 200;
  std::string body;
  std::string extra_headers;  // "Name: value\r\n" lines
  // The length the head declares: the body's by default; none sends no length and ends the
  // body by closing the connection.
  std::optional<std::size_t> declared;
  bool declare_length = true;
};

class HttpsSite {
 public:
  explicit HttpsSite(const tallowby::testing::Pki& pki)
      : ctx_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate(boost::asio::buffer(pki.cert_pem), boost::asio::ssl::context::pem);
    ctx_.use_private_key(boost::asio::buffer(pki.key_pem), boost::asio::ssl::context::pem);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpsSite() {
    stopping_ = true;
    boost::system::error_code ec;
    // Wake the blocking accept with one connection of our own.
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  std::string origin() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  void set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  int requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return counts_[path];
  }

 private:
  void serve() {
    while (!stopping_) {
      boost::asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) {
        continue;
      }
      answer(std::move(s));
    }
  }

  void answer(boost::asio::ip::tcp::socket s) {
    boost::system::error_code ec;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls(std::move(s), ctx_);
    tls.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) {
      return;
    }
    boost::asio::streambuf buf;
    boost::asio::read_until(tls, buf, "\r\n\r\n", ec);
    if (ec) {
      return;
    }
    std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    Answer a;
    {
      std::lock_guard lock(mu_);
      ++counts_[path];
      auto it = answers_.find(path);
      if (it == answers_.end()) {
        a.status = 404;
      } else {
        a = it->second;
      }
    }
    std::string out =
        "HTTP/1.1 " + std::to_string(a.status) + " X\r\nConnection: close\r\n" + a.extra_headers;
    if (a.declare_length) {
      out += "Content-Length: " + std::to_string(a.declared.value_or(a.body.size())) + "\r\n";
    }
    out += "\r\n" + a.body;
    boost::asio::write(tls, boost::asio::buffer(out), ec);
    tls.shutdown(ec);
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::map<std::string, Answer> answers_;  // guarded by mu_
  std::map<std::string, int> counts_;      // guarded by mu_
  std::thread thread_;
};

// The authority's PEM in a file for the update client's trust roots.
inline std::string write_ca_file(const std::filesystem::path& dir, const std::string& pem) {
  const auto path = dir / "test-ca.pem";
  std::ofstream(path) << pem;
  return path.string();
}

}  // namespace tallowby::services::updates::testing
