/*
 * Resolves a model name as logged to its prices in model_pricing. The name is normalized and
 * expanded into an ordered list of candidate ids, and every candidate is tried as an exact id
 * before one is tried as a prefix. That search exists twice, as SQL queries and as lookups in an
 * index loaded once into a caller's slot; both use the same candidates, prefix rule and tie-break,
 * so a change to one needs the same change in the other. The same candidates also decide whether a
 * log row is touched by changed prices.
 */
#include "database/usage_pricing.hpp"

#include <algorithm>
#include <deque>

#include "core/unicode.hpp"
#include "database/backup_support.hpp"
#include "database/request_log_queries.hpp"
#include "database/sqlite.hpp"

namespace tallowby::database {
namespace {

// The closing dot is part of each entry, so "moonshot." cannot match an id starting with
// "moonshotai." and the order does not matter.
constexpr std::string_view kVendorPrefixes[] = {"openai.",     "anthropic.", "google.", "moonshot.",
                                                "moonshotai.", "bedrock.",   "global."};

// Compared with the text right after "claude-". Entries ending in a dash, such as "seed-", match
// only when the dash is there too.
constexpr std::string_view kForeignFamilies[] = {
    "abab",    "ark-code", "arctic",  "astron",   "codex",    "command-r", "deepseek", "doubao",
    "ernie",   "gemini",   "gemma",   "glm",      "gpt",      "grok",      "hermes",   "hy3",
    "hunyuan", "jamba",    "kimi",    "lfm",      "llama",    "longcat",   "mercury",  "mimo",
    "minimax", "mistral",  "mixtral", "moonshot", "nemotron", "nova-",     "openai",   "qianfan",
    "qwen",    "seed-",    "solar",   "stepfun"};

// The leading dash keeps "-high" from matching an id that ends in "-xhigh".
constexpr std::string_view kEffortSuffixes[] = {"-minimal", "-low", "-medium", "-high", "-xhigh"};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Empty text counts as not numeric, so a bare "-v" or an empty version group is rejected by the
// callers.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit);
}

// Drops a "claude-" put in front of another family's name: "claude-gpt-5" gives "gpt-5". The other
// Claude rules also call this to leave such names alone.
std::optional<std::string> foreign_family_variant(std::string_view c) {
  if (!c.starts_with("claude-")) {
    return std::nullopt;
  }
  const std::string_view rest = c.substr(7);
  for (auto fam : kForeignFamilies) {
    if (rest.starts_with(fam)) {
      return std::string(rest);
    }
  }
  return std::nullopt;
}

// Looks only at the first "-v" and needs digits from there to the end: "name-v2" gives "name", but
// "name-vision-v2" gives nothing because "ision-v2" is not numeric.
std::optional<std::string> version_tag_variant(std::string_view c) {
  const auto pos = c.find("-v");
  if (pos == std::string_view::npos || pos == 0) {
    return std::nullopt;
  }
  if (!all_digits(c.substr(pos + 2))) {
    return std::nullopt;
  }
  return std::string(c.substr(0, pos));
}

// "claude-opus-4.1" gives "claude-opus-4-1". Without a dot there is no variant, so the result
// always differs from its input.
std::optional<std::string> dotted_claude_variant(std::string_view c) {
  if (!c.starts_with("claude-") || c.find('.') == std::string_view::npos ||
      foreign_family_variant(c)) {
    return std::nullopt;
  }
  std::string out(c);
  std::replace(out.begin(), out.end(), '.', '-');
  return out;
}

// Removes one trailing date written as -YYYY-MM-DD, as eight digits or as six. Each branch
// requires something before the date, so the stem is never empty.
std::optional<std::string> date_variant(std::string_view c) {
  if (c.size() > 11) {
    const auto tail = c.substr(c.size() - 11);
    if (tail[0] == '-' && tail[5] == '-' && tail[8] == '-' && all_digits(tail.substr(1, 4)) &&
        all_digits(tail.substr(6, 2)) && all_digits(tail.substr(9, 2))) {
      return std::string(c.substr(0, c.size() - 11));
    }
  }
  const auto dash = c.rfind('-');
  if (dash == std::string_view::npos || dash == 0) {
    return std::nullopt;
  }
  const auto digits = c.substr(dash + 1);
  if (!all_digits(digits)) {
    return std::nullopt;
  }
  if (digits.size() == 8) {
    return std::string(c.substr(0, dash));
  }
  // Six digits count as a date only if the middle pair is a month and the last pair a day:
  // "-250615" passes with 06 and 15, "-123456" fails because 34 is no month. Eight digits are
  // taken without such a check.
  if (digits.size() == 6) {
    const int month = (digits[2] - '0') * 10 + (digits[3] - '0');
    const int day = (digits[4] - '0') * 10 + (digits[5] - '0');
    if (month >= 1 && month <= 12 && day >= 1 && day <= 31) {
      return std::string(c.substr(0, dash));
    }
  }
  return std::nullopt;
}

std::optional<std::string> effort_variant(std::string_view c) {
  for (auto s : kEffortSuffixes) {
    if (auto stem = strip_suffix_ignore_ascii_case(c, s)) {
      return std::string(*stem);
    }
  }
  return std::nullopt;
}

std::optional<std::string> flash_tiered_variant(std::string_view c) {
  if (c.size() > 19 && is_gemini_flash_tiered(c)) {
    return std::string(c.substr(0, c.size() - 7));  // "-flash-tiered" -> "-flash"
  }
  return std::nullopt;
}

bool is_agent_gemini_name(std::string_view c) {
  return c == "gemini-flash-worker-agy" || c == "gemini-4-hydrogen-tiered" ||
         c == "gemini-4-hydrogen-orchestrator";
}

// The 9 is the length of "-thinking" and the 7 that of "claude-". Something must remain between
// them, so "claude-thinking" (15 - 9 = 6) yields nothing.
std::optional<std::string> thinking_variant(std::string_view c) {
  if (!c.starts_with("claude-") || foreign_family_variant(c) || !c.ends_with("-thinking")) {
    return std::nullopt;
  }
  if (c.size() - 9 <= 7) {
    return std::nullopt;
  }
  return std::string(c.substr(0, c.size() - 9));
}

// Queues every one-step variant of a candidate. The push order matters, since it sets which
// candidate is looked up first. Variants inherit the prefix permission, except those from the
// flash-tiered and agent names, which may match only as exact ids.
void derive(const PricingCandidate& cand, std::deque<PricingCandidate>& queue) {
  const std::string_view c = cand.id;
  const bool f = cand.prefix_allowed;
  auto push = [&](std::optional<std::string> v, bool flag) {
    if (v) {
      queue.push_back({std::move(*v), flag});
    }
  };
  push(pricing_model_id_variant(c), f);
  push(foreign_family_variant(c), f);
  push(version_tag_variant(c), f);
  push(dotted_claude_variant(c), f);
  push(date_variant(c), f);
  push(effort_variant(c), f);
  push(flash_tiered_variant(c), false);
  if (is_agent_gemini_name(c)) {
    push(std::string("gemini-4-hydrogen"), false);
  }
  push(thinking_variant(c), f);
}

// Expects the query to select input, output, cache read and cache creation prices in that order.
// No row is a success holding an empty optional; a failed query gets the caller's prefix on its
// message.
Result<std::optional<PriceTexts>> read_price_row(Connection& conn, std::string_view sql,
                                                 std::string_view param,
                                                 std::string_view error_prefix) {
  auto r =
      conn.query_row_optional(sql, {SqlValue(param)}, [](const Row& row) -> Result<PriceTexts> {
        PriceTexts t;
        for (int i = 0; i < 4; ++i) {
          t[static_cast<std::size_t>(i)] = TRY(row.get_text(i));
        }
        return t;
      });
  if (!r) {
    return fail(AppError::database(std::string(error_prefix) + r.error().text));
  }
  return *r;
}

}  // namespace

