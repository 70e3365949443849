/*
 * Checks how sessions of Pi and Oh My Pi are parsed, listed, rendered and deleted; one set of
 * functions serves both tools, steered by a profile argument. Most tests write JSONL files into a
 * temporary home, call the registry or the provider functions, and compare the outcome with values
 * worked out from those lines. The fixture clears the environment variables that could move the
 * session folders, so a test wanting another folder sets the variable itself. The two renderer
 * tests need no files: they feed single JSON entries to a fresh state.
 */
#include "session_manager/providers/pi/sessions.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_manager/deletion.hpp"
#include "session_manager/providers/pi/parser.hpp"
#include "session_manager/providers/pi/render.hpp"
#include "session_manager/registry.hpp"
#include "tools/omp/session_discovery.hpp"
#include "tools/pi/session_discovery.hpp"
#include "tools/tool_home.hpp"

namespace tallowby::session_manager::providers {
namespace {

namespace fs = std::filesystem;
using tallowby::testing::ScopedEnv;

// Both lookups are checked: at() throws for a missing block and std::get for a block of another
// type, so a message of the wrong shape fails its test instead of reading garbage.
template <class B>
const B& block_of(const SessionMessage& m, std::size_t i = 0) {
  return std::get<B>(m.blocks.at(i));
}

// Ends each piece with a line feed, the last one included. Tests that need a file without a final
// line end pass a raw string instead.
std::string lines(std::initializer_list<std::string_view> ls) {
  std::string out;
  for (auto l : ls) {
    out += l;
    out += '\n';
  }
  return out;
}

// The same id is spelled out in the header of pi_session_text() and becomes part of the name built
// by pi_file(), so a change here must be made in that header too.
constexpr std::string_view kPiId = "0198aaaa-1111-7222-8333-444455556666";

// A version 3 session with two branches: the second user turn (e2 → e3) was abandoned for e4.
std::string pi_session_text() {
  // The branch is found by walking parentId back from the last entry: e11, e10, e9 and so on to
  // e4, then e2, e1 and m0. Both e3 and e4 name e2 as parent, so e3 is never reached. Adding a
  // line at the end changes which entry the walk starts from.
  return lines({
      R"({"type":"session","version":3,"id":"0198aaaa-1111-7222-8333-444455556666","timestamp":"2026-01-02T10:00:00Z","cwd":"/home/u/proj"})",
      R"({"type":"model_change","id":"m0","parentId":null,"timestamp":"2026-01-02T10:00:00Z","provider":"acme","modelId":"m1"})",
      R"({"type":"message","id":"e1","parentId":"m0","timestamp":"2026-01-02T10:00:01Z","message":{"role":"user","content":[{"type":"text","text":"Plant the wombat garden"},{"type":"image","data":"AAAAAAAA","mediaType":"image/jpeg"}]}})",
      R"({"type":"message","id":"e2","parentId":"e1","timestamp":"2026-01-02T10:00:02Z","message":{"role":"assistant","content":[{"type":"thinking","thinking":"Think about soil"},{"type":"text","text":"Writing it"},{"type":"toolCall","id":"c1","name":"write","arguments":{"path":"/home/u/proj/g.txt","content":"a"}}],"usage":{"input":10,"output":5,"cost":{"total":0}},"model":"m1","stopReason":"toolUse"}})",
      R"({"type":"message","id":"e3","parentId":"e2","message":{"role":"user","content":"abandoned branch"}})",
      R"({"type":"message","id":"e4","parentId":"e2","timestamp":"2026-01-02T10:00:04Z","message":{"role":"toolResult","toolCallId":"c1","content":[{"type":"text","text":"done"}],"details":{"diff":"+a\n+b\n+c\n"}}})",
      R"({"type":"session_info","id":"e5","parentId":"e4","name":"  "})",
      R"({"type":"compaction","id":"e6","parentId":"e5","summary":"Planted three rows"})",
      R"({"type":"branch_summary","id":"e7","parentId":"e6","summary":""})",
      R"({"type":"custom_message","id":"e8","parentId":"e7","display":false,"content":"hidden"})",
      R"({"type":"custom_message","id":"e9","parentId":"e8","content":"shown note"})",
      R"({"type":"message","id":"e10","parentId":"e9","timestamp":"2026-01-02T10:00:09Z","message":{"role":"bashExecution","command":"ls -la","output":"x","exitCode":1,"cancelled":true}})",
      R"({"type":"message","id":"e11","parentId":"e10","timestamp":"2026-01-02T10:00:10Z","message":{"role":"assistant","content":"The garden is planted","stopReason":"length"}})",
  });
}

class PiSessionsTest : public tools::testing::ToolHomeTest {
 protected:
  fs::path sessions() const { return home() / ".pi" / "agent" / "sessions"; }
  fs::path omp_sessions() const { return home() / ".omp" / "agent" / "sessions"; }
  // One project folder below sessions(), which is the depth the default layout lists.
  fs::path pi_file() const {
    return sessions() / "--home-u-proj--" /
           ("2026-01-02T10-00-00-000Z_" + std::string(kPiId) + ".jsonl");
  }
  // emplace destroys the held guard before it builds the next one, so the two never overlap on the
  // same variable. Passing nullopt brings back the state the fixture starts with.
  void set_session_env(std::optional<std::string> value) {
    session_env_.emplace("PI_CODING_AGENT_SESSION_DIR", std::move(value));
  }
  // The lambda keeps a pointer to the fixture and asks for home() whenever it is called, so the
  // registry must not outlive the test object.
  SessionRegistry registry{default_provider_table([this] {
    SessionDirs d;
    d.home = home();
    return d;
  })};

