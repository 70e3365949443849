/*
 * Works out how many leading usage events of a forked Codex session were copied from its parent,
 * and which totals a continuation page starts from. Two cached readers boil a rollout down to a
 * token summary and a usage index. resolve_inherited_events matches the child against the parent's
 * summaries and turns to the usage index as a last resort, while history_base_proves_fresh checks
 * that the child's first event carries on from the parent's totals at a recorded point.
 * find_continuation_baseline searches earlier pages for their totals. Files are identified before
 * and after reading, and what cannot be proven comes back as text, false or nothing instead of a
 * guess.
 */
#include "services/usage/session_import/codex/parents.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "services/usage/session_import/codex/usage_json.hpp"
#include "services/usage/session_import/rows.hpp"
#include "tools/codex/history/rollout.hpp"

namespace tallowby::services::usage::session_import::codex {

namespace {

using json::Value;

// Upper bound for a child's end_byte_offset, 64 MiB, which limits how much of a parent
// history_base_proves_fresh reads and parses.
constexpr std::int64_t kMaxHistoryBaseBytes = 67'108'864;

// Null for a missing key and for a value that is not an object, so lookups on odd input need no
// type check first. The pointer leads into v and lives no longer than it.
const Value* member(const Value& v, const char* key) {
  if (!v.is_object()) {
    return nullptr;
  }
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const std::string* text_of(const Value* v) {
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// A negative number, a fraction or a number written as text gives nullopt.
std::optional<std::uint64_t> unsigned_of(const Value* v) {
  if (v != nullptr && v->is_number_unsigned()) {
    return v->get<std::uint64_t>();
  }
  return std::nullopt;
}

// The typed form of a token_count record: its payload when it is one.
const Value* token_count_info(const Value& line) {
  const std::string* type = text_of(member(line, "type"));
  const Value* payload = member(line, "payload");
  if (type == nullptr || *type != "event_msg" || payload == nullptr) {
    return nullptr;
  }
  const std::string* ptype = text_of(member(*payload, "type"));
  if (ptype == nullptr || *ptype != "token_count") {
    return nullptr;
  }
  // What is returned is payload.info, not the payload. A null info is treated as absent, so
  // callers get null for a token_count that carries no figures.
  const Value* info = member(*payload, "info");
  return info == nullptr || info->is_null() ? nullptr : info;
}

// Searches the raw text without parsing, and in the first 512 bytes only, so a long line costs no
// more than a short one. A timestamp further in, or written with a space after the colon, counts
// as missing.
std::optional<std::int64_t> line_time(std::string_view text) {
  auto ts = quoted_value_after(text.substr(0, std::min<std::size_t>(text.size(), 512)),
                               "\"timestamp\":\"");
  return ts ? parse_timestamp_ms(*ts) : std::nullopt;
}

std::string file_name_of(const Path& p) { return p.filename().string(); }

bool in_archived(const Path& p) { return p.parent_path().filename() == "archived_sessions"; }

std::optional<std::int64_t> event_time(const CodexUsageEvent& e) {
  return e.timestamp ? parse_timestamp_ms(*e.timestamp) : std::nullopt;
}

}  // namespace

// Returns the summary, or a text that says why the parent could not be read. A file that changed
// during the read still gives a summary, but with stable false and not cached; callers that need a
// settled parent must test that flag.
std::variant<std::shared_ptr<const RolloutTokenSummary>, std::string> load_rollout_token_summary(
    const Path& path) {
  const std::string key = path.string();
  // Non-blocking: a FIFO named like a rollout cannot hold the import.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return fmt::format("无法打开父 rollout {}: {}", key,
                       std::error_code(errno, std::generic_category()).message());
  }
  // The reader below opens the path a second time. Should the path point to another file by then,
  // the identity taken after the read differs and the summary is not marked stable.
  const auto before = file_identity(fd);
  ::close(fd);
  if (before) {
    if (auto cached = CodexSyncCache::instance().summary(key, *before)) {
      return cached;
    }
  }
  auto reader = tools::codex::history::RolloutReader::open(path, kMaxRolloutLineBytes);
  if (!reader) {
    return fmt::format("无法打开父 rollout {}: {}", key, reader.error().message());
  }
  auto summary = std::make_shared<RolloutTokenSummary>();
  while (auto chunk = (*reader)->next_chunk()) {
    // Bad lines are passed over here, whereas load_rollout_usage_index gives up on an oversized or
    // invalid one.
    if (chunk->oversized || !core::is_valid_utf8(chunk->text) ||
        core::trim_white_space(chunk->text).empty()) {
      continue;
    }
    const auto t = line_time(chunk->text);
    // A cheap text search spares most parsing. Lines without the marker still move latest_ms,
    // because it tells how far the parent had written, not when it last counted tokens.
    const bool maybe_count = chunk->text.find("\"token_count\"") != std::string_view::npos;
    if (!maybe_count) {
      if (t) {
        summary->latest_ms = std::max(summary->latest_ms.value_or(*t), *t);
      }
      continue;
    }
    auto v = json::parse(chunk->text);
    if (!v || !v->is_object()) {
      continue;
    }
    // A line that holds the marker moves latest_ms only once it has parsed as an object.
    if (t) {
      summary->latest_ms = std::max(summary->latest_ms.value_or(*t), *t);
    }
    const Value* info = token_count_info(*v);
    if (info == nullptr) {
      continue;
    }
    auto pair = read_token_usage_pair(*info);
    if (!pair) {
      continue;
    }
    if (t) {
      summary->events.push_back({*pair, *t});
    } else {
      // An event without a time cannot be placed before or after the fork, so it is left out and
      // the flag tells callers that events is incomplete.
      summary->missing_time = true;
    }
    if (auto total = read_usage_counts(member(*info, "total_token_usage"))) {
      auto& f = summary->final_totals;
      if (!f) {
        f = *total;
      } else {
        // Maximum per field, not the last value seen: totals of input 100, output 10 followed by
        // input 90, output 20 give 100 and 20.
        f->input = std::max(f->input, total->input);
        f->cache_read = std::max(f->cache_read, total->cache_read);
        f->cache_write = std::max(f->cache_write, total->cache_write);
        f->output = std::max(f->output, total->output);
      }
    }
  }
  // The loop ends the same way at the end of the file and on a read error, so the error has to be
  // asked for afterwards.
  if (auto ec = (*reader)->error()) {
    return fmt::format("无法读取父 rollout {}: {}", key, ec.message());
  }
  const auto after = file_identity_of(path);
  summary->stable = before && after && *before == *after;
  if (summary->stable) {
    CodexSyncCache::instance().store_summary(key, *before, summary);
  }
  return std::shared_ptr<const RolloutTokenSummary>(std::move(summary));
}

// Maps response ids and token_count lines to usage records. Null stands for any doubt: an
// unreadable or changing file, an invalid line or contradicting records. The index serves as
// proof, so a partial one is not handed out.
std::shared_ptr<const RolloutUsageIndex> load_rollout_usage_index(const Path& path) {
  const std::string key = path.string();
  const auto before = file_identity_of(path);
  if (!before) {
    return nullptr;
  }
  if (auto cached = CodexSyncCache::instance().usage_index(key, *before)) {
    return cached;
  }
  auto reader = tools::codex::history::RolloutReader::open(path, kMaxRolloutLineBytes);
  if (!reader) {
    return nullptr;
  }
  auto index = std::make_shared<RolloutUsageIndex>();
  index->identity = *before;
  std::optional<UsageIndexRecord> pending;
  // Counts each chunk from 1, including lines that are skipped. by_line is later looked up with
  // the line numbers of the child's events, so both must count alike.
  std::uint64_t line_no = 0;
  while (auto chunk = (*reader)->next_chunk()) {
    ++line_no;
    if (chunk->oversized || !core::is_valid_utf8(chunk->text)) {
      return nullptr;
    }
    const bool record = chunk->text.find("\"token_usage_record\"") != std::string_view::npos;
    const bool counted = chunk->text.find("\"token_count\"") != std::string_view::npos;
    if (!record && !counted) {
      continue;
    }
    auto v = json::parse(chunk->text);
    if (!v || !v->is_object()) {
      continue;
    }
    const std::string* type = text_of(member(*v, "type"));
    if (type != nullptr && *type == "token_usage_record") {
      // A new record ends the wait of the one before, even if it turns out unusable itself;
      // otherwise the next token_count could be paired with the wrong record.
      pending.reset();
      const Value* payload = member(*v, "payload");
      auto counts = payload ? read_usage_counts(member(*payload, "usage")) : std::nullopt;
      if (!counts || (counts->input == 0 && counts->output == 0 && counts->cache_read == 0 &&
                      counts->cache_write == 0)) {
        continue;
      }
      const std::string* response = text_of(member(*payload, "response_id"));
      const std::string* thread = text_of(member(*payload, "thread_id"));
      if (response == nullptr || response->empty() || thread == nullptr) {
        continue;
      }
      // An unusable thread id drops the whole index, while a record without a response id or
      // thread is just passed over.
      const auto canon = canonical_uuid(*thread);
      if (!canon) {
        return nullptr;
      }
      // session_id may be absent, but when present it must name the same thread as thread_id.
      if (const Value* session = member(*payload, "session_id")) {
        const std::string* s = text_of(session);
        if (s == nullptr || canonical_uuid(*s) != canon) {
          return nullptr;
        }
      }
      const auto t = line_time(chunk->text);
      auto [it, fresh] = index->by_response.try_emplace(*response,
                                                        UsageIndexRecord{*canon, *counts, t, *response});
      if (!fresh) {
        // A response may be repeated, but with the same thread and counts; a contradiction makes
        // the index worthless as proof. Of the repeats the earliest time is kept, as the fork test
        // asks whether the parent had the response by then.
        if (it->second.thread != *canon || !(it->second.counts == *counts)) {
          return nullptr;
        }
        if (t && (!it->second.earliest_ms || *t < *it->second.earliest_ms)) {
          it->second.earliest_ms = t;
        }
      }
      // Waits for the token_count that follows. Lines without either marker in between leave it
      // waiting.
      pending = it->second;
    } else if (const Value* info = token_count_info(*v)) {
      auto last = read_usage_counts(member(*info, "last_token_usage"));
      // The pair holds when the count's last usage equals the record, or is zero throughout. On
      // any other mismatch the line gets no entry, and a proof that needs this line fails.
      if (pending && last &&
          (*last == pending->counts ||
           (last->input == 0 && last->output == 0 && last->cache_read == 0 && last->cache_write == 0))) {
        index->by_line[line_no] = *pending;
      }
      pending.reset();
    }
  }
  // Compares with the identity taken before the first read, so an index built while the file was
  // changing is neither cached nor returned.
  if ((*reader)->error() || file_identity_of(path) != before) {
    return nullptr;
  }
  std::shared_ptr<const RolloutUsageIndex> done = std::move(index);
  CodexSyncCache::instance().store_usage_index(key, *before, done);
  return done;
}

namespace {

// The usage-record proof: the child's leading events are the parent's own responses (other
// thread, in the parent's index, before the fork) and the rest are the child's.
std::optional<std::size_t> usage_record_proof(const CodexRolloutScan& child,
                                              const std::string& parent, const Path& parent_file,
                                              const Path& child_path,
                                              const std::optional<FileIdentity>& child_identity,
                                              std::int64_t fork) {
  auto loaded = load_rollout_token_summary(parent_file);
  const auto* summary = std::get_if<std::shared_ptr<const RolloutTokenSummary>>(&loaded);
  // The parent must be settled, fully timed and silent since before the child started. If it had
  // written later, the plain comparison at the fork would already have answered.
  if (summary == nullptr || !(*summary)->stable || (*summary)->missing_time ||
      !child.session_start_ms || !(*summary)->latest_ms ||
      !(*(*summary)->latest_ms < *child.session_start_ms)) {
    return std::nullopt;
  }
  std::vector<TokenUsagePair> before_fork;
  for (const SummaryEvent& e : (*summary)->events) {
    if (e.time_ms <= fork) {
      before_fork.push_back(e.pair);
    }
  }
  const std::size_t k = count_matched_events(child.events, before_fork);
  // At least one event must match, and what follows must be dated after the start, before the two
  // indexes are read.
  if (k < 1 || !events_after_start(child, k) || !child.thread_id) {
    return std::nullopt;
  }
  auto parent_index = load_rollout_usage_index(parent_file);
  auto child_index = load_rollout_usage_index(child_path);
  // The child's index must describe the very file state its events were scanned from, or the line
  // numbers could point at other records.
  if (!parent_index || !child_index || !child_identity || child_index->identity != *child_identity) {
    return std::nullopt;
  }
  // Line of the last matched event: up to here events must prove to be the parent's, beyond it the
  // child's own.
  const std::uint64_t cut = child.events[k - 1].line;
  auto check = [&](const CodexUsageEvent& e) {
    auto it = child_index->by_line.find(e.line);
    if (it == child_index->by_line.end()) {
      return false;
    }
    const UsageIndexRecord& r = it->second;
    // Brings the record's counts into the bounds they are compared under: 32 bits, cache reads
    // within input, cache writes within what remains. Input 100, read 80 and write 30 become 100,
    // 80 and 20.
    const std::uint32_t input =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(r.counts.input, 4294967295u));
    const std::uint32_t read = std::min<std::uint32_t>(
        input, static_cast<std::uint32_t>(std::min<std::uint64_t>(r.counts.cache_read, 4294967295u)));
    const std::uint32_t write = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(input - read, r.counts.cache_write));
    if (e.input != input || e.cache_read != read || e.cache_write != write) {
      return false;
    }
    // Beyond the cut the record must carry the child's own thread and a response the parent does
    // not have.
    if (e.line > cut) {
      return r.thread == *child.thread_id && !parent_index->by_response.contains(r.response_id);
    }
    auto p = parent_index->by_response.find(r.response_id);
    // Up to the cut it must be another thread's response that the parent holds with the same
    // thread and counts, first seen no later than the fork.
    return e.has_usage && r.thread != *child.thread_id && p != parent_index->by_response.end() &&
           p->second.earliest_ms && *p->second.earliest_ms <= fork &&
           p->second.thread == r.thread && p->second.counts == r.counts;
  };
  // An event beyond the cut that has no usage is let through; one up to the cut is checked
  // regardless and fails if it has none.
  for (const CodexUsageEvent& e : child.events) {
    if ((e.has_usage || e.line <= cut) && !check(e)) {
      return std::nullopt;
    }
  }
  for (const CodexUsageEvent& r : child.usage_records) {
    if (!check(r)) {
      return std::nullopt;
    }
  }
  // The parent may have grown while the child was being checked, which would leave the proof
  // resting on an outdated index.
  if (file_identity_of(parent_file) != parent_index->identity) {
    return std::nullopt;
  }
  (void)parent;
  return k;
}

}  // namespace