// Text equal to the suffix is refused as well, so the stem is never empty. The result is a view
// into `text` and must not outlive it.
std::optional<std::string_view> strip_suffix_ignore_ascii_case(std::string_view text,
                                                               std::string_view suffix) {
  if (text.size() <= suffix.size()) {
    return std::nullopt;
  }
  if (!ascii_iequals(text.substr(text.size() - suffix.size()), suffix)) {
    return std::nullopt;
  }
  return text.substr(0, text.size() - suffix.size());
}

// The order of steps matters: the path is cut at the last slash before the tag is cut at the first
// colon, and lowercasing comes before the "[1m]" test so that "[1M]" is caught.
// "Anthropic/Claude-Opus-4@20250514[1M]" becomes "claude-opus-4-20250514". The last trim removes
// spaces that stood before the marker.
std::string normalize_pricing_model_id(std::string_view model) {
  if (auto slash = model.rfind('/'); slash != std::string_view::npos) {
    model = model.substr(slash + 1);
  }
  if (auto colon = model.find(':'); colon != std::string_view::npos) {
    model = model.substr(0, colon);
  }
  std::string s(core::trim_white_space(model));
  std::replace(s.begin(), s.end(), '@', '-');
  s = ascii_lower(s);
  while (s.ends_with("[1m]")) {
    s.resize(s.size() - 4);
  }
  return std::string(core::trim_white_space(s));
}

