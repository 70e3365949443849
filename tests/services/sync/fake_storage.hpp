/*
 * Answers sync requests on a loopback socket from one State that the request handler shares with
 * the test. A request is parsed, recorded and numbered, then offered to the test's override; if
 * there is none or it declines, respond() answers from the stored files and folders. The State's
 * mutex guards both sides, so a test can add files or read the record while requests arrive. It
 * acts as WebDAV until s3_mode() names a bucket.
 */
#pragma once
// Loopback stand-ins for the sync's storage: a WebDAV server keeping folders and files in
// memory (Basic authentication, MKCOL, PROPFIND, PUT, GET, HEAD with weak etags) and an
// S3-compatible bucket store (path-style, quoted etags). Each records the requests it saw and
// lets a test take over the answer of the next request.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "models/base64_text.hpp"
#include "proxy/proxy_fixture.hpp"

namespace tallowby::services::sync::testing {

namespace asio = boost::asio;
using proxy::testing::MockRequest;
using proxy::testing::tcp;

using Seen = proxy::testing::SeenRequest;

// Extra headers must each end with their own CRLF, because Content-Length follows them directly.
inline std::string answer(int status, std::string_view reason, std::string_view body = "",
                          std::string_view headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" +
         std::string(headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// A test's own answer for a request: it writes to the socket itself (or closes it) and returns
// true, or returns false to let the store answer.
using Override =
    std::function<awaitable<bool>(tcp::socket& socket, const Seen& request, int index)>;

class FakeStore {
 public:
  explicit FakeStore(runtime::Runtime& rt)
      : state_(std::make_shared<State>()),
        mock_(rt, [state = state_](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
          Seen seen = proxy::testing::parse_mock_request(req);
          Override override_fn;
          int index = 0;
          {
            // The request is recorded before it is answered, so its index counts from 0 and
            // includes requests that the override handles. The override is copied out and run
            // after the lock is released, as it may suspend or call the store's own methods.
            std::lock_guard lock(state->mu);
            index = static_cast<int>(state->seen.size());
            state->seen.push_back(seen);
            override_fn = state->override_fn;
          }
          if (override_fn) {
            const bool handled = co_await override_fn(s, seen, index);
            if (handled) {
              co_return;
            }
          }
          std::string reply;
          {
            std::lock_guard lock(state->mu);
            reply = state->respond(seen);
          }
          co_await proxy::testing::write_all(s, reply);
        }) {}

  // Without the final slash, a path that starts with one can be appended directly.
  std::string origin() const {
    std::string url = mock_.url("/");
    url.pop_back();
    return url;
  }
  void set_override(Override fn) {
    std::lock_guard lock(state_->mu);
    state_->override_fn = std::move(fn);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(state_->mu);
    return state_->seen;
  }
  std::optional<std::string> file(const std::string& path) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->files.find(path);
    return it == state_->files.end() ? std::nullopt : std::optional(it->second);
  }
  // Bypasses PUT: no parent folder is needed and the etag does not change. A file that was never
  // PUT reports etag 0. In S3 mode the path includes the bucket, as in "/bucket/key".
  void put_file(const std::string& path, std::string bytes) {
    std::lock_guard lock(state_->mu);
    state_->files[path] = std::move(bytes);
  }
  // The path must end with a slash, which is how respond() looks folders up. Parents are not
  // added.
  void add_dir(const std::string& path) {
    std::lock_guard lock(state_->mu);
    state_->dirs.insert(path);
  }
  // WebDAV: Basic credentials every request must carry.
  void require_basic(std::string user, std::string password) {
    // Checked in WebDAV mode only; respond() skips it once a bucket is set.
    std::lock_guard lock(state_->mu);
    state_->basic = "Basic " + models::base64_encode(user + ":" + password);
  }
  // S3: path-style buckets; requests outside them get 404 NoSuchBucket.
  void s3_mode(std::string bucket) {
    std::lock_guard lock(state_->mu);
    state_->s3_bucket = std::move(bucket);
  }

 private:
  struct State {
    std::mutex mu;  // guards every member below
    std::vector<Seen> seen;
    Override override_fn;
    std::map<std::string, std::string> files;
    std::set<std::string> dirs{"/"};
    std::optional<std::string> basic;
    std::optional<std::string> s3_bucket;
    int etag_counter = 0;
    std::map<std::string, int> etags;

    // Gives "/a/" for both "/a/b.json" and "/a/b/", and "/" for "/a".
    static std::string parent_of(std::string path) {
      if (path.size() > 1 && path.back() == '/') {
        path.pop_back();
      }
      const auto slash = path.rfind('/');
      return slash == 0 ? "/" : path.substr(0, slash + 1);
    }
    std::string etag_header(const std::string& path) {
      const int n = etags[path];
      return s3_bucket ? "ETag: \"" + std::to_string(n) + "\"\r\n"
                       : "ETag: W/\"" + std::to_string(n) + "\"\r\n";
    }

    std::string respond(const Seen& r) {
      const std::string path = r.path.substr(0, r.path.find('?'));
      if (s3_bucket) {
        const std::string prefix = "/" + *s3_bucket;
        // The slash after the bucket name keeps a bucket "sync" from matching "/sync2/file".
        if (path != prefix && path != prefix + "/" && !path.starts_with(prefix + "/")) {
          return answer(404, "Not Found", "<Error><Code>NoSuchBucket</Code></Error>");
        }
        if (r.method == "HEAD" && (path == prefix || path == prefix + "/")) {
          return answer(200, "OK");
        }
      } else if (basic) {
        if (r.header("authorization") != *basic) {
          return answer(401, "Unauthorized", "", "WWW-Authenticate: Basic realm=\"dav\"\r\n");
        }
      }
      if (r.method == "PROPFIND") {
        const std::string dir = path.ends_with('/') ? path : path + "/";
        return dirs.contains(dir) ? answer(207, "Multi-Status", "<multistatus/>")
                                  : answer(404, "Not Found");
      }
      if (r.method == "MKCOL") {
        // The path is stored as sent, so a new folder needs its trailing slash to be found later
        // as a parent.
        if (dirs.contains(path)) {
          return answer(405, "Method Not Allowed");
        }
        if (!dirs.contains(parent_of(path))) {
          return answer(409, "Conflict");
        }
        dirs.insert(path);
        return answer(201, "Created");
      }
      if (r.method == "PUT") {
        // Buckets have no folders, so this check applies to WebDAV alone.
        if (!s3_bucket && !dirs.contains(parent_of(path))) {
          return answer(409, "Conflict");
        }
        files[path] = r.body;
        // One counter serves all files, so even a PUT of identical bytes gives a new etag.
        etags[path] = ++etag_counter;
        return answer(201, "Created", "", etag_header(path));
      }
      auto it = files.find(path);
      if (it == files.end()) {
        return answer(404, "Not Found", s3_bucket ? "<Error><Code>NoSuchKey</Code></Error>" : "");
      }
      if (r.method == "HEAD") {
        // Built by hand because answer() would send the length of an empty body, while HEAD must
        // announce the file's size.
        return "HTTP/1.1 200 OK\r\n" + etag_header(path) +
               "Content-Length: " + std::to_string(it->second.size()) + "\r\n\r\n";
      }
      return answer(200, "OK", it->second, etag_header(path));
    }
  };

  // Declared before mock_, whose handler copies this pointer during construction.
  std::shared_ptr<State> state_;
  proxy::testing::MockUpstream mock_;
};

}  // namespace tallowby::services::sync::testing