// One candidate that cannot be identified voids the whole answer, since a partial list could not
// show a later change in the missing file.
std::optional<std::vector<std::pair<Path, FileIdentity>>> fingerprint_rollout_candidates(
    const std::string& uuid, const UuidIndex& index) {
  auto it = index.find(uuid);
  if (it == index.end()) {
    return std::nullopt;
  }
  std::vector<std::pair<Path, FileIdentity>> out;
  for (const Path& p : it->second) {
    auto id = file_identity_of(p);
    if (!id) {
      return std::nullopt;
    }
    out.emplace_back(p, *id);
  }
  return out;
}

// Counts how many leading child events occur in the parent in the same order, with gaps allowed in
// the parent. Child A, B, C against parent A, X, B gives 2. Taking the earliest match each time
// leaves the most room for the rest.
std::size_t count_matched_events(const std::vector<CodexUsageEvent>& child,
                                 const std::vector<TokenUsagePair>& parent) {
  std::size_t from = 0;
  std::size_t matched = 0;
  for (const CodexUsageEvent& e : child) {
    auto it = std::find(parent.begin() + static_cast<std::ptrdiff_t>(from), parent.end(), e.pair);
    if (it == parent.end()) {
      break;
    }
    // The search resumes behind the match, so a parent event is used once: child A, A against a
    // single A gives 1.
    from = static_cast<std::size_t>(it - parent.begin()) + 1;
    ++matched;
  }
  return matched;
}