bool is_unknown_model_name(std::string_view model) {
  const std::string m = ascii_lower(core::trim_white_space(model));
  return m.empty() || m == "null" || m == "none" || m == "unknown";
}

// The search starts at 1 so that an id already beginning with "claude-" is not returned as its own
// variant. Whatever precedes a later "claude-" is dropped; the vendor list is consulted only when
// there is none. An id that is just a vendor prefix gives an empty string, which both queue loops
// skip.
std::optional<std::string> pricing_model_id_variant(std::string_view id) {
  if (auto pos = id.find("claude-", 1); pos != std::string_view::npos) {
    return std::string(id.substr(pos));
  }
  for (auto p : kVendorPrefixes) {
    if (id.starts_with(p)) {
      return std::string(id.substr(p.size()));
    }
  }
  return std::nullopt;
}

// The version between head and tail must be digit groups joined by dots: "3.5" passes, "3." fails
// on its empty last group. The length test also rejects "gemini-flash-tiered", where head and tail
// would share a dash and the subtraction below would wrap around.
bool is_gemini_flash_tiered(std::string_view id) {
  constexpr std::string_view kHead = "gemini-", kTail = "-flash-tiered";
  if (!id.starts_with(kHead) || !id.ends_with(kTail) || id.size() <= kHead.size() + kTail.size()) {
    return false;
  }
  const auto version = id.substr(kHead.size(), id.size() - kHead.size() - kTail.size());
  std::size_t start = 0;
  for (;;) {
    const auto dot = version.find('.', start);
    const auto group =
        version.substr(start, dot == std::string_view::npos ? version.npos : dot - start);
    if (!all_digits(group)) {
      return false;
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    start = dot + 1;
  }
}

// Breadth-first, so ids fewer steps from the original name come first and win the lookup.
// "claude-opus-4.1-20250805" gives itself, "claude-opus-4-1-20250805", "claude-opus-4.1",
// "claude-opus-4-1". The loop ends because each variant is shorter or has lost its dots. An
// unknown name gives an empty list, hence no price.
std::vector<PricingCandidate> pricing_lookup_candidates(std::string_view model) {
  std::vector<PricingCandidate> list;
  const std::string norm = normalize_pricing_model_id(model);
  if (is_unknown_model_name(norm)) {
    return list;
  }
  std::deque<PricingCandidate> queue{{norm, true}};
  while (!queue.empty()) {
    PricingCandidate cand = std::move(queue.front());
    queue.pop_front();
    if (cand.id.empty()) {
      continue;
    }
    auto held = std::find_if(list.begin(), list.end(),
                             [&](const PricingCandidate& c) { return c.id == cand.id; });
    if (held != list.end()) {
      // An id first reached without prefix permission is upgraded in place when another route
      // grants it, and derived again so that its variants gain the permission too. This happens at
      // most once per id.
      if (!held->prefix_allowed && cand.prefix_allowed) {
        held->prefix_allowed = true;
        derive(*held, queue);
      }
      continue;
    }
    list.push_back(cand);
    derive(cand, queue);
  }
  return list;
}

// Requires enough dashes for the id to be specific, since "gpt-5" as a prefix would also take the
// price of "gpt-5-mini". "claude-opus-4" (2 dashes) is refused and "claude-opus-4-1" (3) allowed;
// families not listed here match exactly only.
bool allows_prefix_pricing(std::string_view c) {
  if (is_agent_gemini_name(c) || flash_tiered_variant(c)) {
    return false;
  }
  const auto dashes = std::count(c.begin(), c.end(), '-');
  if (c.starts_with("claude-")) {
    return dashes > 2;
  }
  // These names have no dash of their own, so one is enough: "o3-mini" qualifies, "o3" does not.
  for (auto p : {"o1", "o3", "o4", "o5"}) {
    if (c.starts_with(p)) {
      return dashes >= 1;
    }
  }
  for (auto p : {"gpt-", "gemini-", "deepseek-", "qwen-", "glm-", "kimi-", "minimax-"}) {
    if (c.starts_with(p)) {
      return dashes > 1;
    }
  }
  return false;
}

// Expects an id that is already normalized. Effort, thinking and tier endings are kept, unlike in
// the lookup candidates, so "claude-opus-4-1-thinking" yields only itself.
std::vector<std::string> pricing_base_ids(std::string_view normalized) {
  std::vector<std::string> ids;
  std::deque<std::string> queue{std::string(normalized)};
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) {
      continue;
    }
    ids.push_back(id);
    for (auto v : {pricing_model_id_variant(id), foreign_family_variant(id),
                   version_tag_variant(id), dotted_claude_variant(id), date_variant(id)}) {
      if (v) {
        queue.push_back(std::move(*v));
      }
    }
  }
  return ids;
}

