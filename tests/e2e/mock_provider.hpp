#pragma once
// A loopback provider for the end-to-end tests: answers each request on its connection with one
// Anthropic message, counts the requests and keeps the last one.

#include <atomic>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace tallowby::e2e {

// Answers each request on its connection with one Anthropic message (or what `answer` writes
// for the request's lower-cased head and its body), until closed. Connections are served at the
// same time, each on its own thread, as a provider does: the proxy may hold several.
class MockProvider {
  using tcp = boost::asio::ip::tcp;

 public:
  using Answer = std::function<std::string(const std::string& head, const std::string& body)>;

  explicit MockProvider(Answer answer = {})
      : answer_(std::move(answer)),
        acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~MockProvider() {
    boost::system::error_code ec;
    const unsigned short own_port = port();
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    // A blocked accept does not notice the acceptor closing: one last connection wakes it.
    boost::asio::io_context wake_io;
    tcp::socket wake(wake_io);
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), own_port}, ec);
    thread_.join();
    acceptor_.close(ec);
    std::vector<std::thread> served;
    {
      // The proxy keeps its upstream connections alive: end their blocked reads.
      std::lock_guard lock(mu_);
      for (const auto& s : open_) {
        s->shutdown(tcp::socket::shutdown_both, ec);
      }
      served.swap(served_);
    }
    for (auto& t : served) {
      t.join();
    }
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int requests() const { return requests_.load(); }
  // The last request's head (lower-cased) and body.
  std::string last_request() {
    std::lock_guard lock(mu_);
    return last_request_;
  }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      auto s = std::make_shared<tcp::socket>(io_);
      acceptor_.accept(*s, ec);
      if (ec) {
        return;
      }
      std::lock_guard lock(mu_);
      if (closing_) {
        return;
      }
      open_.push_back(s);
      served_.emplace_back([this, s] { serve_connection(*s); });
    }
  }

  void serve_connection(tcp::socket& s) {
    boost::system::error_code ec;
    {
      for (;;) {
        boost::asio::streambuf buf;
        std::size_t n = boost::asio::read_until(s, buf, "\r\n\r\n", ec);
        if (ec) {
          break;
        }
        std::string head(boost::asio::buffers_begin(buf.data()),
                         boost::asio::buffers_begin(buf.data()) + n);
        std::size_t length = 0;
        for (auto& c : head) {
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (auto p = head.find("content-length:"); p != std::string::npos) {
          length = std::stoul(head.substr(p + 15));
        }
        std::size_t have = buf.size() - n;
        if (have < length) {
          boost::asio::read(s, buf, boost::asio::transfer_exactly(length - have), ec);
        }
        std::string body_text(boost::asio::buffers_begin(buf.data()) + n,
                              boost::asio::buffers_end(buf.data()));
        {
          std::lock_guard lock(mu_);
          last_request_ = head + body_text;
        }
        ++requests_;
        // Like an upstream, the answer names the model the request asked for.
        std::string model = "m";
        if (auto asked = json::parse(body_text); asked && asked->is_object() &&
                                                 asked->contains("model") &&
                                                 (*asked)["model"].is_string()) {
          model = (*asked)["model"].get<std::string>();
        }
        json::Value answer_body = *json::parse(
            R"({"id":"msg_e2e","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":1}})");
        answer_body["model"] = model;
        const std::string body = json::dump_compact(answer_body);
        const std::string answer =
            answer_ ? answer_(head, body_text)
                    : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
        boost::asio::write(s, boost::asio::buffer(answer), ec);
        if (ec) {
          break;
        }
      }
    }
  }
  Answer answer_;
  boost::asio::io_context io_;
  std::mutex mu_;  // guards open_, served_, closing_ and last_request_
  std::string last_request_;
  std::vector<std::shared_ptr<tcp::socket>> open_;
  std::vector<std::thread> served_;
  bool closing_ = false;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

}  // namespace tallowby::e2e