 private:
  // Optional so that set_session_env() can swap the guard in the middle of a test; the guards
  // below stay as they are for the whole test.
  std::optional<ScopedEnv> session_env_{std::in_place, "PI_CODING_AGENT_SESSION_DIR", std::nullopt};
  ScopedEnv agent_env_{"PI_CODING_AGENT_DIR", std::nullopt};
  ScopedEnv config_env_{"PI_CONFIG_DIR", std::nullopt};
  ScopedEnv omp_profile_{"OMP_PROFILE", std::nullopt};
  ScopedEnv pi_profile_{"PI_PROFILE", std::nullopt};
};

// An unordered_set has no dependable iteration order, so the indices are sorted before they are
// compared or joined into text.
std::vector<std::uint64_t> sorted(const std::unordered_set<std::uint64_t>& s) {
  std::vector<std::uint64_t> v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  return v;
}

TEST(PiBranchSelection, WalksFromTheLastEntryAndStopsAtDefects) {
  using Nodes = std::unordered_map<std::string, PiTreeNode>;
  // Each node pairs a parent id, empty for a root, with the index of its entry; want holds the
  // indices on the path from leaf.
  struct Case {
    const char* name;
    Nodes nodes;
    std::string leaf;
    std::vector<std::uint64_t> want;
  };
  // In the first row the walk goes from C (3) to A (1) and leaves out B. A parent that is not in
  // the map ends the walk with what was gathered, here just 2. In the cycle, B leads to A and A
  // back to B, which was already visited, so the walk ends with both. The map holds one node per
  // id, so the last row gives A the index of its later entry.
  const std::vector<Case> cases = {
      {"sibling branch left out", {{"A", {{}, 1}}, {"B", {"A", 2}}, {"C", {"A", 3}}}, "C", {1, 3}},
      {"missing parent", {{"A", {{}, 1}}, {"B", {"gone", 2}}}, "B", {2}},
      {"cycle", {{"A", {"B", 1}}, {"B", {"A", 2}}}, "B", {1, 2}},
      {"duplicate id: the later entry", {{"A", {{}, 3}}, {"B", {"A", 4}}}, "B", {3, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted(select_pi_branch(c.nodes, c.leaf, "Pi")), c.want) << c.name;
  }
}

TEST_F(PiSessionsTest, ParserRefusesBadHeadersAndReadsLegacyChains) {
  const std::string header = R"({"type":"session","id":"s1"})";
  // Errors and selected indices share one text field, so a row states its whole outcome in want.
  struct Case {
    std::string text;
    bool omp;
    std::string want;  // error text, or the selected indices
  };
  // Indices count the valid entries after the header from 1: the broken line in the second row
  // takes no number, so the entry after the header is still 1. Version 0 is refused, yet -1 and
  // the string "2" are read as legacy files, whose entries need no ids. A title line ahead of the
  // header is an error for Pi but allowed for Oh My Pi, where nothing is left to select and the
  // result is empty.
  const std::vector<Case> cases = {
      {"{}\n", false, "Pi session header must be the first valid JSON entry"},
      {"not json\n" + header + "\n{\"type\":\"x\"}\n", false, "1"},
      {R"({"type":"session","id":"bad id"})" "\n", false, "Pi session header has an invalid ID"},
      {R"({"type":"session","id":"s1","version":0})" "\n", false, "Unsupported Pi session version: 0"},
      {R"({"type":"session","id":"s1","version":-1})" "\n{}\n{}\n", false, "1,2"},
      {R"({"type":"session","id":"s1","version":"2"})" "\n{}\n", false, "1"},
      {"\n", false, "Pi session has no valid header"},
      {R"({"type":"title","title":"T"})" "\n" + header + "\n", false,
       "Pi session header must be the first valid JSON entry"},
      {R"({"type":"title","title":"T"})" "\n" + header + "\n", true, ""},
  };
  for (const auto& c : cases) {
    const auto path = home() / "case.jsonl";
    write(path, c.text);
    bool incomplete = false;
    auto parsed = parse_pi_session_file(c.omp ? omp_session_profile() : pi_session_profile(), path,
                                        incomplete);
    std::string got;
    if (!parsed) {
      got = parsed.error().display();
    } else {
      for (auto i : sorted(parsed->selected)) {
        got += (got.empty() ? "" : ",") + std::to_string(i);
      }
    }
    if (c.omp && parsed) {
      // The expected value is a nested optional filled at both levels, so a title that is absent
      // or null does not match.
      EXPECT_EQ(parsed->title, std::optional<std::optional<std::string>>("T"));
    }
    EXPECT_EQ(got, c.want) << c.text;
    // Holds for the refused rows too: a bad file is reported through the error, not through this
    // flag.
    EXPECT_FALSE(incomplete);
  }
}

TEST_F(PiSessionsTest, SizeLimitIsExactly128MiB) {
  const auto path = home() / "big.jsonl";
  write(path, "");
  // resize_file sets the length without the test having to write 128 MiB. The limit is inclusive:
  // 128 × 1024 × 1024 = 134217728 bytes pass and one more byte fails.
  fs::resize_file(path, kMaxPiSessionBytes);
  bool incomplete = false;
  EXPECT_TRUE(check_pi_session_size(pi_session_profile(), path, incomplete).has_value());
  fs::resize_file(path, kMaxPiSessionBytes + 1);
  EXPECT_EQ(check_pi_session_size(pi_session_profile(), path, incomplete).error().display(),
            "Pi session exceeds the 134217728-byte safety limit");
}

TEST_F(PiSessionsTest, ListsTheDefaultLayoutAndLoadsTheShownBranch) {
  write(pi_file(), pi_session_text());
  write(sessions() / "top.jsonl", pi_session_text());              // not a project folder
  write(sessions() / "p" / "deeper" / "x.jsonl", pi_session_text());  // too deep
  // The extension is matched with its case, so this file must stay out of the list although its
  // folder depth is right.
  write(sessions() / "p" / "UPPER.JSONL", pi_session_text());
  auto listed = registry.scan_all_sessions();
  std::vector<SessionMeta> pi;
  // The scan covers the other providers of the table as well, so Pi's sessions are picked out
  // first.
  for (auto& m : listed.sessions) {
    if (m.provider_id == "pi") {
      pi.push_back(m);
    }
  }
  ASSERT_EQ(pi.size(), 1u);
  EXPECT_TRUE(listed.complete_providers.contains("pi"));
  const auto& m = pi[0];
  // Sessions are identified by their canonical path. The temporary home may itself be reached
  // through a link, so the raw path could differ from the listed one.
  const auto canonical = fs::canonical(pi_file()).string();
  EXPECT_EQ(m.session_id, kPiId);
  // A blank session_info name leaves the title to the first user message.
  EXPECT_EQ(m.title, "Plant the wombat garden");
  EXPECT_EQ(m.summary, "The garden is planted");
  EXPECT_EQ(m.project_dir, "/home/u/proj");
  // Milliseconds since the epoch: 10:00:00 from the header, and in the next check 10:00:10 from
  // e11, the newest entry.
  EXPECT_EQ(m.created_at, 1767348000000);
  EXPECT_EQ(m.last_active_at, 1767348010000);
  // The four files written above share one session id, so this check, not the id, shows that the
  // right file was listed.
  EXPECT_EQ(m.source_path, canonical);
  EXPECT_EQ(m.resume_command, "pi --session '" + canonical + "'");

  auto loaded = registry.load_session_messages("pi", canonical);
  ASSERT_TRUE(loaded) << loaded.error().display();
  const auto& ms = *loaded;
  std::vector<std::string> roles;
  for (const auto& msg : ms) {
    roles.push_back(msg.role.str());
    EXPECT_NE(msg.content, "abandoned branch");
  }
  // In order these come from m0, e1, e2, e4, e6, e9, e10 and e11. The blank name in e5, the empty
  // summary in e7 and the hidden note in e8 are on the branch but give no message.
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "tool", "system",
                                             "system", "user", "assistant"}));
  EXPECT_EQ(block_of<EventBlock>(ms[0]).text, "acme/m1");
  EXPECT_EQ(ms[0].id, "m0");
  const auto& img = block_of<ImageBlock>(ms[1], 1).image;
  EXPECT_EQ(img.media_type, "image/jpeg");
  // The size is that of the decoded data: 8 base64 characters without padding give 8 / 4 × 3 = 6
  // bytes.
  EXPECT_EQ(img.size, 6u);
  EXPECT_EQ(block_of<ThinkingBlock>(ms[2], 0).text, "Think about soil");
  const auto& call = block_of<ToolCallBlock>(ms[2], 2);
  EXPECT_EQ(call.kind, ToolKind::Write);
  // The call itself writes one line, "a", while the diff in e4 adds three. A count of 3 therefore
  // shows that a later tool result updates the call in an earlier message, matched by the call id
  // c1.
  ASSERT_TRUE(call.diff().has_value());
  // The result's diff gives the write call its line counts.
  EXPECT_EQ(call.diff()->added, 3u);
  EXPECT_EQ(call.diff()->files.at(0).op, DiffOp::Add);
  ASSERT_TRUE(call.diff()->full.has_value());
  // The full diff is kept as a JSON pointer into the session line, not as a copy of its text.
  EXPECT_EQ(std::get<JsonlRef>(*call.diff()->full).pointer, "/message/details/diff");
  ASSERT_TRUE(ms[2].meta.has_value());
  EXPECT_EQ(ms[2].meta->input_tokens, 10u);
  // A recorded total of 0 is treated as an unknown cost, not as a free call.
  EXPECT_EQ(ms[2].meta->cost_usd, std::nullopt);
  EXPECT_EQ(block_of<ToolResultBlock>(ms[3]).preview, "done");
  EXPECT_EQ(block_of<EventBlock>(ms[4]).kind, SessionEventKind::Compaction);
  EXPECT_EQ(block_of<TextBlock>(ms[5]).text, "shown note");
  // A command run by the user becomes a call and its result in the same message. The record has no
  // call id, so the entry id e10 takes its place.
  const auto& bash = block_of<ToolCallBlock>(ms[6], 0);
  EXPECT_TRUE(bash.by_user);
  EXPECT_EQ(bash.id, "e10");
  // cancelled decides the status even though an exit code is present, and the code itself is still
  // kept.
  EXPECT_EQ(block_of<ToolResultBlock>(ms[6], 1).status, ToolResultStatus::Interrupted);
  EXPECT_EQ(block_of<ToolResultBlock>(ms[6], 1).exit_code, 1);
  // The stop reason "length" adds an event after the text block, hence index 1.
  EXPECT_EQ(block_of<EventBlock>(ms[7], 1).text, "truncated");
}

