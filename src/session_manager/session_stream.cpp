/*
 * Turns a tool's session into compact JSON chunks and sends them to a receiver. A request resolves
 * its source, takes the source's fingerprint and asks the cache; on a miss the messages are
 * loaded, measured, outlined into turns and packed into compressed chunks. The packed session is
 * immutable and shared, so a stream can go on reading it after the cache has dropped it. Streaming
 * then unpacks one chunk at a time between a header and a closing record.
 */
#include "session_manager/session_stream.hpp"

#include <fmt/format.h>

#include <zstd.h>

#include <cstring>
#include <filesystem>
#include <system_error>
#include <variant>

#include "core/pool_arenas.hpp"
#include "core/unicode.hpp"
#include "session_manager/content.hpp"
#include "session_manager/registry.hpp"

namespace tallowby::session_manager {
namespace {

constexpr std::size_t kPreviewChars = 80;
// One character towards the limit, though it takes three bytes in UTF-8.
constexpr std::string_view kEllipsis = "\u2026";

bool blank(std::string_view s) { return core::trim_white_space(s).empty(); }

// Joins several lambdas into one visitor for `std::visit`, which picks the overload that fits the
// held alternative; a generic lambda can take the rest.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// ---- turns ------------------------------------------------------------------------------------

std::string question_preview(const SessionMessage& message) {
  std::string source;
  bool any_text = false;
  for (const auto& block : message.blocks) {
    if (const auto* t = std::get_if<TextBlock>(&block)) {
      // The blank keeps the words of neighbouring blocks apart: "ab" and "cd" give "ab cd". The
      // one in front of the first block is dropped by the folding below.
      source += ' ';
      source += t->text;
      any_text = true;
    }
  }
  // A text block counts even when it is empty, so the content is used only for a message without
  // text blocks.
  if (!any_text) {
    source = message.content.empty() ? content_text_of_blocks(message.blocks) : message.content;
  }
  std::string out;
  std::size_t count = 0;  // characters in `out`
  std::size_t last_len = 0;  // bytes of the last character in `out`
  bool started = false;
  bool pending_blank = false;
  for (std::size_t i = 0; i < source.size();) {
    const core::Utf8Char c = core::decode_utf8(source, i);
    const std::string_view bytes(source.data() + i, c.len);
    i += c.len;
    if (c.valid && core::is_white_space(c.code_point)) {
      // White space is only remembered here and written as one blank before the next character.
      // Leading white space is therefore dropped and trailing white space never written. Bytes
      // that are not valid UTF-8 are not folded but copied as they stand.
      pending_blank = started;
      continue;
    }
    started = true;
    const std::size_t needed = (pending_blank ? 1 : 0) + 1;
    if (count + needed > kPreviewChars) {
      // The blank that would come next counts as the last kept character.
      if (!pending_blank && count > 0) {
        out.resize(out.size() - last_len);
      }
      out += kEllipsis;
      return out;
    }
    if (pending_blank) {
      out += ' ';
      ++count;
      pending_blank = false;
    }
    out.append(bytes);
    last_len = bytes.size();
    ++count;
  }
  return out;
}

std::vector<TurnSummary> build_turn_summaries(const std::vector<SessionMessage>& messages) {
  struct Building {
    TurnSummary turn;
    bool visible = false;
    bool reply = false;
  };
  std::vector<Building> turns;
  std::optional<std::string> current;
  std::uint64_t questions = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const SessionMessage& m = messages[i];
    const bool question =
        m.role == "user" && !m.injected && (!m.blocks.empty() || !blank(m.content));
    std::string key;
    // The message's own id wins. Otherwise a question opens the next numbered turn, and anything
    // else joins the current turn, or "t0" before the first one. Questions that carry an id do not
    // advance the number.
    if (m.turn_id) {
      key = *m.turn_id;
    } else if (question) {
      key = fmt::format("t{}", ++questions);
    } else {
      key = current.value_or("t0");
    }
    // Only the latest turn is compared, so an id that returns after another turn opens a second
    // entry with the same id. Without ids, question, answer, question gives t1 over messages 0 to
    // 1 and t2 over message 2.
    if (!current || *current != key || turns.empty()) {
      Building b;
      b.turn.turn_id = key;
      b.turn.first_message_index = i;
      b.turn.last_message_index = i;
      turns.push_back(std::move(b));
      current = key;
    }
    Building& t = turns.back();
    t.turn.last_message_index = i;
    if (!m.injected) {
      t.visible = true;
    }
    // The first question with a non-empty preview names the turn; until then a later question in
    // the same turn replaces both preview and time.
    if (question && t.turn.question_preview.empty()) {
      t.turn.question_preview = question_preview(m);
      t.turn.ts = m.ts;
    }
    for (const auto& block : m.blocks) {
      std::visit(Overloaded{
                     [&](const TextBlock& b) {
                       if (m.role == "assistant" && !blank(b.text)) {
                         t.reply = true;
                       }
                     },
                     [&](const ToolCallBlock&) {
                       ++t.turn.step_count;
                       // A reply is final only if no tool call follows it: text then call leaves
                       // false, while text, call, result, text ends true.
                       t.reply = false;
                     },
                     [&](const ToolResultBlock& b) {
                       if (b.status == ToolResultStatus::Error) {
                         ++t.turn.error_count;
                       }
                     },
                     [&](const EventBlock& b) {
                       if (b.kind == SessionEventKind::Aborted) {
                         t.turn.aborted = true;
                       }
                     },
                     [](const auto&) {},
                 },
                 block);
    }
    if (m.blocks.empty() && m.role == "assistant") {
      const std::string_view content = core::trim_white_space(m.content);
      // "[Tool:" is six bytes long, so shorter text cannot be a tool marker and counts as a reply.
      // Blank content leaves the earlier answer as it was.
      if (content.size() > 5) {
        t.reply = !content.starts_with("[Tool:");
      } else if (!content.empty()) {
        t.reply = true;
      }
    }
    // Copied after each message, so the state at the turn's last message is what remains.
    t.turn.has_final_reply = t.reply;
  }
  std::vector<TurnSummary> out;
  out.reserve(turns.size());
  // Turns are dropped only now, so the numbers are not closed up: when a "t0" of injected messages
  // goes, the list starts at "t1".
  for (auto& b : turns) {
    if (b.visible) {
      out.push_back(std::move(b.turn));
    }
  }
  return out;
}

std::shared_ptr<const LoadedSession> make_loaded_session(std::vector<SessionMessage> messages) {
  auto s = std::make_shared<LoadedSession>();
  // The order of steps matters: the sizes decide the chunk ranges, and the turns must be built
  // before packing empties the messages. `payload_bytes` sums the messages alone; three of 10
  // bytes give 30, while their joined text has 32 with its commas.
  s->message_count = messages.size();
  s->message_json_sizes.reserve(messages.size());
  for (const auto& m : messages) {
    const std::uint64_t n = json_byte_len(m);
    s->message_json_sizes.push_back(n);
    s->payload_bytes += n;
  }
  s->turns = build_turn_summaries(messages);
  std::string text;
  for (const auto& [first, end] : stream_chunk_ranges(s->message_json_sizes)) {
    text.clear();
    for (std::size_t i = first; i < end; ++i) {
      if (i > first) {
        text.push_back(',');
      }
      append_json_text(text, messages[i]);
      messages[i] = SessionMessage{};  // its memory serves the next ones
    }
    // The buffer has zstd's worst-case size, so compression cannot fail for lack of room; it is
    // cut to the real length afterwards. `text_bytes` must be the exact joined length, since
    // unpacking relies on it.
    PackedMessages chunk{first, end, text.size(), std::string(ZSTD_compressBound(text.size()), '\0')};
    const std::size_t n =
        ZSTD_compress(chunk.packed.data(), chunk.packed.size(), text.data(), text.size(), 1);
    if (ZSTD_isError(n)) {
      chunk.packed = text;  // kept as it is
      chunk.compressed = false;
    } else {
      chunk.packed.resize(n);
      chunk.packed.shrink_to_fit();
    }
    s->chunks.push_back(std::move(chunk));
  }
  return s;
}

Status append_chunk_json(std::string& out, const PackedMessages& chunk) {
  // `out` may already hold text, which is kept: the chunk is written behind it, and a failed read
  // cuts `out` back to this length.
  const std::size_t at = out.size();
  out.resize(at + chunk.text_bytes);
  if (!chunk.compressed) {
    std::memcpy(out.data() + at, chunk.packed.data(), chunk.text_bytes);
    return {};
  }
  const std::size_t n =
      ZSTD_decompress(out.data() + at, chunk.text_bytes, chunk.packed.data(), chunk.packed.size());
  // A shorter result is refused too, as the rest of the resized text would be zero bytes.
  if (ZSTD_isError(n) || n != chunk.text_bytes) {
    out.resize(at);
    return fail(AppError::message("Failed to read the loaded session's messages"));
  }
  return {};
}

Result<std::string> session_messages_json(const LoadedSession& session) {
  // Two brackets, plus each chunk with a comma. Chunks of 10 and 20 bytes reserve 34 for a text of
  // 33, as the last chunk has no comma. A session without messages gives "[]".
  std::size_t bytes = 2;
  for (const auto& c : session.chunks) {
    bytes += c.text_bytes + 1;
  }
  std::string out;
  out.reserve(bytes);
  out.push_back('[');
  for (std::size_t i = 0; i < session.chunks.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    TRY_VOID(append_chunk_json(out, session.chunks[i]));
  }
  out.push_back(']');
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> stream_chunk_ranges(
    const std::vector<std::uint64_t>& sizes) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t first = 0;
  std::uint64_t sum = 0;
  for (std::size_t j = 0; j < sizes.size(); ++j) {
    const std::size_t held = j - first;
    // Sizes 200,000, 50,000 and 20,000 give [0, 2) and [2, 3), because the third would raise the
    // sum to 270,000. `held > 0` lets an oversized message into an empty range; without it an
    // empty range would be cut first. Joining commas are not counted.
    if (held > 0 && (held >= kStreamChunkMaxMessages || sum + sizes[j] > kStreamChunkMaxBytes)) {
      out.emplace_back(first, j);
      first = j;
      sum = 0;
    }
    sum += sizes[j];
  }
  if (first < sizes.size()) {
    out.emplace_back(first, sizes.size());
  }
  return out;
}

// ---- cache ------------------------------------------------------------------------------------

Result<std::pair<std::shared_ptr<const LoadedSession>, bool>> SessionDetailCache::load(
    const std::string& provider_id, const std::string& source_path,
    const SourceFingerprint& fingerprint, const Loader& load) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->provider_id == provider_id && it->source_path == source_path) {
        if (it->fingerprint == fingerprint) {
          // Moves the entry to the most recently used end without copying it, so `back()` is the
          // entry just found.
          entries_.splice(entries_.end(), entries_, it);
          return std::pair{entries_.back().session, true};
        }
        // The source has changed, so the old entry goes before the reload. The erased iterator
        // must not be advanced, and storing keeps one entry per session, so the search ends here.
        entries_.erase(it);
        break;
      }
    }
  }
  std::shared_ptr<const LoadedSession> session;
  {
    // The messages' many small blocks come and go in a pool arena; what the session keeps is
    // copied out to this thread's own arena, so the pages they used go back whole instead of
    // staying pinned by the few blocks kept among them.
    const auto own_arena = core::current_arena();
    // False when there is no arena to come back to or the pool arena was not entered; the session
    // is then kept where it was built, without a second copy.
    const bool moved = own_arena && core::enter_pool_arena();
    auto messages = load();
    std::shared_ptr<const LoadedSession> packed;
    if (messages) {
      packed = make_loaded_session(std::move(*messages));
    }
    if (moved) {
      // Must come before the copy, whose blocks would otherwise be allocated in the pool arena
      // again. It is also done when the load failed, so the thread does not stay there.
      core::return_to_arena(*own_arena);
      if (packed) {
        packed = std::make_shared<const LoadedSession>(*packed);
      }
    }
    if (!packed) {
      return fail(std::move(messages.error()));
    }
    // The messages' remaining memory has to be freed before the pages can be given back.
    messages = {};
    if (moved) {
      core::release_pool_arena_pages();
    }
    session = std::move(packed);
  }
  {
    std::lock_guard lock(mutex_);
    // Checked after loading because the cache may have been turned off meanwhile; the caller still
    // gets its session, but nothing is stored.
    if (enabled_) {
      // Another load of the same session may have stored one meanwhile.
      entries_.remove_if([&](const Entry& e) {
        return e.provider_id == provider_id && e.source_path == source_path;
      });
      if (session->payload_bytes <= kDetailCacheMaxBytes) {
        entries_.push_back(Entry{provider_id, source_path, fingerprint, session});
        std::uint64_t bytes = 0;
        for (const auto& e : entries_) {
          bytes += e.session->payload_bytes;
        }
        // The new entry is at the back and fits both limits by itself, so the loop stops before
        // reaching it. Bytes are counted as uncompressed JSON, not as the packed size held in
        // memory.
        while (!entries_.empty() &&
               (entries_.size() > kDetailCacheMaxEntries || bytes > kDetailCacheMaxBytes)) {
          bytes -= entries_.front().session->payload_bytes;
          entries_.pop_front();
        }
      }
    }
  }
  return std::pair{std::move(session), false};
}

