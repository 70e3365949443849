/*
 * Decodes the protobuf blobs of the native conversation database by field number and turns the
 * model names found there into usable ones. for_each_field drives the decoding: a lambda picks the
 * fields it wants, and a false answer fails the message. Nested messages are first gathered as raw
 * bytes and decoded only when the outer walk is done, because they may come in several pieces. The
 * step metadata decoders are strict and give nothing if a wanted part is broken, while
 * decode_agy_native_model takes timing and names separately and returns what it could get.
 */
#include "services/usage/session_import/agy/native_models.hpp"

#include <limits>

#include "core/unicode.hpp"
#include "tools/antigravity/protobuf.hpp"

namespace tallowby::services::usage::session_import::agy {

namespace {

using tools::antigravity::ProtobufField;
using tools::antigravity::read_protobuf_field;

// Walks the message's fields; `on` answers false for a listed field it cannot take. Fields it
// does not list are skipped whatever their wire type.
template <class F>
bool for_each_field(std::string_view bytes, F&& on) {
  // An empty message passes with the defaults left in place. On false, fields before the bad one
  // may already have been written, so callers must throw the result away.
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto f = read_protobuf_field(bytes, pos);
    if (!f) {
      return false;
    }
    if (!on(*f)) {
      return false;
    }
    pos = f->next;
  }
  return true;
}

bool varint(const ProtobufField& f, std::uint64_t& out) {
  if (f.wire_type != 0) {
    return false;
  }
  out = f.value;
  return true;
}

bool string_field(const ProtobufField& f, std::string& out) {
  if (f.wire_type != 2 || !core::is_valid_utf8(f.payload)) {
    return false;
  }
  out = std::string(f.payload);
  return true;
}

// A message field: repeated occurrences merge, which decoding their concatenation gives.
bool message_field(const ProtobufField& f, std::optional<std::string>& out) {
  if (f.wire_type != 2) {
    return false;
  }
  // An empty payload sets an empty string, so a message that is present but empty stays distinct
  // from an absent one.
  out = out.value_or("") + std::string(f.payload);
  return true;
}

std::optional<DurationValue> decode_duration(std::string_view bytes) {
  DurationValue d;
  const bool ok = for_each_field(bytes, [&](const ProtobufField& f) {
    std::uint64_t v = 0;
    if (f.number == 1) {
      if (!varint(f, v)) return false;
      d.seconds = static_cast<std::int64_t>(v);
    } else if (f.number == 2) {
      if (!varint(f, v)) return false;
      // Protobuf sign-extends a negative int32 to 64 bits; the low 32 bits give it back, so 2^64-1
      // becomes -1.
      d.nanos = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    }
    return true;
  });
  return ok ? std::optional(d) : std::nullopt;
}

std::optional<StepUsage> decode_step_usage(std::string_view bytes) {
  StepUsage u;
  const bool ok = for_each_field(bytes, [&](const ProtobufField& f) {
    std::uint64_t v = 0;
    std::uint32_t* slot = nullptr;
    switch (f.number) {
      case 2: slot = &u.input; break;
      case 3: slot = &u.billed_output; break;
      case 4: slot = &u.cache_write; break;
      case 5: slot = &u.cache_read; break;
      case 9: slot = &u.thinking; break;
      // Handled apart from the slots because its absence must stay distinct from zero:
      // scan_native_steps chooses the output count by it.
      case 10:
        if (!varint(f, v)) return false;
        u.response_output = static_cast<std::uint32_t>(v);
        return true;
      default: return true;
    }
    if (!varint(f, v)) return false;
    *slot = static_cast<std::uint32_t>(v);
    return true;
  });
  return ok ? std::optional(u) : std::nullopt;
}

// One nested message field `number` of a message (merged), or none; false when it does not
// decode at this level.
bool nested(std::string_view bytes, std::uint64_t number, std::optional<std::string>& out) {
  return for_each_field(bytes, [&](const ProtobufField& f) {
    return f.number != number || message_field(f, out);
  });
}

// decoded tells the two empty results apart: true when the field is absent, false when a message
// did not decode. A repeated inner string takes its last value, as protobuf prescribes.
std::optional<std::string> nested_string(std::string_view bytes, std::uint64_t outer,
                                         std::uint64_t inner, bool& decoded) {
  std::optional<std::string> response;
  decoded = nested(bytes, outer, response);
  if (!decoded || !response) {
    return std::nullopt;
  }
  std::optional<std::string> value;
  decoded = for_each_field(*response, [&](const ProtobufField& f) {
    if (f.number != inner) return true;
    std::string s;
    if (!string_field(f, s)) return false;
    value = std::move(s);
    return true;
  });
  return decoded ? value : std::nullopt;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed(std::string_view s) { return std::string(core::trim_white_space(s)); }

}  // namespace

// Whole milliseconds, cut toward zero: 2 s and 345,678,901 ns give 2000 + 345 = 2345. Seconds too
// large for the multiplication give nothing instead of a wrapped time.
std::optional<std::int64_t> duration_ms(const DurationValue& d) {
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(d.seconds, std::int64_t{1000}, &ms)) {
    return std::nullopt;
  }
  std::int64_t total = 0;
  if (__builtin_add_overflow(ms, std::int64_t{d.nanos / 1'000'000}, &total)) {
    return std::nullopt;
  }
  return total;
}

