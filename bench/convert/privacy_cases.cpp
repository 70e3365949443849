// The privacy filter: building the secret detector from the embedded rule file, and filtering a
// ≈200 KB Claude Code request (tool results included) with every rule loaded, in MB/s.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "convert/harness.hpp"
#include "core/json.hpp"
#include "proxy/privacy_filter/embedded_rules.hpp"
#include "proxy/privacy_filter/filter.hpp"
#include "proxy/privacy_filter/pii.hpp"
#include "proxy/privacy_filter/secrets.hpp"

namespace tallowby::bench_convert {
namespace {

namespace pf = tallowby::proxy::privacy_filter;
using tallowby::json::Value;

// A tool result the way a coding tool sends one: source text and command output with the odd
// address, key and host in it.
std::string tool_output(std::size_t i) {
  std::string out;
  for (int line = 0; line < 40; ++line) {
    out += fmt::format("    let value_{} = compute(\"{}\", {}); // {}\n", line, words(3, i + line),
                       line * 7, words(6, i * 3 + line));
  }
  out += fmt::format("author = dev{}@example.org\nhost = 10.1.{}.7\n", i, i % 200);
  out += "export API_KEY=Zq8Lw3Rt7Yp2Kx6Nv1Bm4Hs9Dj5Fg0C\n";
  out += "aws_access_key_id = AKIAZ7QW2RT5YX3MNB4K\n";
  return out;
}

std::string claude_request_with_tool_results(std::size_t target_bytes) {
  Value messages = Value::array();
  for (std::size_t t = 0; json::dump_compact(messages).size() < target_bytes; ++t) {
    messages.push_back(
        Value{{"role", "user"},
              {"content", Value::array({Value{{"type", "text"}, {"text", words(60, t)}}})}});
    messages.push_back(
        Value{{"role", "assistant"},
              {"content", Value::array({Value{{"type", "text"}, {"text", words(40, t)}},
                                        Value{{"type", "tool_use"},
                                              {"id", fmt::format("toolu_{}", t)},
                                              {"name", "Read"},
                                              {"input", {{"path", "src/a.rs"}}}}})}});
    messages.push_back(
        Value{{"role", "user"},
              {"content", Value::array({Value{{"type", "tool_result"},
                                              {"tool_use_id", fmt::format("toolu_{}", t)},
                                              {"content", tool_output(t)}}})}});
  }
  Value body{{"model", "claude-sonnet-4-5"},
             {"system", Value::array({Value{{"type", "text"}, {"text", words(300, 1)}}})},
             {"messages", messages}};
  return json::dump_compact(body);
}

bool privacy_cases(const Options& o) {
  bool ok = true;
  if (!o.skip("privacy detector build")) {
    // Once per process (or ahead of time when the filter is switched on); no target.
    std::size_t rules = 0;
    const Result r = measure(
        3, [&] { rules = pf::build_secret_detector(pf::embedded_secret_rules()).rules.size(); });
    fmt::print("{:<32} {:>8} rules  best {:>10.1f} ms  allocs {:>8}\n", "privacy detector build",
               rules, r.best_us / 1000.0, r.allocs);
  }
  if (!o.skip("privacy filter 200 KB")) {
    pf::warm_up_privacy_filter();
    const std::string text = claude_request_with_tool_results(200 * 1024);
    const Value body = json::parse(text).value();
    const pf::RedactionMasks masks = pf::masks_for_language("en");
    std::size_t count = 0;
    const Result copy_only = measure(20, [&] {
      Value copy = body;
      (void)copy;
    });
    const Result r = measure(20, [&] {
      Value copy = body;
      count = pf::filter_request_body(copy, masks, true);
    });
    const double filter_us = r.best_us - copy_only.best_us;
    fmt::print("  ({} replacements; {:.1f} MB/s over {} bytes, copying the body excluded)\n", count,
               static_cast<double>(text.size()) / filter_us, text.size());
    // At least 50 MB/s: bytes / 50 microseconds.
    // Where the time goes: each detector over every string of the body.
    std::vector<std::string> strings;
    auto collect = [&](auto&& self, const Value& v) -> void {
      if (v.is_string()) {
        strings.push_back(v.get<std::string>());
      } else if (v.is_structured()) {
        for (const Value& e : v) {
          self(self, e);
        }
      }
    };
    collect(collect, body);
    const pf::SecretDetector& d = pf::shared_secret_detector();
    const auto part = [&](const char* name, const std::function<void(const std::string&)>& f) {
      const Result p = measure(5, [&] {
        for (const std::string& t : strings) {
          f(t);
        }
      });
      fmt::print("    {:<24} {:>9.1f} us\n", name, p.best_us);
    };
    part("personal data", [](const std::string& t) { (void)pf::detect_pii(t); });
    // The password assignments are searched around the keywords the rule scan finds, so they
    // are timed within all the secret detectors.
    part("secrets (all detectors)", [&](const std::string& t) { (void)pf::detect_secrets(d, t); });
    part("  secret rules", [&](const std::string& t) { (void)pf::detect_rule_secrets(d, t); });
    part("  generic tokens", [](const std::string& t) { (void)pf::detect_generic_tokens(t); });
    ok = report("privacy filter 200 KB", text.size(), r, copy_only.best_us,
                static_cast<double>(text.size()) / 50.0 + copy_only.best_us) &&
         ok;
  }
  return ok;
}

const Register kRegistered{"privacy", privacy_cases};

}  // namespace
}  // namespace tallowby::bench_convert