// True when the events from index k on, and the usage records behind event k - 1, have input and
// output in their last usage and a time strictly after the session start. An event dated exactly
// at the start fails, as does a child without a start time.
bool events_after_start(const CodexRolloutScan& scan, std::size_t k) {
  if (!scan.session_start_ms) {
    return false;
  }
  auto fresh = [&](const CodexUsageEvent& e) {
    const auto t = event_time(e);
    return e.pair.last && e.pair.last->input && e.pair.last->output && t &&
           *t > *scan.session_start_ms;
  };
  for (std::size_t i = k; i < scan.events.size(); ++i) {
    if (!fresh(scan.events[i])) {
      return false;
    }
  }
  // With k at 0 no event is inherited, so records count from the top; the size test keeps the
  // index in range.
  const std::uint64_t after_line = k == 0 || k > scan.events.size() ? 0 : scan.events[k - 1].line;
  for (const CodexUsageEvent& r : scan.usage_records) {
    if (r.line > after_line && !fresh(r)) {
      return false;
    }
  }
  return true;
}

// Answers with the number of leading child events to treat as the parent's, or with a text saying
// why that cannot be told yet. Three ways are tried in turn: a settled archived parent, a parent
// that has written past the fork, and the usage-record proof.
InheritAnswer resolve_inherited_events(const CodexRolloutScan& child, const std::string& parent,
                                       const UuidIndex& index, const Path& child_path,
                                       const std::optional<FileIdentity>& child_identity) {
  auto listed = index.find(parent);
  if (listed == index.end() || listed->second.empty()) {
    return fmt::format("找不到父 rollout: {}", parent);
  }
  std::vector<Path> candidates = listed->second;
  // The index is ordered by full path, which would put pages from different folders out of turn.
  // Ordering by file name fixes the sequence in which their events are joined, and the stable sort
  // keeps path order among equal names.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Path& a, const Path& b) {
    return file_name_of(a) < file_name_of(b);
  });
  const std::int64_t fork = child.session_start_ms.value_or(0);
  struct Group {
    std::shared_ptr<const RolloutTokenSummary> first;
    std::optional<std::int64_t> latest;
  };
  std::map<std::optional<std::string>, Group> groups;
  std::vector<SummaryEvent> parent_events;
  bool all_archived_stable = true;
  bool any_missing_time = false;
  auto up_to_fork = [&](const RolloutTokenSummary& s) {
    std::vector<TokenUsagePair> out;
    for (const SummaryEvent& e : s.events) {
      if (e.time_ms <= fork) {
        out.push_back(e.pair);
      }
    }
    return out;
  };
  for (const Path& c : candidates) {
    auto loaded = load_rollout_token_summary(c);
    if (auto* err = std::get_if<std::string>(&loaded)) {
      return *err;
    }
    auto summary = std::get<std::shared_ptr<const RolloutTokenSummary>>(loaded);
    all_archived_stable = all_archived_stable && in_archived(c) && summary->stable;
    any_missing_time = any_missing_time || summary->missing_time;
    // Files with the same own UUID count as copies of one page, and files with different ones as
    // separate pages of the thread.
    Group& g = groups[rollout_uuid(c.string())];
    auto later = [](std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
      return a && b ? std::optional(std::max(*a, *b)) : (a ? a : b);
    };
    if (!g.first) {
      g.first = summary;
      g.latest = summary->latest_ms;
      // A group contributes the events of its first file alone; adding those of a copy would offer
      // each event for matching twice.
      parent_events.insert(parent_events.end(), summary->events.begin(), summary->events.end());
    } else {
      // Copies may differ after the fork, for instance when one is more complete, but not before
      // it, where the matching depends on them.
      if (up_to_fork(*summary) != up_to_fork(*g.first)) {
        return fmt::format("父 rollout UUID {} 对应多个内容不一致的文件", parent);
      }
      g.latest = later(g.latest, summary->latest_ms);
    }
  }
  std::optional<std::int64_t> latest;
  for (const auto& [id, g] : groups) {
    if (g.latest) {
      latest = latest ? std::max(*latest, *g.latest) : *g.latest;
    }
  }
  std::vector<TokenUsagePair> all_pairs;
  for (const SummaryEvent& e : parent_events) {
    all_pairs.push_back(e.pair);
  }
  // A parent that is archived and settled will not reach the fork time later, so waiting is
  // pointless. Its complete event list is matched instead, under stricter conditions because
  // nothing shows that it was complete at the fork.
  if (all_archived_stable && !any_missing_time && latest && *latest < fork &&
      !child.history_base_json) {
    const std::size_t k = count_matched_events(child.events, all_pairs);
    if (k >= 1) {
      const std::uint64_t line = child.events[k - 1].line;
      const bool records_after =
          std::all_of(child.usage_records.begin(), child.usage_records.end(),
                      [&](const CodexUsageEvent& r) { return r.line > line; });
      // An unmatched child event that equals some parent event would leave its owner unclear, so
      // one such event rules this way out.
      bool fresh_tail = true;
      for (std::size_t i = k; i < child.events.size() && fresh_tail; ++i) {
        fresh_tail = std::find(all_pairs.begin(), all_pairs.end(), child.events[i].pair) ==
                     all_pairs.end();
      }
      if (records_after && fresh_tail && events_after_start(child, k)) {
        return k;
      }
    }
  }
  const std::string last_path = candidates.back().string();
  // Something in the parent is dated at or after the fork, so its earlier part is taken as
  // complete. With a fork at 1000 and events at 400, 900 and 1200, the first two are compared.
  // Here a result of 0 is a valid answer, unlike above.
  if (!any_missing_time && latest && *latest >= fork) {
    std::vector<TokenUsagePair> before_fork;
    for (const SummaryEvent& e : parent_events) {
      if (e.time_ms <= fork) {
        before_fork.push_back(e.pair);
      }
    }
    return count_matched_events(child.events, before_fork);
  }
  const std::string text =
      any_missing_time ? fmt::format("父 rollout {} 的 token_count 缺少有效 timestamp", last_path)
                       : fmt::format("父 rollout {} 尚未写到 child fork 时刻", last_path);
  // Last resort before the text is returned. It needs a single listed parent file, because the
  // proof reads one file's index and cannot weigh several.
  if (std::holds_alternative<ParentThread>(child.parent) && !child.history_base_json &&
      child.usage_record_named_thread && listed->second.size() == 1) {
    if (auto k = usage_record_proof(child, parent, listed->second.front(), child_path,
                                    child_identity, fork)) {
      return *k;
    }
  }
  return text;
}