std::optional<UsageStepMetadata> decode_usage_step_metadata(std::string_view blob) {
  std::optional<std::string> created, usage, generation;
  const bool ok = for_each_field(blob, [&](const ProtobufField& f) {
    switch (f.number) {
      case 1: return message_field(f, created);
      case 9: return message_field(f, usage);
      case 20: return message_field(f, generation);
      default: return true;
    }
  });
  if (!ok) {
    return std::nullopt;
  }
  UsageStepMetadata m;
  if (created) {
    m.created = decode_duration(*created);
    // Present but undecodable differs from absent: it rejects the whole blob, where an absent part
    // just stays empty.
    if (!m.created) return std::nullopt;
  }
  if (usage) {
    m.usage = decode_step_usage(*usage);
    if (!m.usage) return std::nullopt;
  }
  if (generation) {
    UsageGenerationReference g;
    const bool gen_ok = for_each_field(*generation, [&](const ProtobufField& f) {
      std::uint64_t v = 0;
      if (f.number == 3) {
        if (!varint(f, v)) return false;
        g.index = static_cast<std::int64_t>(v);
      } else if (f.number == 4) {
        return string_field(f, g.source_session);
      }
      return true;
    });
    if (!gen_ok) return std::nullopt;
    m.generation = std::move(g);
  }
  return m;
}

// Looks at field 20 only, and there at the index, so native_lookups can still find the generation
// of a step whose other parts decode_usage_step_metadata would refuse.
std::optional<StepMetadata> decode_step_metadata(std::string_view blob) {
  std::optional<std::string> generation;
  if (!nested(blob, 20, generation)) {
    return std::nullopt;
  }
  StepMetadata m;
  if (generation) {
    GenerationReference g;
    const bool ok = for_each_field(*generation, [&](const ProtobufField& f) {
      std::uint64_t v = 0;
      if (f.number == 3) {
        if (!varint(f, v)) return false;
        g.index = static_cast<std::int64_t>(v);
      }
      return true;
    });
    if (!ok) return std::nullopt;
    m.generation = g;
  }
  return m;
}

std::string normalize_agy_model_name(std::string_view name) {
  // Returns before lower-casing, so a name without a space keeps its case; callers that compare
  // must fold it themselves.
  if (name.find(' ') == std::string_view::npos) {
    return std::string(name);
  }
  std::string s = core::ascii_lower(name);
  std::string replaced;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A space before a bracket becomes the dash and the bracket is passed over: "gemini 3 pro
    // (high)" turns into "gemini 3 pro-high", and the split below makes "gemini-3-pro-high".
    if (s[i] == ' ' && i + 1 < s.size() && s[i + 1] == '(') {
      replaced += '-';
      ++i;
    } else if (s[i] != '(' && s[i] != ')') {
      replaced += s[i];
    }
  }
  std::string out;
  std::string piece;
  auto flush = [&] {
    if (!piece.empty()) {
      if (!out.empty()) out += '-';
      out += piece;
      piece.clear();
    }
  };
  for (char c : replaced) {
    if (ascii_space(c)) {
      flush();
    } else {
      piece += c;
    }
  }
  flush();
  return out;
}