void SessionDetailCache::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
  if (!enabled) {
    // Drops only the cache's references; a session still being streamed lives until its last
    // holder lets go.
    entries_.clear();
  }
}

std::size_t SessionDetailCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t SessionDetailCache::cached_bytes() const {
  std::lock_guard lock(mutex_);
  std::uint64_t bytes = 0;
  for (const auto& e : entries_) {
    bytes += e.session->payload_bytes;
  }
  return bytes;
}

// ---- loading and streaming --------------------------------------------------------------------

Result<SourceFingerprint> session_source_fingerprint(const ContentSource& source) {
  // For a database source this is the whole database file, so a change made to it for another
  // session also makes this one load again.
  const std::filesystem::path& path = std::visit(
      Overloaded{[](const FileSource& f) -> const std::filesystem::path& { return f.path; },
                 [](const DatabaseSource& d) -> const std::filesystem::path& {
                   return d.database;
                 }},
      source.kind);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    return fail(AppError::message(
        fmt::format("Failed to read session source: {}", core::utf8_lossy(ec.message()))));
  }
  SourceFingerprint fp{static_cast<std::uint64_t>(size), std::nullopt};
  // A time that cannot be read is no failure: it stays empty, and two empty times compare equal,
  // leaving the size to decide.
  const auto modified = std::filesystem::last_write_time(path, ec);
  if (!ec) {
    // Counted from the file clock's own epoch, so the number serves for comparison, not as a date.
    fp.modified_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         modified.time_since_epoch())
                         .count();
  }
  return fp;
}

