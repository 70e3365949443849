#pragma once
// The text the session-usage generators put into messages and tool output: words of a fixed
// vocabulary drawn by a Zipf law (a few words are everywhere, most are rare), with punctuation,
// numbers and code-like pieces between them, as conversations with a coding tool read. Text
// indexes and tokenisers behave on it as on real logs; uniformly random characters, which
// TALLOWBY_BENCH_RANDOM_TEXT=1 selects instead, give every message far more distinct trigrams
// than any real one has.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tallowby::bench {

inline bool random_text_requested() {
  const char* v = std::getenv("TALLOWBY_BENCH_RANDOM_TEXT");
  return v != nullptr && std::string_view(v) == "1";
}

// About `bytes` bytes of text. `escapes` adds the JSON escapes \n and \" (about one piece in a
// hundred); the text never ends inside one.
inline std::string prose_pool(std::mt19937_64& rng, std::size_t bytes, bool escapes) {
  static constexpr std::string_view kLetters = "etaoinshrdlcumwfgypbvkjxqz";
  // Letters drawn by their frequency in English (the lower the index, the likelier).
  auto letter = [&] {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return kLetters[static_cast<std::size_t>(u * u * kLetters.size())];
  };
  std::vector<std::string> words(6000);
  for (auto& w : words) {
    const std::size_t n = 2 + static_cast<std::size_t>(std::exponential_distribution<double>(0.3)(rng));
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 14); ++i) {
      w.push_back(letter());
    }
  }
  // Zipf over the vocabulary by inverting the harmonic sum's approximation.
  const double h = std::log(static_cast<double>(words.size())) + 0.5772;
  auto word = [&]() -> const std::string& {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    const auto rank = static_cast<std::size_t>(std::exp(u * h - 0.5772));
    return words[std::min(rank, words.size() - 1)];
  };
  static constexpr std::string_view kCode[] = {
      "()", "{}", "[]", " = ", " == ", " -> ", "::", "_", ".", "/", "<", ">", ";", ", "};
  std::string out;
  out.reserve(bytes + 64);
  while (out.size() < bytes) {
    const auto r = rng() % 100;
    if (escapes && r == 0) {
      out += "\\n";
    } else if (escapes && r == 1) {
      out += "\\\"";
    } else if (r < 8) {
      out += kCode[rng() % std::size(kCode)];
    } else if (r < 11) {
      out += std::to_string(rng() % 10000);
      out += ' ';
    } else if (r < 16) {
      out += word();
      out += ". ";
    } else {
      out += word();
      out += ' ';
    }
  }
  return out;
}

}  // namespace tallowby::bench
