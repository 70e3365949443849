#pragma once
// Shared by the stream converter tests: an upstream transcript cut into reads in different ways
// (whole, one byte at a time, and at seeded random cuts). What a converter gives its client may
// not depend on where the upstream's bytes were cut, so every way must give the same events.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tallowby::proxy::converters::testing {

struct Cut {
  std::string name;
  std::vector<std::string> pieces;
};

// One byte at a time, then `rounds` seeded cuts into pieces of 1 to `longest` bytes.
inline std::vector<Cut> cuts_of(std::string_view body, unsigned seed = 7, int rounds = 5,
                                std::size_t longest = 13) {
  std::vector<Cut> cuts;
  Cut bytes{"byte by byte", {}};
  for (char c : body) {
    bytes.pieces.emplace_back(1, c);
  }
  cuts.push_back(std::move(bytes));
  std::mt19937 rng(seed);
  for (int round = 0; round < rounds; ++round) {
    Cut cut{"random cuts, round " + std::to_string(round), {}};
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t len = std::uniform_int_distribution<std::size_t>(1, longest)(rng);
      cut.pieces.emplace_back(body.substr(at, len));
      at += len;
    }
    cuts.push_back(std::move(cut));
  }
  return cuts;
}

// `run(pieces)` gives the client output of one read sequence: the whole body as one read must
// give what every cut gives. Answers the output of the whole read.
template <class Output, class Run>
Output same_for_every_cut(std::string_view body, Run run, unsigned seed = 7,
                          std::size_t longest = 13) {
  Output whole = run(std::vector<std::string>{std::string(body)});
  for (const Cut& cut : cuts_of(body, seed, 5, longest)) {
    EXPECT_EQ(run(cut.pieces), whole) << cut.name;
  }
  return whole;
}

}  // namespace tallowby::proxy::converters::testing