TEST_F(PiSessionsTest, VersionOneFilesChainEveryEntry) {
  write(pi_file(), lines({R"({"type":"session","id":"0198aaaa-1111-7222-8333-444455556666"})",
                          R"({"type":"message","message":{"role":"user","content":"one"}})",
                          R"({"type":"message","message":{"role":"assistant","content":"two"}})"}));
  auto loaded = load_pi_family_messages(pi_session_profile(), fs::canonical(pi_file()).string());
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_EQ(loaded->size(), 2u);
  // These entries have no ids, so they get names numbered from 1 after the header and are chained
  // in file order.
  EXPECT_EQ((*loaded)[0].id, "legacy-1");
  EXPECT_EQ((*loaded)[1].id, "legacy-2");
}

TEST_F(PiSessionsTest, RelativeSessionDirIsNotListed) {
  write(home() / ".pi" / "agent" / "settings.json", R"({"sessionDir":"sessions"})");
  bool incomplete = false;
  // An empty list alone would look like a home without sessions; the incomplete flag tells the
  // caller that the folder could not be worked out. Loading has no such flag and returns an error
  // instead.
  EXPECT_TRUE(scan_pi_family_sessions(pi_session_profile(), incomplete).empty());
  EXPECT_TRUE(incomplete);
  EXPECT_EQ(load_pi_family_messages(pi_session_profile(), "/x.jsonl").error().display(),
            "Relative Pi session directory cannot be globally resolved");
}

