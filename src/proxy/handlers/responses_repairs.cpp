#include "proxy/handlers/responses_repairs.hpp"

#include <memory>

#include "core/runtime.hpp"
#include "proxy/providers/copilot_responses.hpp"
#include "proxy/rewriters/late_arguments.hpp"
#include "proxy/rewriters/xai_sanitize.hpp"

namespace tallowby::proxy::handlers {
namespace {

// Pulls upstream chunks through a push rewriter: its output first, then its error (once), then
// the end.
template <class Rewriter>
ByteStream push_through(ByteStream upstream, std::shared_ptr<Rewriter> rewriter,
                        std::shared_ptr<const void> keep = nullptr) {
  struct State {
    ByteStream in;
    std::shared_ptr<Rewriter> rw;
    std::shared_ptr<const void> keep;
    bool error_sent = false;
  };
  auto st =
      std::make_shared<State>(State{std::move(upstream), std::move(rewriter), std::move(keep)});
  return [st]() -> awaitable<std::optional<BodyItem>> {
    while (true) {
      std::string out = st->rw->take_output();
      if (!out.empty()) {
        co_return BodyItem(std::move(out));
      }
      if (st->rw->finished()) {
        if (st->rw->error() && !st->error_sent) {
          st->error_sent = true;
          co_return BodyItem(std::unexpected(*st->rw->error()));
        }
        co_return std::nullopt;
      }
      std::optional<BodyItem> item = co_await st->in();
      if (!item) {
        st->rw->end();
      } else if (!item->has_value()) {
        st->rw->fail(item->error());
      } else {
        st->rw->feed(std::move(**item));
      }
    }
  };
}

}  // namespace

ByteStream late_arguments_stream(ByteStream upstream) {
  return push_through(std::move(upstream), std::make_shared<rewriters::LateArgumentsFilter>());
}

ByteStream copilot_responses_stream(ByteStream upstream) {
  return push_through(std::move(upstream), std::make_shared<providers::CopilotResponsesRepair>());
}

ByteStream compatibility_stream(ByteStream upstream, CompatibilityRewrite how) {
  auto names = std::make_shared<rewriters::NamespaceToolMap>(std::move(how.names));
  rewriters::ResponsesEventRewrite rewrite;
  rewrite.xai = how.xai;
  rewrite.names = names.get();
  rewrite.annotations = std::move(how.annotations);
  return push_through(std::move(upstream),
                      std::make_shared<rewriters::ResponsesEventRewriter>(std::move(rewrite)),
                      std::shared_ptr<const void>(names));
}

}  // namespace tallowby::proxy::handlers