Result<StreamLoad> load_session_for_stream(SessionDetailCache& cache,
                                           const SessionRegistry& registry,
                                           const std::string& provider_id,
                                           const std::string& source_path) {
  // Started before resolving, so the reported time includes resolving and fingerprinting and is
  // measured for cache hits too.
  const auto started = std::chrono::steady_clock::now();
  const ContentSource source = TRY(resolve_content_source(registry, provider_id, source_path));
  // Taken before the load: if the source changes while it is read, the entry carries the older
  // fingerprint and the next open loads it again.
  const SourceFingerprint fp = TRY(session_source_fingerprint(source));
  auto [session, cached] = TRY(cache.load(provider_id, source_path, fp, [&] {
    return registry.load_resolved(provider_id, source_path);
  }));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  return StreamLoad{
      std::move(session), cached,
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())};
}

Status stream_session_chunks(SessionDetailCache& cache, const SessionRegistry& registry,
                             const std::string& provider_id, const std::string& source_path,
                             const ChunkSink& send) {
  auto loaded = load_session_for_stream(cache, registry, provider_id, source_path);
  if (!loaded) {
    const std::string text = loaded.error().display();
    (void)send(to_json_text(StreamError{text}));
    return fail(AppError::message(text));
  }
  // `loaded` shares ownership of the session, so this reference stays valid even if the cache
  // evicts the entry during the stream.
  const LoadedSession& s = *loaded->session;
  auto send_or_fail = [&](std::string_view chunk) -> Status {
    if (!send(chunk)) {
      return fail(AppError::message("Failed to send session chunk: the receiver is gone"));
    }
    return {};
  };
  TRY_VOID(send_or_fail(
      to_json_text(StreamHeader{s.message_count, s.turns, loaded->cached, loaded->parse_ms})));
  std::string text;
  for (const auto& chunk : s.chunks) {
    // The form of a "messages" chunk, around the messages' JSON as it was packed.
    text = fmt::format(R"({{"type":"messages","start":{},"messages":[)", chunk.first);
    // Appends behind the opening text in `text`. A chunk that cannot be unpacked ends the stream
    // without the done record.
    if (auto read = append_chunk_json(text, chunk); !read) {
      return fail(AppError::message(
          fmt::format("Failed to serialize session chunk: {}", read.error().display())));
    }
    text += "]}";
    TRY_VOID(send_or_fail(text));
  }
  // Sent only after each chunk was accepted, so its arrival marks a complete stream.
  return send_or_fail(to_json_text(StreamDone{s.payload_bytes}));
}

}  // namespace tallowby::session_manager