TEST_F(PiSessionsTest, SourcesMustMatchTheLayout) {
  fs::create_directories(home() / "flat" / "sub");
  write(home() / "flat" / "sub" / "s.jsonl", pi_session_text());
  write(home() / "flat" / "s.txt", "x");
  const auto root = home() / "flat";
  const auto& p = pi_session_profile();
  // With false as the last argument a source must lie directly in the root, so the extra folder
  // sub is refused. The last check takes sub itself as the root and accepts the same file.
  EXPECT_EQ(validate_pi_session_source(p, root, root / "sub" / "s.jsonl", false).error().display(),
            "Pi session source does not match the active directory layout: " +
                (root / "sub" / "s.jsonl").string());
  // s.txt is wrong in two ways here, its place and its extension, and the place is reported.
  // Inside the right root, the next check gets the extension error, which names the canonical
  // path.
  EXPECT_EQ(validate_pi_session_source(p, root / "sub", root / "s.txt", false).error().display(),
            "Pi session source is outside the session root: " + (root / "s.txt").string());
  EXPECT_EQ(validate_pi_session_source(p, root, root / "s.txt", false).error().display(),
            "Invalid Pi session file: " + fs::canonical(root / "s.txt").string());
  EXPECT_TRUE(validate_pi_session_source(p, root / "sub", root / "sub" / "s.jsonl", false));
}

