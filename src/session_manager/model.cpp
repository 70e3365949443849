/*
 * Writes session records as JSON text, reads content and image references back from JSON, and
 * stores short repeated texts compactly. A single Writer template walks the records, and its sink
 * decides whether the bytes are appended to a string or only counted. The parsers near the end
 * accept the member names that the Writer emits for references and images, so the two sides must
 * change together. Message text is derived from blocks when a message is built, and the Writer
 * leaves that text out when blocks are present. Rarely used block fields sit in a separate extras
 * object that is created on demand.
 */
#include "session_manager/model.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ostream>

#include "core/json_members.hpp"
#include "session_manager/text.hpp"

namespace tallowby::session_manager {

namespace {

// Inherits the call operator of each lambda, so std::visit picks a branch by ordinary overload
// resolution. A lambda for the exact type wins over a generic one, which makes a trailing "const
// auto&" branch the fallback. Without such a fallback, an alternative that no lambda takes fails
// to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Where the writer's bytes go: appended to a text, or only counted. Both walk the same form,
// so the count always equals the written length.
struct TextSink {
  std::string& out;
  void put(std::string_view s) { out.append(s); }
  void put(char c) { out.push_back(c); }
};
// Text that leaves the program whole (an answer): strings escaped by the compact JSON writer,
// which escapes as this writer does and writes ill-formed UTF-8 as U+FFFD, so the text always
// reads back.
struct AnswerSink {
  std::string& out;
  void put(std::string_view s) { out.append(s); }
  void put(char c) { out.push_back(c); }
  void put_string(std::string_view s) { json::append_string(out, s); }
};
// Has no put_string on purpose of the form: like TextSink, it receives ill-formed bytes unchanged,
// and so counts each of them as one byte.
struct CountSink {
  std::uint64_t n = 0;
  void put(std::string_view s) { n += s.size(); }
  void put(char) { ++n; }
};

// Emits one object as begin, then key and value pairs, then end. The m_ helpers write a key
// together with its value; the m_opt_ ones skip both when there is no value. Arrays are written by
// hand with '[' and ']', because key handles commas between members only. The sink is held by
// reference and must outlive the writer.
template <class Sink>
class Writer {
 public:
  explicit Writer(Sink& sink) : s_(sink) {}