// A filled slot is left as it is, so later price changes are not seen until the caller empties it.
// The slot is assigned after the whole table has been read, so an error leaves it empty.
Status load_pricing_table_once(PricingSlot& slot, Connection& conn) {
  if (slot) {
    return {};
  }
  PricingIndex index;
  auto stmt =
      TRY(conn.prepare_cached("SELECT model_id, input_cost_per_million, output_cost_per_million,\n"
                              "            cache_read_cost_per_million, "
                              "cache_creation_cost_per_million FROM model_pricing\n"
                              "            ORDER BY LENGTH(model_id), rowid"));
  TRY_VOID(stmt->for_each([&](const Row& row) -> Status {
    PriceEntry e;
    e.model_id = TRY(row.get_text(0));
    for (int i = 0; i < 4; ++i) {
      e.prices[static_cast<std::size_t>(i)] = TRY(row.get_text(i + 1));
    }
    const std::string lower = ascii_lower(e.model_id);
    // Files the row under the text before each dash: "gpt-5-mini" goes under "gpt" and "gpt-5".
    // try_emplace keeps the first row for a key, which the query's order makes the shortest id,
    // then the lowest rowid, as in the SQL prefix lookup.
    for (std::size_t pos = lower.find('-'); pos != std::string::npos;
         pos = lower.find('-', pos + 1)) {
      index.prefix.try_emplace(lower.substr(0, pos), e);
    }
    index.exact.try_emplace(lower, std::move(e));
    return {};
  }));
  slot = std::move(index);
  return {};
}

// The second loop runs only after every candidate has failed as an exact id, so an exact match on
// a distant variant beats a prefix match on the name itself. The pointer refers into `index` and
// is valid only while that entry lives.
const PriceEntry* lookup_pricing_index(const PricingIndex& index, std::string_view model) {
  const auto cands = pricing_lookup_candidates(model);
  for (const auto& c : cands) {
    if (auto it = index.exact.find(c.id); it != index.exact.end()) {
      return &it->second;
    }
  }
  for (const auto& c : cands) {
    if (c.prefix_allowed && allows_prefix_pricing(c.id)) {
      if (auto it = index.prefix.find(c.id); it != index.prefix.end()) {
        return &it->second;
      }
    }
  }
  return nullptr;
}

// Returns the id in the table's own spelling, or the given name unchanged, not normalized, when
// nothing matches.
std::string match_pricing_model(const PricingIndex& index, std::string_view model) {
  if (const PriceEntry* e = lookup_pricing_index(index, model)) {
    return e->model_id;
  }
  return std::string(model);
}