TEST_F(PiSessionsTest, DeletionRechecksRootIdAndLayout) {
  write(pi_file(), pi_session_text());
  const auto source = fs::canonical(pi_file()).string();
  const std::string id(kPiId);
  // A wrong id is refused by the header check and keeps the file.
  EXPECT_EQ(delete_session_by_provider(registry, nullptr, "pi", "other-id", source).error().display(),
            "Pi session ID mismatch: expected other-id, found " + id);
  // An id with a space is refused for its form, before it is compared with the header; otherwise
  // this would be a mismatch error like the one above.
  EXPECT_EQ(delete_session_by_provider(registry, nullptr, "pi", "bad id", source).error().display(),
            "Invalid Pi session ID");
  // The root moved since the listing: the request's root is no longer Pi's.
  fs::create_directories(home() / "elsewhere");
  set_session_env((home() / "elsewhere").string());
  // Asked twice with the same arguments: the second call gets the same refusal, so the first one
  // changed nothing.
  EXPECT_FALSE(delete_pi_family_session(pi_session_profile(), sessions(), source, id));
  EXPECT_EQ(delete_pi_family_session(pi_session_profile(), sessions(), source, id).error().display(),
            "Pi session root changed before deletion");
  // Back to the default root, where the same request must now succeed. The file has to have
  // survived the refusals above.
  set_session_env(std::nullopt);
  EXPECT_TRUE(fs::exists(pi_file()));
  auto deleted = delete_session_by_provider(registry, nullptr, "pi", id, source);
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_FALSE(fs::exists(pi_file()));
}