  void begin() {
    s_.put('{');
    first_ = true;
  }
  void end() { s_.put('}'); }
  // The flag is cleared before the value is written. A nested object sets it again in begin, and
  // its own first key clears it, so the outer object's next key still gets its comma.
  void key(std::string_view k) {
    if (!first_) {
      s_.put(',');
    }
    first_ = false;
    str(k);
    s_.put(':');
  }
  void str(std::string_view v) {
    // Of the sinks here only AnswerSink has put_string. For the others this branch is not
    // compiled, and ill-formed bytes pass through the loop below unchanged.
    if constexpr (requires { s_.put_string(v); }) {
      // Well-formed text is escaped here, byte for byte as counted; only ill-formed text takes
      // the compact writer's road (which asks its text for room for the worst case, and so
      // would move a large answer written into reserved room).
      if (!core::is_valid_utf8(v)) {
        s_.put_string(v);
        return;
      }
    }
    static constexpr char kHex[] = "0123456789abcdef";
    s_.put('"');
    // Marks the start of the bytes not yet written. They go out in one put when an escape
    // interrupts them: for a"b the sink gets a, then a backslash and a quote, and b after the
    // loop.
    std::size_t run = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const auto c = static_cast<unsigned char>(v[i]);
      char esc = 0;
      switch (c) {
        case '"':
          esc = '"';
          break;
        case '\\':
          esc = '\\';
          break;
        case '\b':
          esc = 'b';
          break;
        case '\f':
          esc = 'f';
          break;
        case '\n':
          esc = 'n';
          break;
        case '\r':
          esc = 'r';
          break;
        case '\t':
          esc = 't';
          break;
        default:
          esc = c < 0x20 ? 'u' : 0;
      }
      if (esc == 0) {
        continue;
      }
      s_.put(v.substr(run, i - run));
      run = i + 1;
      s_.put('\\');
      if (esc == 'u') {
        s_.put("u00");
        s_.put(kHex[c >> 4]);
        s_.put(kHex[c & 15]);
      } else {
        s_.put(esc);
      }
    }
    s_.put(v.substr(run));
    s_.put('"');
  }
  template <class Int>
  void integer(Int v) {
    // The longest 64-bit value, sign included, takes 20 characters, so the conversion fits.
    // to_chars writes no terminator, hence the length taken from r.ptr.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    s_.put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  }
  void real(double d) {
    // JSON has no spelling for NaN or infinity, so these become null and the text still parses.
    if (!std::isfinite(d)) {
      s_.put("null");
    } else {
      s_.put(json::format_float(d));
    }
  }
  void boolean(bool b) { s_.put(b ? "true" : "false"); }
  void raw(std::string_view t) { s_.put(t); }

  // Members.
  void m_str(std::string_view k, std::string_view v) { key(k), str(v); }
  // An absent value drops the whole member; null is not written. An empty string that is present
  // is written as "".
  void m_opt_str(std::string_view k, const std::optional<std::string>& v) {
    if (v) {
      m_str(k, *v);
    }
  }
  void m_opt_str(std::string_view k, const OptionalBox<std::string>& v) {
    if (v) {
      m_str(k, *v);
    }
  }
  template <class Int>
  void m_int(std::string_view k, Int v) {
    key(k), integer(v);
  }
  template <class Int>
  void m_opt_int(std::string_view k, const std::optional<Int>& v) {
    if (v) {
      m_int(k, *v);
    }
  }
  // A false flag is left out, so readers must take a missing member as false. Flags that have to
  // appear either way are written with key and boolean, as "truncated" is.
  void m_true(std::string_view k, bool v) {
    if (v) {
      key(k), boolean(true);
    }
  }

  // Each alternative starts with its "kind", which content_ref_from_json uses to choose the type
  // to rebuild. Renaming a member here makes references already handed out unreadable.
  void ref(const ContentRef& r) {
    begin();
    std::visit(Overload{[&](const JsonlRef& j) {
                          m_str("kind", "jsonl");
                          m_int("offset", j.offset);
                          m_int("len", j.len);
                          m_str("pointer", j.pointer);
                        },
                        [&](const Boxed<SqliteRef>& q) {
                          m_str("kind", "sqlite");
                          m_str("table", q->table);
                          m_str("id", q->id);
                          m_str("column", q->column);
                          m_str("pointer", q->pointer);
                        },
                        [&](const Boxed<FileRef>& f) {
                          m_str("kind", "file");
                          m_str("relPath", f->rel_path);
                          m_str("pointer", f->pointer);
                        },
                        [&](const SidecarRef& f) {
                          m_str("kind", "sidecar");
                          m_str("relPath", f.rel_path);
                        }},
               r);
    end();
  }
  void m_opt_ref(std::string_view k, const std::optional<ContentRef>& r) {
    if (r) {
      key(k);
      ref(*r);
    }
  }
  void m_opt_ref(std::string_view k, const OptionalBox<ContentRef>& r) {
    if (r) {
      key(k);
      ref(*r);
    }
  }

  // The source is an object of its own inside the image, with a "kind" that image_source_from_json
  // understands. The remaining members are read back by image_ref_from_json, where only "alt" may
  // be missing.
  void image(const ImageRef& img) {
    begin();
    key("source");
    begin();
    std::visit(Overload{[&](const InlineImage& i) {
                          m_str("kind", "inline");
                          key("content");
                          ref(i.content);
                        },
                        [&](const LocalFileImage& f) {
                          m_str("kind", "local_file");
                          m_str("path", f.path);
                        }},
               img.source);
    end();
    m_str("mediaType", img.media_type);
    m_int("size", img.size);
    m_opt_str("alt", img.alt);
    end();
  }

  // All members are optional, so this object can come out as {}. The first-key flag then stays set
  // after end, and a following key in the outer object would lose its comma. message therefore
  // depends on writing "meta" last.
  void usage(const MessageUsage& u) {
    begin();
    m_opt_str("model", u.model);
    m_opt_int("inputTokens", u.input_tokens);
    m_opt_int("outputTokens", u.output_tokens);
    m_opt_int("cacheReadTokens", u.cache_read_tokens);
    m_opt_int("cacheWriteTokens", u.cache_write_tokens);
    m_opt_int("reasoningTokens", u.reasoning_tokens);
    if (u.cost_usd) {
      key("costUsd"), real(*u.cost_usd);
    }
    m_opt_int("durationMs", u.duration_ms);
    m_opt_str("stopReason", u.stop_reason);
    end();
  }

  void diff(const DiffSummary& d) {
    // Indexed by the value of the entry's op, so the names must stay in the order of that enum.
    static constexpr std::string_view kOps[] = {"add", "update", "delete", "rename"};
    begin();
    key("files");
    s_.put('[');
    for (std::size_t i = 0; i < d.files.size(); ++i) {
      if (i) {
        s_.put(',');
      }
      const auto& e = d.files[i];
      begin();
      m_str("path", e.path);
      m_str("op", kOps[static_cast<int>(e.op)]);
      m_int("added", e.added);
      m_int("removed", e.removed);
      end();
    }
    s_.put(']');
    m_int("added", d.added);
    m_int("removed", d.removed);
    m_opt_ref("full", d.full);
    end();
  }

  // "type" comes first in each alternative and tells the reader which members can follow. Fields
  // held in the extras are written flat beside the block's own, so the split in memory does not
  // show in the JSON.
  void block(const MessageBlock& b) {
    begin();
    std::visit(Overload{[&](const TextBlock& t) {
                          m_str("type", "text");
                          m_str("text", t.text);
                          m_opt_ref("full", t.full);
                        },
                        [&](const ThinkingBlock& t) {
                          m_str("type", "thinking");
                          m_str("text", t.text);
                          m_opt_str("summary", t.summary);
                          m_true("redacted", t.redacted);
                          m_opt_int("durationMs", t.duration_ms);
                          m_opt_ref("full", t.full);
                        },
                        [&](const ToolCallBlock& t) {
                          m_str("type", "tool_call");
                          m_str("id", t.id);
                          m_str("rawName", t.raw_name);
                          m_str("kind", tool_kind_name(t.kind));
                          m_str("title", t.title);
                          // Yields a shared empty object when the block has no extras, so the
                          // optional members below are skipped without a separate test.
                          const auto& x = t.extras();
                          m_opt_str("detail", x.detail);
                          m_opt_str("server", x.server);
                          m_str("inputPreview", t.input_preview);
                          m_int("inputTotalLen", t.input_total_len);
                          m_opt_ref("inputFull", x.input_full);
                          if (x.diff) {
                            key("diff");
                            diff(*x.diff);
                          }
                          m_true("byUser", t.by_user);
                        },
                        [&](const ToolResultBlock& t) {
                          m_str("type", "tool_result");
                          m_str("callId", t.call_id);
                          m_str("status", tool_result_status_name(t.status));
                          m_str("preview", t.preview);
                          m_int("totalLen", t.total_len);
                          m_int("lineCount", t.line_count);
                          // Written even when false, unlike the flags that go through m_true.
                          key("truncated"), boolean(t.truncated);
                          m_opt_ref("full", t.full);
                          m_opt_int("exitCode", t.exit_code);
                          m_opt_int("durationMs", t.duration_ms);
                          const auto& images = t.images();
                          if (!images.empty()) {
                            key("images");
                            s_.put('[');
                            for (std::size_t i = 0; i < images.size(); ++i) {
                              if (i) {
                                s_.put(',');
                              }
                              image(images[i]);
                            }
                            s_.put(']');
                          }
                          m_opt_str("savedPath", t.saved_path());
                        },
                        [&](const ImageBlock& t) {
                          m_str("type", "image");
                          key("image");
                          image(t.image);
                        },
                        [&](const EventBlock& t) {
                          m_str("type", "event");
                          m_str("kind", session_event_kind_name(t.kind));
                          m_opt_str("text", t.text);
                          m_opt_str("url", t.url);
                          m_opt_ref("full", t.full);
                        },
                        [&](const StepBlock& t) {
                          m_str("type", "step");
                          m_str("phase", t.phase == StepPhase::Start ? "start" : "finish");
                          m_opt_int("tokens", t.tokens);
                          if (t.cost_usd) {
                            key("costUsd"), real(*t.cost_usd);
                          }
                          m_opt_str("reason", t.reason);
                        }},
               b);
    end();
  }

  void message(const SessionMessage& m) {
    begin();
    m_str("role", m.role);
    // With blocks present the text is left out, since new_session_message derives it from them and
    // it would repeat their content. A message without blocks has nothing else to show, so
    // "content" is written even when empty.
    if (m.blocks.empty()) {
      m_str("content", m.content);
    }
    m_opt_int("ts", m.ts);
    m_opt_str("id", m.id);
    m_opt_str("turnId", m.turn_id);
    m_true("injected", m.injected);
    if (!m.blocks.empty()) {
      key("blocks");
      s_.put('[');
      for (std::size_t i = 0; i < m.blocks.size(); ++i) {
        if (i) {
          s_.put(',');
        }
        block(m.blocks[i]);
      }
      s_.put(']');
    }
    if (m.meta) {
      key("meta");
      usage(*m.meta);
    }
    end();
  }

  void meta(const SessionMeta& m) {
    begin();
    m_str("providerId", m.provider_id);
    m_str("sessionId", m.session_id);
    m_opt_str("title", m.title);
    m_opt_str("summary", m.summary);
    m_opt_str("projectDir", m.project_dir);
    m_opt_int("createdAt", m.created_at);
    m_opt_int("lastActiveAt", m.last_active_at);
    m_opt_str("sourcePath", m.source_path);
    m_opt_str("resumeCommand", m.resume_command);
    end();
  }

  void turn(const TurnSummary& t) {
    begin();
    m_str("turnId", t.turn_id);
    m_int("firstMessageIndex", t.first_message_index);
    m_int("lastMessageIndex", t.last_message_index);
    m_str("questionPreview", t.question_preview);
    m_opt_int("ts", t.ts);
    m_int("stepCount", t.step_count);
    m_int("errorCount", t.error_count);
    key("hasFinalReply"), boolean(t.has_final_reply);
    key("aborted"), boolean(t.aborted);
    end();
  }

  // Each chunk is a complete JSON object of its own. A reader tells header, messages, done and
  // error apart by "type", and "start" travels with each batch of messages.
  void chunk(const SessionStreamChunk& c) {
    begin();
    std::visit(Overload{[&](const StreamHeader& h) {
                          m_str("type", "header");
                          m_int("total", h.total);
                          key("turns");
                          s_.put('[');
                          for (std::size_t i = 0; i < h.turns.size(); ++i) {
                            if (i) {
                              s_.put(',');
                            }
                            turn(h.turns[i]);
                          }
                          s_.put(']');
                          key("cached"), boolean(h.cached);
                          m_int("parseMs", h.parse_ms);
                        },
                        [&](const StreamMessages& m) {
                          m_str("type", "messages");
                          m_int("start", m.start);
                          key("messages");
                          s_.put('[');
                          for (std::size_t i = 0; i < m.messages.size(); ++i) {
                            if (i) {
                              s_.put(',');
                            }
                            message(m.messages[i]);
                          }
                          s_.put(']');
                        },
                        [&](const StreamDone& d) {
                          m_str("type", "done");
                          m_int("payloadBytes", d.payload_bytes);
                        },
                        [&](const StreamError& e) {
                          m_str("type", "error");
                          m_str("message", e.message);
                        }},
               c);
    end();
  }

 private:
  Sink& s_;
  // Shared by all nesting levels instead of a stack. This works as long as a nested object writes
  // at least one member or is the last value of its parent.
  bool first_ = true;
};

// The callback takes its writer as auto&, so the small lambdas below need not name the Writer
// type. The result is returned only after the callback has finished with the sink that refers to
// it.
template <class F>
std::string write_text(F&& f) {
  std::string out;
  TextSink sink{out};
  Writer<TextSink> w(sink);
  f(w);
  return out;
}

AppError malformed(std::string_view what) {
  return AppError::invalid_input(fmt::format("malformed {}", what));
}

// A missing member and one of the wrong type give the same error, which names the record and not
// the key. The string is copied, so the result does not depend on the parsed value staying alive.
Result<std::string> req_str(const json::Value& v, std::string_view key, std::string_view rec) {
  const auto* s = json::find_string(v, key);
  if (s == nullptr) {
    return fail(malformed(rec));
  }
  return *s;
}

}  // namespace

// Falls back from last activity to creation time and then to 0: a record created at 100 with no
// activity time gets 100, and one with neither time gets 0.
std::int64_t session_order_key(const SessionMeta& meta) {
  return meta.last_active_at.value_or(meta.created_at.value_or(0));
}

// The value of the enumerator is the index, so the table must follow the enum's order. A new kind
// needs its name at the matching position, or later kinds would be written under wrong names.
std::string_view tool_kind_name(ToolKind k) {
  static constexpr std::string_view kNames[] = {"shell", "read",  "search", "edit", "write", "web",
                                                "mcp",   "agent", "ask",    "todo", "other"};
  return kNames[static_cast<int>(k)];
}
// Bound to the order of ToolResultStatus in the same way; the five names are the values written as
// "status" in a tool result.
std::string_view tool_result_status_name(ToolResultStatus s) {
  static constexpr std::string_view kNames[] = {"success", "error", "interrupted", "pending",
                                                "unknown"};
  return kNames[static_cast<int>(s)];
}
// Bound to the order of SessionEventKind. The returned view refers to static text and stays valid
// for the whole run.
std::string_view session_event_kind_name(SessionEventKind k) {
  static constexpr std::string_view kNames[] = {
      "aborted",       "compaction", "model_change", "thinking_level", "hook", "pr_link",
      "slash_command", "info",       "error",        "sub_agent",      "goal", "other"};
  return kNames[static_cast<int>(k)];
}

// Builds the plain text of a message, with a blank line between parts. A text "Hi" followed by a
// tool call named Bash with title "ls" gives "Hi", an empty line, and "[Tool: Bash] ls".
std::string content_text_of_blocks(const std::vector<MessageBlock>& blocks) {
  std::string out;
  auto keep = [&](std::string_view t) {
    // Trimming serves only this test: a blank part is dropped with its separator, but a kept part
    // is added with its own white space intact.
    if (trim_white_space(t).empty()) {
      return;
    }
    if (!out.empty()) {
      out += "\n\n";
    }
    out += t;
  };
  // Thinking and step blocks fall to the generic branch at the end and add nothing. A new block
  // type would land there too without a compile error, so it needs its own branch if its text
  // should count.
  for (const auto& b : blocks) {
    std::visit(Overload{[&](const TextBlock& t) { keep(t.text); },
                        [&](const ToolCallBlock& t) {
                          keep(t.title.empty() ? fmt::format("[Tool: {}]", t.raw_name)
                                               : fmt::format("[Tool: {}] {}", t.raw_name, t.title));
                        },
                        [&](const ToolResultBlock& t) { keep(t.preview); },
                        [&](const ImageBlock& t) {
                          keep(fmt::format("[Image: {} {}]", t.image.media_type.view(), t.image.size));
                        },
                        [&](const EventBlock& t) {
                          if (t.text) {
                            keep(*t.text);
                          }
                        },
                        [](const auto&) {}},
               b);
  }
  return out;
}

namespace {

static_assert(std::endian::native == std::endian::little,
              "CompactText keeps short text in the bytes above its lowest");
// The low bits of bits_ tell four forms apart. Zero as a whole is empty text. Bit 0 set means
// inline text, with the length in bits 1 to 3 and the characters in the seven upper bytes. Low
// bits 010 mark a pointer into kConstantTexts. Low bits 000 with a nonzero value are a pointer to
// an owned heap block. The pointer forms rely on eight-byte alignment, which keeps those three
// bits free.
constexpr std::uint64_t kTagMask = 7;
constexpr std::uint64_t kConstantTag = 2;
constexpr std::size_t kInlineMax = 7;

// The roles the readers write, the pointers into a line that most of a long session's
// references hold (a Codex rollout's outputs, inputs and texts) and the commonest image types,
// kept once for all records (aligned, so that a tag fits below).
struct alignas(8) ConstantText {
  std::string_view text;
};
// Entries are found by a linear search each time a non-empty text is stored, so a longer table
// makes every such construction slower. Stored records point at these elements, which is why they
// need static storage.
constexpr ConstantText kConstantTexts[] = {{"assistant"},
                                           {"system"},
                                           {"user"},
                                           {"tool"},
                                           {"/payload/output"},
                                           {"/payload/arguments"},
                                           {"/payload/input"},
                                           {"/payload/content"},
                                           {"/payload/content/0/text"},
                                           {"/payload/item/aggregated_output"},
                                           {"/message/content"},
                                           {"image/png"},
                                           {"image/jpeg"}};

}  // namespace

// Tries the forms from cheapest to dearest. The constants come before the inline form, so "user"
// points into the table although it would fit in seven bytes.
CompactText::CompactText(std::string_view text) {
  if (text.empty()) {
    return;
  }
  for (const auto& c : kConstantTexts) {
    if (c.text == text) {
      bits_ = reinterpret_cast<std::uintptr_t>(&c) | kConstantTag;
      return;
    }
  }
  if (text.size() <= kInlineMax) {
    std::uint64_t bytes = 0;
    // The copy starts one byte up, leaving the lowest byte for the tag. "png" has length 3, so
    // that byte becomes 3 << 1 | 1 = 7; at the maximum of 7 characters it is 15, which still
    // leaves the text untouched.
    std::memcpy(reinterpret_cast<char*>(&bytes) + 1, text.data(), text.size());
    bits_ = bytes | (text.size() << 1) | 1;
    return;
  }
  // At least 16 bytes, so the block is aligned past the tag bits.
  auto* block = static_cast<char*>(::operator new(sizeof(std::size_t) + text.size()));
  // The block starts with its length and holds the characters right after it, without a
  // terminator. A text of nine characters takes 17 bytes where size_t has eight.
  const std::size_t n = text.size();
  std::memcpy(block, &n, sizeof n);
  std::memcpy(block + sizeof n, text.data(), n);
  bits_ = reinterpret_cast<std::uintptr_t>(block);
}
// The copy is made before the old text is released, so an allocation that throws leaves this
// object as it was.
CompactText& CompactText::operator=(const CompactText& o) {
  if (this != &o) {
    *this = CompactText(o);
  }
  return *this;
}
// Takes over the bits whatever their form, so no text is allocated. Clearing the source matters:
// otherwise two objects would own the same heap block and it would be freed twice. The self test
// keeps release from destroying the text about to be moved.
CompactText& CompactText::operator=(CompactText&& o) noexcept {
  if (this != &o) {
    release();
    bits_ = o.bits_;
    o.bits_ = 0;
  }
  return *this;
}
// Only the heap form is owned. Inline text and table pointers have a tag bit set and must not
// reach delete. Resetting to zero makes a second call harmless.
void CompactText::release() {
  if (bits_ != 0 && (bits_ & kTagMask) == 0) {
    ::operator delete(reinterpret_cast<char*>(bits_));
  }
  bits_ = 0;
}
// For inline text the view points into this object, so it ends when the object is moved,
// reassigned or destroyed. For heap text it ends when the block is released, and for a constant it
// stays valid throughout.
std::string_view CompactText::view() const {
  if (bits_ == 0) {
    return {};
  }
  // Must come before the pointer forms: with this bit set the other bits are length and
  // characters, not an address. The text begins at the second byte, which is the next one up on a
  // little-endian machine.
  if (bits_ & 1) {
    return {reinterpret_cast<const char*>(&bits_) + 1, static_cast<std::size_t>((bits_ >> 1) & 7)};
  }
  if ((bits_ & kTagMask) == kConstantTag) {
    // The tag has to be masked off first, since the stored value is the element's address plus 2.
    return reinterpret_cast<const ConstantText*>(bits_ & ~kTagMask)->text;
  }
  const auto* block = reinterpret_cast<const char*>(bits_);
  std::size_t n = 0;
  std::memcpy(&n, block, sizeof n);
  return {block + sizeof n, n};
}
std::ostream& operator<<(std::ostream& out, const CompactText& text) { return out << text.view(); }

// Reading does not allocate: blocks without extras share one static empty object. Callers can use
// the result without a null test, but the reference may go stale once a setter creates the block's
// own extras.
const ToolCallExtras& ToolCallBlock::extras() const {
  static const ToolCallExtras none;
  return extras_ ? *extras_ : none;
}
// Creates the extras on first use, so calling it just to look costs the memory that the separate
// object is meant to save.
ToolCallExtras& ToolCallBlock::edit_extras() {
  return extras_ ? *extras_ : extras_.emplace();
}
// Storing nullopt in a block without extras does nothing, which avoids an allocation for an absent
// value. Once extras exist, nullopt is stored and clears the earlier detail. The other three
// setters follow the same rule.
void ToolCallBlock::set_detail(std::optional<std::string> v) {
  if (v || extras_) {
    edit_extras().detail = std::move(v);
  }
}
void ToolCallBlock::set_server(std::optional<std::string> v) {
  if (v || extras_) {
    edit_extras().server = std::move(v);
  }
}
void ToolCallBlock::set_input_full(std::optional<ContentRef> v) {
  if (v || extras_) {
    edit_extras().input_full = std::move(v);
  }
}
void ToolCallBlock::set_diff(std::optional<DiffSummary> v) {
  if (v || extras_) {
    edit_extras().diff = std::move(v);
  }
}

// Works like its counterpart in ToolCallBlock: one static empty object stands in for missing
// extras.
const ToolResultExtras& ToolResultBlock::extras() const {
  static const ToolResultExtras none;
  return extras_ ? *extras_ : none;
}
// An empty list counts as absent. It creates no extras, but it does clear images that were set
// before.
void ToolResultBlock::set_images(std::vector<ImageRef> v) {
  if (!v.empty() || extras_) {
    (extras_ ? *extras_ : extras_.emplace()).images = std::move(v);
  }
}
void ToolResultBlock::set_saved_path(std::optional<std::string> v) {
  if (v || extras_) {
    (extras_ ? *extras_ : extras_.emplace()).saved_path = std::move(v);
  }
}

// The text is computed from m.blocks, because the parameter has already been moved from. It is
// computed once here, so code that changes the blocks afterwards must also refresh content.
SessionMessage new_session_message(CompactText role, std::optional<std::int64_t> ts,
                                   std::vector<MessageBlock> blocks) {
  SessionMessage m;
  m.role = std::move(role);
  m.ts = ts;
  m.blocks = std::move(blocks);
  m.content = content_text_of_blocks(m.blocks);
  return m;
}

std::string to_json_text(const SessionMeta& v) {
  return write_text([&](auto& w) { w.meta(v); });
}
std::string to_json_text(const SessionMessage& v) {
  return write_text([&](auto& w) { w.message(v); });
}
std::string to_json_text(const MessageBlock& v) {
  return write_text([&](auto& w) { w.block(v); });
}
std::string to_json_text(const ContentRef& v) {
  return write_text([&](auto& w) { w.ref(v); });
}
std::string to_json_text(const ImageRef& v) {
  return write_text([&](auto& w) { w.image(v); });
}
std::string to_json_text(const MessageUsage& v) {
  return write_text([&](auto& w) { w.usage(v); });
}
std::string to_json_text(const TurnSummary& v) {
  return write_text([&](auto& w) { w.turn(v); });
}
std::string to_json_text(const SessionStreamChunk& v) {
  return write_text([&](auto& w) { w.chunk(v); });
}

// Writes the list straight into one string through AnswerSink, so titles or paths with ill-formed
// UTF-8 still give readable JSON. An empty list gives [].
std::string to_json_text(const std::vector<SessionMeta>& list) {
  std::string out;
  // Reserves 384 bytes for each record plus two for the brackets, so three records start with room
  // for 1,154 bytes. This is only an estimate; longer records make the string grow as usual.
  out.reserve(list.size() * 384 + 2);
  AnswerSink sink{out};
  Writer<AnswerSink> w(sink);
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    w.meta(list[i]);
  }
  out.push_back(']');
  return out;
}

