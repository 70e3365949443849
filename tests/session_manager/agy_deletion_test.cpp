/*
 * Builds a small Antigravity CLI store on disk, deletes one of its two conversations through the
 * provider registry, and compares snapshots of the whole home tree taken before and after. A
 * successful deletion must take the files, index entries and rows of that conversation and leave
 * the other one untouched; a refused one must leave the tree byte for byte as it was. The presence
 * lock is tested with child processes that hold it in two different ways. The hand-written
 * protobuf encoders serve both the store and the field reader test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "database/sqlite.hpp"
#include "eventually.hpp"
#include "session_fixture.hpp"
#include "session_manager/deletion.hpp"
#include "session_manager/providers/agy/deletion.hpp"
#include "tools/antigravity/protobuf.hpp"

namespace tallowby::session_manager::providers::agy {
namespace {

namespace fs = std::filesystem;
using database::Connection;
using testing::read_text;
using testing::write_text;

// Seven bits per byte, lowest group first, with the high bit set while more bytes follow: 300
// gives 0xAC 0x02. The loop tests at its end, so 0 still yields one byte.
std::string varint(std::uint64_t v) {
  std::string out;
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    out += static_cast<char>(v ? b | 0x80 : b);
  } while (v);
  return out;
}
// A length-delimited field (wire type 2): key, payload size, payload. field(1, "abc") is 0x0A,
// 0x03, then the three letters.
std::string field(std::uint64_t number, std::string_view payload) {
  return varint(number << 3 | 2) + varint(payload.size()) + std::string(payload);
}
// One summary is itself a field 1 that wraps the id and the title, so concatenated entries form a
// repeated field.
std::string entry(std::string_view id) { return field(1, field(1, id) + field(2, "title")); }

// Everything one tree of files holds, for before-and-after comparisons.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out[e.path().string()] = e.is_regular_file() ? read_text(e.path()) : "<dir>";
  }
  return out;
}

// Members are initialised in the order they are declared: the paths build on dir, and the
// registry's lambda copies home, so moving a member up can read one not yet constructed.
struct CliStore {
  tallowby::testing::TempDir dir;
  tallowby::testing::ScopedEnv no_t3{"T3CODE_HOME", std::nullopt};
  fs::path home = dir.path() / "home";
  fs::path cli = home / ".gemini/antigravity-cli";
  fs::path brain = cli / "brain";
  SessionRegistry registry{default_provider_table([h = home] { return SessionDirs{h}; })};

  CliStore() {
    // Both conversations get the same set of files, so OTHER shows what a deletion must spare.
    // These .db files hold plain text; conversation_summaries.db below is a real database.
    for (const char* id : {"ID-1", "OTHER"}) {
      write_text(transcript(id), R"({"step_index":0,"type":"USER_INPUT","content":"hi"})");
      write_text(cli / "conversations" / (std::string(id) + ".db"), "db");
      write_text(cli / "conversations" / (std::string(id) + ".db-wal"), "wal");
      write_text(cli / "conversations" / (std::string(id) + ".db-shm"), "shm");
      write_text(cli / "annotations" / (std::string(id) + ".pbtxt"), "a");
      write_text(cli / "presence" / (std::string(id) + ".lock"), "");
    }
    // ID-1 stands on both sides of OTHER, so a deletion that stops at the first match, or cuts the
    // file there, is noticed.
    write_text(cli / "jetbox_summaries_proto.pb", entry("ID-1") + entry("OTHER") + entry("ID-1"));
    auto c = Connection::open(cli / "conversation_summaries.db").value();
    EXPECT_TRUE(
        c.execute_batch("CREATE TABLE conversation_summaries (conversation_id TEXT, title TEXT);"
                        "CREATE TABLE conversation_parents (conversation_id TEXT, parent TEXT);"
                        "INSERT INTO conversation_summaries VALUES ('ID-1', 'a'), ('OTHER', 'b');"
                        "INSERT INTO conversation_parents VALUES ('ID-1', 'x'), ('OTHER', 'y');"));
  }
  fs::path transcript(std::string_view id) const {
    return brain / std::string(id) / ".system_generated/logs/transcript_full.jsonl";
  }
  // Goes through the registry by provider name, so the routing to the agy deletion is tested along
  // with the deletion itself.
  Result<bool> remove(const std::string& id, const fs::path& source) const {
    return delete_session_by_provider(registry, nullptr, "agy", id, source.string());
  }
};

TEST(AgyDeletion, RemovesEveryPieceOfTheConversationAndNothingElse) {
  CliStore s;
  auto before = snapshot(s.home);
  auto r = s.remove("ID-1", s.transcript("ID-1"));
  ASSERT_TRUE(r) << r.error().display();
  auto after = snapshot(s.home);
  for (const auto& [path, bytes] : before) {
    // The id occurs in the transcript folder's name and in the per-conversation file names, so a
    // substring test on the path finds them all.
    const bool ours = path.find("ID-1") != std::string::npos;
    // These two files are shared by both conversations: they are rewritten, not removed, and their
    // contents are checked after the loop.
    if (path.ends_with("jetbox_summaries_proto.pb") ||
        path.ends_with("conversation_summaries.db")) {
      continue;
    }
    EXPECT_EQ(after.contains(path), !ours) << path;
    if (!ours) {
      EXPECT_EQ(after[path], bytes) << path;
    }
  }
  EXPECT_EQ(read_text(s.cli / "jetbox_summaries_proto.pb"), entry("OTHER"));
  auto c = Connection::open(s.cli / "conversation_summaries.db", {.read_only = true}).value();
  EXPECT_EQ(c.query_i64("SELECT count(*) FROM conversation_summaries WHERE conversation_id='ID-1'")
                .value(),
            0);
  // Counts the whole table: one of the two inserted rows must be gone, so the parents table is
  // cleaned as well.
  EXPECT_EQ(c.query_i64("SELECT count(*) FROM conversation_parents").value(), 1);
}

TEST(AgyDeletion, RefusalsChangeNothing) {
  CliStore s;
  const auto ide_brain = s.home / ".gemini/antigravity-ide/brain";
  write_text(ide_brain / "IDE/.system_generated/logs/transcript_full.jsonl", "{}");
  struct Case {
    std::string id;
    fs::path source;
    std::string want;
    std::string pb;  // replaces the summary file when not empty
  };
  // The cases share one store and a replaced summary file is not put back, so the case that spoils
  // it stands last. Its extra top-level field 2 is valid protobuf but not a summary entry.
  const std::vector<Case> cases = {
      {"ID-1", s.transcript("OTHER"),
       "Unexpected Antigravity session source: " + s.transcript("OTHER").string(), ""},
      {"IDE", ide_brain / "IDE/.system_generated/logs/transcript_full.jsonl",
       "Delete this session in Antigravity to keep its index and summaries consistent", ""},
      {"ID-1", s.transcript("ID-1"),
       "Unrecognized Antigravity conversation index; delete this session in agy",
       entry("OTHER") + field(2, "x")},
  };
  for (const auto& c : cases) {
    if (!c.pb.empty()) {
      write_text(s.cli / "jetbox_summaries_proto.pb", c.pb);
    }
    // Taken after the summary file is replaced, so that the test's own write does not count as a
    // change.
    const auto before = snapshot(s.home);
    auto r = s.remove(c.id, c.source);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().display(), c.want);
    EXPECT_EQ(snapshot(s.home), before) << c.want;
  }
  EXPECT_EQ(delete_agy_session(s.brain, s.transcript("ID-1"), "a.b").error().display(),
            "Invalid Antigravity session ID");
}

// Probes by briefly taking the lock itself; closing the descriptor gives back whatever was
// acquired. A file that cannot be opened counts as not held.
bool lock_is_held(const fs::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDWR);
  if (fd < 0) {
    return false;
  }
  // Zeroed on purpose: l_len 0 reaches to the end of the file, and F_OFD_SETLK demands l_pid 0.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // On Linux flock locks and fcntl record locks do not see each other on a local file, so both
  // kinds are tried, neither of them blocking.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fcntl(fd, F_OFD_SETLK, &fl) != 0;
  ::close(fd);
  return held;
}

// Returns the child's pid, which is also its group id once setpgid has run. The test signals the
// group only after seeing the lock held, hence after that call.
pid_t spawn(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Its own process group, so that the holder and what it starts go together; no output
    // pipe of the test runner is kept open by them.
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

TEST(AgyDeletion, PresenceLockHeldByAnotherProcessRefuses) {
  CliStore s;
  const auto lock = s.cli / "presence/ID-1.lock";
  // The flock tool takes a flock lock, Python's lockf an fcntl record lock; the deletion has to
  // notice either.
  const std::vector<std::vector<std::string>> holders = {
      // Each holder keeps the lock until the test kills it.
      {"flock", lock.string(), "sleep", "infinity"},
      {"python3", "-c",
       "import fcntl,sys,time\nf=open(sys.argv[1],'r+')\nfcntl.lockf(f,fcntl.LOCK_EX)\n"
       "time.sleep(1e9)",
       lock.string()},
  };
  for (const auto& argv : holders) {
    const pid_t pid = spawn(argv);
    ASSERT_GT(pid, 0);
    // Without this wait the deletion could run before the child has the lock, and succeed.
    ASSERT_TRUE(tallowby::testing::eventually([&] { return lock_is_held(lock); })) << argv[0];
    const auto before = snapshot(s.home);
    // The result is judged only after the holder is killed, because a failing ASSERT returns at
    // once and would leave the process running.
    auto r = s.remove("ID-1", s.transcript("ID-1"));
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // waitpid reaps just the direct child; the sleep started by flock inherits the locked
    // descriptor and may end a moment later.
    ASSERT_TRUE(tallowby::testing::eventually([&] { return !lock_is_held(lock); })) << argv[0];
    ASSERT_FALSE(r) << argv[0];
    EXPECT_EQ(r.error().display(),
              "This conversation is open in agy. Close it there before deleting");
    EXPECT_EQ(snapshot(s.home), before) << argv[0];
  }
  // Without the lock and without database, annotations and lock file it succeeds.
  for (const char* f : {"conversations/ID-1.db", "annotations/ID-1.pbtxt", "presence/ID-1.lock"}) {
    fs::remove(s.cli / f);
  }
  EXPECT_TRUE(s.remove("ID-1", s.transcript("ID-1")).value_or(false));
}

TEST(AgyDeletion, ProtobufFieldReader) {
  const auto bytes = field(1, "abc") + varint(2 << 3 | 0) + varint(300);
  auto f = tools::antigravity::read_protobuf_field(bytes, 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->number, 1u);
  EXPECT_EQ(f->payload, "abc");
  // The next offset of one field is where the following one is read, which is how a caller walks a
  // message.
  auto g = tools::antigravity::read_protobuf_field(bytes, f->next);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->number, 2u);
  EXPECT_EQ(g->wire_type, 0u);
  // Leaves key, length 3 and a single payload byte, so the stated length runs past the end.
  EXPECT_FALSE(tools::antigravity::read_protobuf_field(field(1, "abc").substr(0, 3), 0));
  // The continuation bit is set but no byte follows.
  EXPECT_FALSE(tools::antigravity::read_protobuf_field(std::string("\x80", 1), 0));
  // Varint, fixed32 and fixed64 values, each followed by the next field.
  const auto fixed = varint(3 << 3 | 5) + std::string("\x01\x02\x00\x00", 4) +
                     varint(4 << 3 | 1) + std::string("\x05\0\0\0\0\0\0\0", 8) +
                     varint(5 << 3 | 0) + varint(300);
  auto a = tools::antigravity::read_protobuf_field(fixed, 0);
  ASSERT_TRUE(a);
  // Fixed-width values are little endian: 01 02 00 00 reads as 0x0201.
  EXPECT_EQ(a->value, 0x0201u);
  auto b = tools::antigravity::read_protobuf_field(fixed, a->next);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->value, 5u);
  auto c = tools::antigravity::read_protobuf_field(fixed, b->next);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->value, 300u);
  EXPECT_EQ(c->next, fixed.size());
  EXPECT_FALSE(tools::antigravity::read_protobuf_field(fixed.substr(0, 3), 0));  // truncated
  EXPECT_FALSE(tools::antigravity::read_protobuf_field(varint(1 << 3 | 3), 0));  // a group
}

}  // namespace
}  // namespace tallowby::session_manager::providers::agy