TEST_F(PiSessionsTest, OhMyPiTitlesArtifactsAndBackups) {
  const auto dir = omp_sessions() / "proj";
  const auto file = dir / "s.jsonl";
  // The title line comes before the header and wins over the header's own title.
  write(file, lines({R"({"type":"title","title":"Named early"})",
                     R"({"type":"session","id":"s1","version":3,"title":"ignored"})",
                     R"({"type":"model_change","id":"a","model":"p/m/x"})"}));
  // A folder named like the session file without its extension holds that session's artifacts. Its
  // files lie one level too deep to be listed as sessions, yet they go when the session is
  // deleted.
  write(dir / "s" / "sub.jsonl", "{}");
  write(dir / "s.jsonl.1.bak", "b");
  write(dir / "s.jsonl.old.bak", "b");
  fs::create_directories(dir / "s.jsonl.x.bak");
  write(dir / "t.jsonl.bak", "b");
  bool incomplete = false;
  auto listed = scan_pi_family_sessions(omp_session_profile(), incomplete);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].title, "Named early");
  ASSERT_TRUE(listed[0].resume_command.has_value());
  // The resume line clears the variables that are unset here, so a shell that has them set still
  // opens this session. The default profile is likewise written out.
  EXPECT_TRUE(listed[0].resume_command->starts_with(
      "env -u PI_CONFIG_DIR -u PI_CODING_AGENT_SESSION_DIR"))
      << *listed[0].resume_command;
  EXPECT_NE(listed[0].resume_command->find(" OMP_PROFILE='default' PI_PROFILE='default' "),
            std::string::npos);
  auto loaded = load_pi_family_messages(omp_session_profile(), *listed[0].source_path);
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_EQ(loaded->size(), 1u);
  // A model given as one string is shown whole, slashes included, whereas Pi's separate provider
  // and modelId are joined with a slash.
  EXPECT_EQ(block_of<EventBlock>((*loaded)[0]).text, "p/m/x");

  auto deleted = delete_session_by_provider(registry, nullptr, "omp", "s1", *listed[0].source_path);
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(dir / "s"));
  EXPECT_FALSE(fs::exists(dir / "s.jsonl.1.bak"));
  EXPECT_FALSE(fs::exists(dir / "s.jsonl.old.bak"));
  // The name fits the backup pattern, but this is a folder, and only backup files are removed.
  // t.jsonl.bak stays because it belongs to another session.
  EXPECT_TRUE(fs::exists(dir / "s.jsonl.x.bak"));
  EXPECT_TRUE(fs::exists(dir / "t.jsonl.bak"));
}

TEST_F(PiSessionsTest, OhMyPiLinkedArtifactFolderLosesOnlyTheLink) {
  const auto dir = omp_sessions() / "proj";
  write(dir / "s.jsonl", lines({R"({"type":"session","id":"s1"})"}));
  write(home() / "kept" / "a.txt", "a");
  fs::create_directory_symlink(home() / "kept", dir / "s");
  auto deleted = delete_omp_session(omp_sessions(), dir / "s.jsonl", "s1");
  ASSERT_TRUE(deleted) << deleted.error().display();
  // symlink_status looks at the link itself. A plain exists() would follow it and report false for
  // a link whose target is gone, hiding a link that was left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "s")));
  EXPECT_TRUE(fs::exists(home() / "kept" / "a.txt"));
}

TEST_F(PiSessionsTest, SharedFolderUsageListsSplitByTheTitleLine) {
  const auto shared = home() / "shared";
  write(shared / "pi.jsonl", lines({R"({"type":"session","id":"p"})"}));
  write(shared / "omp.jsonl", lines({R"({"type":"title","title":"T"})", R"({"type":"session","id":"o"})"}));
  write(shared / "omp" / "sub.jsonl", "{}\n");
  set_session_env(shared.string());
  auto pi = tools::pi::discover_pi_session_files();
  auto omp = tools::omp::discover_omp_session_files();
  ASSERT_TRUE(pi && omp);
  // Pi's list takes every JSONL file in the shared folder, even the nested one and the file with a
  // title line. Oh My Pi's takes just the file that starts with a title.
  EXPECT_EQ(pi->size(), 3u);
  EXPECT_EQ(*omp, std::vector<fs::path>{shared / "omp.jsonl"});
  write(home() / ".pi" / "agent" / "settings.json", R"({"sessionDir":"rel"})");
  // With the variable gone the folder comes from settings.json, and a relative one gives an error
  // rather than an empty list.
  set_session_env(std::nullopt);
  EXPECT_EQ(tools::pi::discover_pi_session_files().error().display(),
            "Pi sessionDir 'rel' requires a project cwd and cannot be globally enumerated");
}