// Shows that the child's counters carry on exactly where the parent stood at the recorded point.
// The expected total before the child's first event must equal the parent's last total within its
// first b bytes, and each of the parent's own files has to confirm it.
bool history_base_proves_fresh(const CodexRolloutScan& child, const std::string& parent,
                               const UuidIndex& index) {
  if (!child.history_base_json) {
    return false;
  }
  auto base = json::parse(*child.history_base_json);
  if (!base || !base->is_object()) {
    return false;
  }
  const std::string* thread = text_of(member(*base, "thread_id"));
  // Compared in canonical form, so another spelling of the same UUID matches; an id that is not a
  // UUID is compared as written.
  if (thread == nullptr || canonical_uuid(*thread).value_or(*thread) != parent) {
    return false;
  }
  const auto b = unsigned_of(member(*base, "end_byte_offset"));
  const auto n = unsigned_of(member(*base, "end_ordinal_exclusive"));
  if (!b || *b < 1 || *b > static_cast<std::uint64_t>(kMaxHistoryBaseBytes) || !n || *n == 0) {
    return false;
  }
  // With k at 0, all the child's events and usage records must be dated after its start.
  if (child.events.empty() || !events_after_start(child, 0)) {
    return false;
  }
  const TokenUsagePair& first = child.events.front().pair;
  if (!first.total || !first.last) {
    return false;
  }
  // An absent field or a last value above the total gives nullopt, which ends the check below
  // instead of wrapping around.
  auto minus = [](const std::optional<std::uint64_t>& t, const std::optional<std::uint64_t>& l)
      -> std::optional<std::uint64_t> {
    if (!t || !l || *t < *l) {
      return std::nullopt;
    }
    return *t - *l;
  };
  // The total that stood before the first event: a total input of 1500 with a last input of 300
  // expects 1200 in the parent. All five fields are required.
  CodexTokenUsage expected{minus(first.total->input, first.last->input),
                           minus(first.total->cached_input, first.last->cached_input),
                           minus(first.total->output, first.last->output),
                           minus(first.total->reasoning, first.last->reasoning),
                           minus(first.total->total, first.last->total)};
  if (!expected.input || !expected.cached_input || !expected.output || !expected.reasoning ||
      !expected.total) {
    return false;
  }
  auto listed = index.find(parent);
  if (listed == index.end()) {
    return false;
  }
  int passed = 0;
  for (const Path& p : listed->second) {
    // The list also holds continuation pages found through their thread prefix; these have a UUID
    // of their own and are left out.
    if (rollout_uuid(p.string()) != parent) {
      continue;
    }
    const auto before = file_identity_of(p);
    auto reader = tools::codex::history::RolloutReader::open(p, kMaxRolloutLineBytes);
    if (!before || !reader) {
      return false;
    }
    std::uint64_t consumed = 0;
    std::optional<std::uint64_t> next_ordinal;
    std::optional<CodexTokenUsage> kept;
    bool ok = true;
    while (ok && consumed < *b) {
      auto chunk = (*reader)->next_chunk();
      // The prefix must consist of complete lines, so running out of text before b bytes is a
      // failure too.
      if (!chunk || !chunk->terminated || chunk->oversized) {
        ok = false;
        break;
      }
      // Must land exactly on b: with lines of 400 and 600 bytes an offset of 1000 fits, while 900
      // is overshot and fails the test after the loop.
      consumed += chunk->bytes;
      auto v = json::parse(chunk->text);
      if (!v || !v->is_object()) {
        ok = false;
        break;
      }
      const auto ordinal = unsigned_of(member(*v, "ordinal"));
      if (!next_ordinal) {
        const std::string* type = text_of(member(*v, "type"));
        const Value* payload = member(*v, "payload");
        const Value* hb = payload ? member(*payload, "history_base") : nullptr;
        // The parent may itself begin from a history base. Its numbering then starts at that
        // base's end ordinal, otherwise at 0.
        const std::uint64_t start =
            hb ? unsigned_of(member(*hb, "end_ordinal_exclusive")).value_or(0) : 0;
        const std::string* id = payload ? text_of(member(*payload, "id")) : nullptr;
        // The first line must be the session_meta of this very parent, carrying the starting
        // ordinal.
        if (type == nullptr || *type != "session_meta" || !ordinal || *ordinal != start ||
            id == nullptr || canonical_uuid(*id).value_or(*id) != parent) {
          ok = false;
          break;
        }
      } else if (!ordinal || *ordinal != *next_ordinal) {
        ok = false;
        break;
      }
      next_ordinal = *ordinal + 1;
      if (const Value* info = token_count_info(*v)) {
        if (const Value* total = member(*info, "total_token_usage"); total && total->is_object()) {
          // Later totals replace earlier ones, leaving the last one inside the prefix.
          kept = read_token_usage(*total);
        }
      }
    }
    // The closing ordinal has to agree with the byte offset: five lines numbered 0 to 4 need an n
    // of 5. The identity test rules out a file that changed while it was read.
    ok = ok && consumed == *b && file_identity_of(p) == before && next_ordinal == *n && kept &&
         *kept == expected;
    if (!ok) {
      return false;
    }
    ++passed;
  }
  // Being listed is not enough: when no file carried the parent's own UUID, nothing was checked
  // and nothing is proven.
  return passed > 0;
}