std::optional<std::string> agy_orchestrator_tier(std::string_view name) {
  // Whole names are compared, not prefixes: otherwise gemini-pro-orchestrator would claim its neon
  // and argon forms for carbon.
  const std::string n = core::ascii_lower(normalize_agy_model_name(trimmed(name)));
  if (n == "orchestrator-neon" || n == "gemini-pro-orchestrator-neon") return "neon";
  if (n == "orchestrator-argon" || n == "gemini-pro-orchestrator-argon" ||
      n == "gemini-pro-orchestrator-g1-pro") {
    return "argon";
  }
  if (n == "orchestrator-carbon" || n == "gemini-pro-orchestrator") return "carbon";
  return std::nullopt;
}

bool is_agy_flash_worker(std::string_view name) {
  return core::ascii_iequals(normalize_agy_model_name(trimmed(name)), "gemini-flash-worker-agy");
}

// write_rows trusts a native name only when this is false: "Gemini Flash" becomes gemini-flash and
// is a placeholder, gemini-4-hydrogen is not.
bool is_agy_placeholder_model(std::string_view name) {
  const std::string n = normalize_agy_model_name(trimmed(name));
  return n.empty() || core::ascii_iequals(n, "unknown") || agy_orchestrator_tier(name) ||
         is_agy_flash_worker(name) || n == "gemini-flash";
}

NativeModelInfo decode_agy_native_model(std::string_view blob) {
  NativeModelInfo info;
  // Timing.
  std::optional<std::string> response;
  if (nested(blob, 1, response) && response) {
    std::optional<std::string> first, streaming;
    const bool ok = for_each_field(*response, [&](const ProtobufField& f) {
      if (f.number == 11) return message_field(f, first);
      if (f.number == 12) return message_field(f, streaming);
      return true;
    });
    // Latency is the sum of both spans: 800 ms to the first token and 2200 ms of streaming give
    // 3000. If either is missing, negative or broken, or the sum is zero, has_timing stays false.
    if (ok && first && streaming) {
      auto fd = decode_duration(*first);
      auto sd = decode_duration(*streaming);
      auto fms = fd ? duration_ms(*fd) : std::nullopt;
      auto sms = sd ? duration_ms(*sd) : std::nullopt;
      std::int64_t latency = 0;
      if (fms && sms && *fms >= 0 && *sms >= 0 && !__builtin_add_overflow(*fms, *sms, &latency) &&
          latency > 0) {
        info.has_timing = true;
        info.first_token_ms = *fms;
        info.latency_ms = latency;
      }
    }
  }
  bool decoded = false;
  auto model_id = nested_string(blob, 1, 21, decoded);
  auto internal = nested_string(blob, 1, 19, decoded);
  std::optional<std::string> public_name;
  if (internal) {
    if (*internal == "gemini-pro-orchestrator") public_name = "gemini-4-carbon";
    else if (*internal == "gemini-flash-worker-agy") public_name = "gemini-4-hydrogen";
    else if (*internal == "gemini-pro-orchestrator-neon") public_name = "gemini-4-neon";
    else if (*internal == "gemini-pro-orchestrator-argon" ||
             *internal == "gemini-pro-orchestrator-g1-pro") {
      public_name = "gemini-4-argon";
    }
  }
  if (public_name && model_id) {
    const std::string n = normalize_agy_model_name(*model_id);
    // An id that is itself an alias or plain gemini-flash says less than the public name, so it
    // gives way: id gemini-flash with internal gemini-flash-worker-agy yields gemini-4-hydrogen.
    if (agy_orchestrator_tier(*model_id) || n == "gemini-flash" || n == "gemini-flash-worker-agy") {
      model_id.reset();
    }
  }
  // The first usable name in this order is taken; a blank or "unknown" one passes the turn on, so
  // id "unknown" with internal "foo" and no public name gives "foo".
  for (const auto* c : {&model_id, &public_name, &internal}) {
    if (*c) {
      const std::string t = trimmed(**c);
      if (!t.empty() && !core::ascii_iequals(t, "unknown")) {
        info.model = t;
        break;
      }
    }
  }
  return info;
}

}  // namespace tallowby::services::usage::session_import::agy