// Oh My Pi's folder reached through a link to Pi's counts as the same folder: only files
// whose first line (read within its first 4,096 bytes) is a title entry are Oh My Pi's.
TEST_F(PiSessionsTest, LinkedSharedFolderKeepsOnlyTitleFirstFilesForOhMyPi) {
  struct Case {
    std::string name;
    std::string content;
    bool kept;
  };
  // A valid title entry, but the 4,100 padding characters push its line end beyond the 4,096 bytes
  // that are read, so it cannot be recognised.
  const std::string long_title = R"({"type":"title","pad":")" + std::string(4100, 'x') + "\"}";
  // The kept rows show that spaces around the object do no harm and that a short file needs no
  // final line end. The others must be passed over quietly: one unreadable first line must not
  // make the whole discovery fail.
  const Case cases[] = {
      {"title", lines({R"( {"type":"title","title":"T"} )", R"({"type":"session"})"}), true},
      {"title without a line end", R"({"type":"title"})", true},
      {"other record", lines({R"({"type":"session","id":"p"})"}), false},
      {"empty", "", false},
      {"first line past 4096 bytes", lines({long_title}), false},
      {"not JSON", lines({"type: title"}), false},
      {"invalid UTF-8", lines({"{\"type\":\"title\",\"t\":\"\xff\"}"}), false},
      {"title not a string", lines({R"({"type":["title"]})"}), false},
  };
  std::vector<fs::path> want;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const fs::path file = sessions() / "proj" / ("f" + std::to_string(i) + ".jsonl");
    write(file, cases[i].content);
    if (cases[i].kept) {
      want.push_back(file);
    }
  }
  // The link needs an existing parent, while the sessions folder itself must not exist yet or
  // creating the link would fail.
  fs::create_directories(omp_sessions().parent_path());
  fs::create_directory_symlink(sessions(), omp_sessions());
  set_session_env(std::nullopt);
  auto omp = tools::omp::discover_omp_session_files();
  ASSERT_TRUE(omp) << omp.error().display();
  std::vector<fs::path> kept;
  for (const auto& f : *omp) {
    // fs::relative resolves links on both sides, so a file maps to the same path whether it was
    // reported through the link or through Pi's real folder.
    kept.push_back(omp_sessions() / fs::relative(f, omp_sessions()));
  }
  std::vector<fs::path> want_under_omp;
  for (const auto& f : want) {
    want_under_omp.push_back(omp_sessions() / fs::relative(f, sessions()));
  }
  // The order of discovery is not part of the check, so both lists are sorted.
  std::sort(kept.begin(), kept.end());
  std::sort(want_under_omp.begin(), want_under_omp.end());
  EXPECT_EQ(kept, want_under_omp);
  // Apart, every Oh My Pi file counts, whatever its first line.
  fs::remove(omp_sessions());
  // Removing the link left Pi's folder untouched. This write creates a separate real folder, so
  // the count of 1 also shows that Pi's files are no longer seen.
  write(omp_sessions() / "proj" / "plain.jsonl", lines({R"({"type":"session"})"}));
  auto apart = tools::omp::discover_omp_session_files();
  ASSERT_TRUE(apart) << apart.error().display();
  EXPECT_EQ(apart->size(), 1u);
}

TEST_F(PiSessionsTest, ResumeLinesQuoteThePath) {
  const std::string path = "/w/it's.jsonl";
  // A single quote cannot be escaped inside single quotes, so it becomes '\'': close the quoted
  // text, add an escaped quote, open it again.
  EXPECT_EQ(*pi_family_resume_command(pi_session_profile(), path),
            "pi --session '/w/it'\\''s.jsonl'");
  ScopedEnv xdg("XDG_DATA_HOME", "/x d");
  const auto omp = omp_resume_command(path);
  ASSERT_TRUE(omp) << omp.error().display();
  // The leading space makes the search match a whole variable name, not the tail of a longer one,
  // and the value's own space shows that values are quoted too.
  EXPECT_NE(omp->find(" XDG_DATA_HOME='/x d'"), std::string::npos) << *omp;
  EXPECT_NE(omp->find("PI_CODING_AGENT_DIR='" + (home() / ".omp" / "agent").string() + "'"),
            std::string::npos)
      << *omp;
  EXPECT_TRUE(omp->ends_with(" omp --resume '/w/it'\\''s.jsonl'")) << *omp;
}