namespace {

// Step 1 of the baseline search under one thread: the last earlier page with final totals.
std::variant<std::monostate, UsageCounts, std::string> baseline_under(const std::string& thread,
                                                                      const std::string& page_name,
                                                                      const UuidIndex& index) {
  auto listed = index.find(thread);
  if (listed == index.end()) {
    return std::monostate{};
  }
  for (auto it = listed->second.rbegin(); it != listed->second.rend(); ++it) {
    // Strictly smaller, which keeps the page itself and later ones out.
    if (!(file_name_of(*it) < page_name)) {
      continue;
    }
    auto loaded = load_rollout_token_summary(*it);
    // An unreadable page ends the search. Falling back to an older page would give a baseline that
    // misses the usage in between.
    if (auto* err = std::get_if<std::string>(&loaded)) {
      return fmt::format("无法读取续写页前序分段 {}: {}", it->string(), *err);
    }
    const auto& summary = std::get<std::shared_ptr<const RolloutTokenSummary>>(loaded);
    if (summary->final_totals) {
      return *summary->final_totals;
    }
  }
  return std::monostate{};
}

}  // namespace

// Returns totals, an error text, or monostate when there is no earlier usage to account for. The
// page's own thread is searched first, then the thread its history base names.
BaselineAnswer find_continuation_baseline(const Path& page, const std::string& thread_id,
                                          const std::optional<std::string>& base_thread,
                                          const UuidIndex& index) {
  const std::string name = file_name_of(page);
  auto found = baseline_under(thread_id, name, index);
  if (!std::holds_alternative<std::monostate>(found)) {
    return found;
  }
  // Without a base thread, finding nothing is a plain answer: the page starts from zero as far as
  // the index shows.
  if (!base_thread) {
    return std::monostate{};
  }
  const std::string missing =
      fmt::format("找不到续写页 history_base 对应的前序分段文件 (meta: {})", thread_id);
  // That thread has just been searched in vain, so a second search could not help. A named base
  // promises earlier usage, hence a text and not monostate.
  if (*base_thread == thread_id) {
    return missing;
  }
  found = baseline_under(*base_thread, name, index);
  if (std::holds_alternative<std::monostate>(found)) {
    return missing;
  }
  return found;
}

}  // namespace tallowby::services::usage::session_import::codex