Result<std::optional<PriceTexts>> find_model_pricing_row(Connection& conn, std::string_view model) {
  const auto cands = pricing_lookup_candidates(model);
  for (const auto& c : cands) {
    auto row = TRY(read_price_row(
        conn,
        "SELECT input_cost_per_million, output_cost_per_million,\n"
        "                cache_read_cost_per_million, cache_creation_cost_per_million\n"
        "         FROM model_pricing\n"
        "         WHERE model_id = ?1 COLLATE NOCASE ORDER BY rowid LIMIT 1",
        c.id, "查询模型定价失败: "));
    if (row) {
      return row;
    }
  }
  for (const auto& c : cands) {
    if (!c.prefix_allowed || !allows_prefix_pricing(c.id)) {
      continue;
    }
    // Escapes LIKE's wildcards so that an underscore in an id matches only itself. The dash before
    // "%" keeps "claude-opus-4-1" from matching "claude-opus-4-10".
    std::string pattern;
    for (char ch : c.id) {
      if (ch == '\\' || ch == '%' || ch == '_') {
        pattern.push_back('\\');
      }
      pattern.push_back(ch);
    }
    pattern += "-%";
    auto row = TRY(read_price_row(conn,
                                  "SELECT input_cost_per_million, output_cost_per_million,\n"
                                  "                cache_read_cost_per_million, "
                                  "cache_creation_cost_per_million\n"
                                  "         FROM model_pricing\n"
                                  "         WHERE model_id LIKE ?1 ESCAPE '\\'\n"
                                  "         ORDER BY LENGTH(model_id) ASC, rowid\n"
                                  "         LIMIT 1",
                                  pattern, "查询模型前缀定价失败: "));
    if (row) {
      return row;
    }
  }
  return std::optional<PriceTexts>{};
}

// All four prices must parse; a single bad one discards the whole row rather than counting as
// zero.
std::optional<ModelPrices> parse_model_prices(const PriceTexts& t) {
  auto in = core::Decimal::parse(t[0]);
  auto out = core::Decimal::parse(t[1]);
  auto cr = core::Decimal::parse(t[2]);
  auto cc = core::Decimal::parse(t[3]);
  if (!in || !out || !cr || !cc) {
    return std::nullopt;
  }
  return ModelPrices{*in, *out, *cr, *cc};
}

// A failed query, no match and an unparsable price all come back as nullopt; callers that must
// tell them apart need find_model_pricing_row.
std::optional<ModelPrices> find_model_pricing(Connection& conn, std::string_view model) {
  auto texts = find_model_pricing_row(conn, model);
  if (!texts || !*texts) {
    return std::nullopt;
  }
  return parse_model_prices(**texts);
}

// True if any of the row's three names could resolve to a changed id, either as an equal candidate
// or as a permitted prefix: "gpt-5-mini" is affected by "gpt-5-mini-fast". The comparison is
// case-sensitive, so `changed` must hold lowercase ids, as pricing_lookup_candidates produces.
bool usage_row_matches_pricing_candidates(const RequestLogDetail& row,
                                          const std::vector<PricingCandidate>& changed) {
  auto matches = [&](std::string_view name) {
    for (const auto& own : pricing_lookup_candidates(name)) {
      const bool prefix = own.prefix_allowed && allows_prefix_pricing(own.id);
      for (const auto& c : changed) {
        if (c.id == own.id) {
          return true;
        }
        if (prefix && c.id.size() > own.id.size() && c.id.starts_with(own.id) &&
            c.id[own.id.size()] == '-') {
          return true;
        }
      }
    }
    return false;
  };
  return matches(row.model) || (row.request_model && matches(*row.request_model)) ||
         (row.pricing_model && matches(*row.pricing_model));
}

// Shows at least six decimals without rounding longer values: 0.5 becomes "0.500000", while
// 0.12345678 keeps all eight.
std::string format_cost_usd(const core::Decimal& v) {
  const core::Decimal n = v.normalized();
  if (n.scale() < 6) {
    return n.to_fixed(6);
  }
  return n.to_string();
}

}  // namespace tallowby::database