// Appends without clearing, so a caller can collect several messages in one buffer and must add
// the separators itself.
void append_json_text(std::string& out, const SessionMessage& message) {
  AnswerSink sink{out};
  Writer<AnswerSink> w(sink);
  w.message(message);
}

// Runs the same walk as the text writer without building the text, so long messages can be
// measured without allocating their JSON. The count matches to_json_text; append_json_text can
// differ where it replaces ill-formed UTF-8.
std::uint64_t json_byte_len(const SessionMessage& v) {
  CountSink sink;
  Writer<CountSink> w(sink);
  w.message(v);
  return sink.n;
}

json::Value to_json(const SessionMeta& v) { return *json::parse(to_json_text(v)); }
json::Value to_json(const SessionMessage& v) { return *json::parse(to_json_text(v)); }

// Rebuilds what Writer::ref wrote. The kind decides which members are required; an unknown kind or
// a missing member gives the "malformed ContentRef" error, and members it does not ask for are
// ignored.
Result<ContentRef> content_ref_from_json(const json::Value& v) {
  if (!v.is_object()) {
    return fail(malformed("ContentRef"));
  }
  const std::string kind = TRY(req_str(v, "kind", "ContentRef"));
  if (kind == "jsonl") {
    const auto* off = json::find_member(v, "offset");
    const auto* len = json::find_member(v, "len");
    // Negative and fractional numbers are refused by the unsigned test. The length is compared in
    // 64 bits before it is narrowed: 4294967296 would otherwise turn into 0 and pass as an empty
    // range.
    if (off == nullptr || !off->is_number_unsigned() || len == nullptr ||
        !len->is_number_unsigned() || len->get<std::uint64_t>() > UINT32_MAX) {
      return fail(malformed("ContentRef"));
    }
    return JsonlRef{off->get<std::uint64_t>(),
                    static_cast<std::uint32_t>(len->get<std::uint64_t>()),
                    TRY(req_str(v, "pointer", "ContentRef"))};
  }
  if (kind == "sqlite") {
    return SqliteRef{TRY(req_str(v, "table", "ContentRef")), TRY(req_str(v, "id", "ContentRef")),
                     TRY(req_str(v, "column", "ContentRef")),
                     TRY(req_str(v, "pointer", "ContentRef"))};
  }
  if (kind == "file") {
    return FileRef{TRY(req_str(v, "relPath", "ContentRef")),
                   TRY(req_str(v, "pointer", "ContentRef"))};
  }
  if (kind == "sidecar") {
    return SidecarRef{TRY(req_str(v, "relPath", "ContentRef"))};
  }
  return fail(malformed("ContentRef"));
}