TEST(PiRenderer, EntryAndMessageRules) {
  struct Case {
    const char* entry;
    std::string want;  // compact JSON of the one message, or "" for none
  };
  // An empty provider leaves the bare model id, but a missing model id gives no message. A custom
  // message is hidden by a real false, so the string "no" keeps it. The exit code is read from the
  // closing line of the output if a whole number ends it, so 2x gives none, and an explicit
  // exitCode in details wins: 0 there beats the 2 in the text.
  const std::vector<Case> cases = {
      {R"({"type":"model_change","modelId":"m1","provider":""})", "m1"},
      {R"({"type":"model_change","provider":"p"})", ""},
      {R"({"type":"thinking_level_change","thinkingLevel":"high"})", "high"},
      {R"({"type":"thinking_level_change","thinkingLevel":" "})", ""},
      {R"({"type":"unknown"})", ""},
      {R"({"type":"custom_message","display":"no","content":"kept"})", "kept"},
      {R"({"type":"message","message":{"role":"assistant","stopReason":"length"}})", "truncated"},
      {R"({"type":"message","message":{"role":"toolResult","content":"out\nCommand exited with code 2"}})",
       "exit 2"},
      {R"({"type":"message","message":{"role":"toolResult","content":"Command exited with code 2x"}})",
       "exit none"},
      {R"({"type":"message","message":{"role":"toolResult","content":"Command exited with code 2","details":{"exitCode":0}}})",
       "exit 0"},
  };
  for (const auto& c : cases) {
    // The state carries over from entry to entry, as when a result updates an earlier call, so
    // each row starts with a new one.
    PiRenderState state;
    parse_pi_session_entry(state, *json::parse(c.entry), {0, 10}, std::nullopt);
    std::string got;
    if (!state.messages.empty()) {
      const auto& m = state.messages[0];
      // Tool results are compared by exit code, which keeps a code of 0 apart from no code at all;
      // other messages are compared by their text.
      if (const auto* r = std::get_if<ToolResultBlock>(&m.blocks.at(0))) {
        got = r->exit_code ? "exit " + std::to_string(*r->exit_code) : "exit none";
      } else {
        got = m.content;
      }
    }
    EXPECT_EQ(got, c.want) << c.entry;
  }
}

TEST(PiRenderer, ToolResultPointers) {
  // One text piece gets a pointer straight to it, counting the image before it: index 1. Two
  // pieces are joined, so no single one holds the output and the pointer names the whole content.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"("x")", "/message/content"},
      {R"([{"type":"text","text":"a"},{"type":"image","data":"AA"},{"type":"text","text":"b"}])",
       "/message/content"},
      {R"([{"type":"image","data":"AA"},{"type":"text","text":"only"}])", "/message/content/1/text"},
  };
  for (const auto& [content, want] : cases) {
    PiRenderState state;
    const std::string long_text(1300, 'x');
    auto entry = *json::parse(std::string(R"({"type":"message","message":{"role":"toolResult","content":)") +
                              content + "}}");
    // Long outputs keep their reference: make every text piece long.
    for (auto& part : entry["message"]["content"]) {
      if (part.is_object() && part.contains("text")) {
        part["text"] = long_text;
      }
    }
    // Plain string content has no parts with a text field for the loop to lengthen, so it is
    // replaced as a whole.
    if (entry["message"]["content"].is_string()) {
      entry["message"]["content"] = long_text;
    }
    parse_pi_session_entry(state, entry, {0, 10}, std::nullopt);
    const auto& r = block_of<ToolResultBlock>(state.messages.at(0));
    ASSERT_TRUE(r.full.has_value()) << content;
    EXPECT_EQ(std::get<JsonlRef>(*r.full).pointer, want) << content;
  }
}

}  // namespace
}  // namespace tallowby::session_manager::providers
