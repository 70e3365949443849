// Registry answers are read with a bound: a body above 8 MiB counts as no answer.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>

#include "core/runtime.hpp"
#include "proxy/http_client.hpp"
#include "proxy/proxy_fixture.hpp"
#include "services/tools_install/published.hpp"

namespace tallowby::services::tools_install {
namespace {

using proxy::testing::MockRequest;
using proxy::testing::tcp;

// Two answers that differ by one byte fix the limit exactly: a body of the cap's own size is still
// read, the next size up is not.
TEST(RegistryBody, AnswersAboveTheCapCountAsNoAnswer) {
  runtime::Runtime rt{2, 1};
  // The body is one JSON string of `size` bytes in all.
  auto body_of = [](std::size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; };
  proxy::testing::MockUpstream registry(
      rt, [&](tcp::socket& s, const MockRequest& req) -> awaitable<void> {
        // The blank after /big is the one that ends the target in the request line, so a longer
        // path that merely begins with /big does not match.
        const bool big = req.head.find("/big ") != std::string::npos;
        const std::string body = body_of(big ? kRegistryBodyCap + 1 : kRegistryBodyCap);
        // Content-Length states the body's true size, so the oversized answer is well formed and
        // its size is the only ground for refusing it.
        co_await proxy::testing::write_all(
            s, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
      });
  auto client = std::make_shared<::tallowby::proxy::HttpClient>(rt);
  auto get = [&](std::string url) {
    // The coroutine runs on the runtime's executor while this thread blocks on the future.
    return boost::asio::co_spawn(rt.io_executor(), fetch_json(*client, std::move(url)),
                                 boost::asio::use_future)
        .get();
  };
  const auto at_cap = get(registry.url("/fits"));
  ASSERT_TRUE(at_cap);
  // Parsing strips the two quotes, hence two bytes less than the cap.
  EXPECT_EQ(at_cap->get<std::string>().size(), kRegistryBodyCap - 2);
  EXPECT_FALSE(get(registry.url("/big")));
}

}  // namespace
}  // namespace tallowby::services::tools_install