// Only "inline" and "local_file" are accepted. The path is taken as text here; whether the file
// may be read is decided later, when the image is fetched.
Result<ImageSource> image_source_from_json(const json::Value& v) {
  if (!v.is_object()) {
    return fail(malformed("ImageSource"));
  }
  const std::string kind = TRY(req_str(v, "kind", "ImageSource"));
  if (kind == "inline") {
    const auto* c = json::find_member(v, "content");
    if (c == nullptr) {
      return fail(malformed("ImageSource"));
    }
    return InlineImage{TRY(content_ref_from_json(*c))};
  }
  if (kind == "local_file") {
    return LocalFileImage{TRY(req_str(v, "path", "ImageSource"))};
  }
  return fail(malformed("ImageSource"));
}

// Rebuilds what Writer::image wrote. Source, media type and size are required, and an error inside
// the source is passed on with the name of the record that failed.
Result<ImageRef> image_ref_from_json(const json::Value& v) {
  if (!v.is_object()) {
    return fail(malformed("ImageRef"));
  }
  const auto* src = json::find_member(v, "source");
  const auto* size = json::find_member(v, "size");
  // The size is held in 32 bits, so a larger number is refused and not cut down to a wrong small
  // one.
  if (src == nullptr || size == nullptr || !size->is_number_unsigned() ||
      size->get<std::uint64_t>() > UINT32_MAX) {
    return fail(malformed("ImageRef"));
  }
  ImageRef out{TRY(image_source_from_json(*src)), TRY(req_str(v, "mediaType", "ImageRef")),
               static_cast<std::uint32_t>(size->get<std::uint64_t>()), std::nullopt};
  // A missing "alt" and an explicit null both mean no text, but a value of another type is an
  // error.
  if (const auto* alt = json::find_member(v, "alt"); alt != nullptr && !alt->is_null()) {
    if (!alt->is_string()) {
      return fail(malformed("ImageRef"));
    }
    out.alt = alt->get<std::string>();
  }
  return out;
}

}  // namespace tallowby::session_manager
