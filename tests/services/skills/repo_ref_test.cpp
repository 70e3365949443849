// Repository references as pure functions: the owner, name, branch and host rules, archive URLs
// for the three host kinds, documentation links and their paths, and the ref advertisement.

#include "services/skills/repo_ref.hpp"

#include <gtest/gtest.h>

#include "services/skills/skill_folders.hpp"

namespace tallowby::services::skills {
namespace {

using namespace std::string_literals;

// Checks the text rules that turn a host, owner, name and branch into URLs, read paths back out of
// links, and pick a branch from a ref advertisement, without contacting a host. ref_error builds
// the exact JSON the validation table expects; it adds the branch to the context only when one is
// passed, which is how the table tells a bad branch from a bad owner, name or host. pkt frames the
// lines fed to the advertisement parser. The last test covers front matter and relative folder
// paths.
std::string ref_error(std::string_view owner, std::string_view name,
                      std::optional<std::string_view> branch = std::nullopt) {
  std::string ctx = fmt::format(R"("owner":"{}","name":"{}")", owner, name);
  if (branch) {
    ctx += fmt::format(R"(,"branch":"{}")", *branch);
  }
  return fmt::format(
      R"({{"code":"INVALID_REPO_REF","context":{{{}}},"suggestion":"checkRepoUrl"}})", ctx);
}

TEST(RepoRef, ValidationRulesAndTheirContexts) {
  struct Case {
    std::string host, owner, name, branch;
    std::string error;  // empty: valid
  };
  const std::string gh = "github.com";
  // The owner rules depend on the host: my_org is refused on github.com but accepted on
  // git.example.com, which also takes nested groups such as group/sub/team. A refused host, such
  // as one with capitals or a port, reports only the owner and name. Branches may contain slashes
  // and, here, even "a..b", but not a .lock ending, a part starting with a dot, a trailing slash,
  // "@{" or a colon; 256 characters are too many.
  const std::vector<Case> cases = {
      {gh, "a", "b", "", ""},
      {gh, std::string(40, 'a'), "b", "", ref_error(std::string(40, 'a'), "b")},
      {gh, "my_org", "b", "", ref_error("my_org", "b")},
      {"git.example.com", "my_org", "b", "", ""},
      {"git.example.com", "group/sub/team", "b", "", ""},
      {"git.example.com", "a//b", "b", "", ref_error("a//b", "b")},
      {"git.example.com", "-a", "b", "", ref_error("-a", "b")},
      {"Git.Example.com", "a", "b", "", ref_error("a", "b")},
      {"github.com:443", "a", "b", "", ref_error("a", "b")},
      {gh, "a", "..", "", ref_error("a", "..")},
      {gh, "a", "b c", "", ref_error("a", "b c")},
      {gh, "a", "b", "HEAD", ""},
      {gh, "a", "b", "head", ""},
      {gh, "a", "b", "feature/x", ""},
      {gh, "a", "b", "a..b", ""},
      {gh, "a", "b", "main.lock", ref_error("a", "b", "main.lock")},
      {gh, "a", "b", "a/.b", ref_error("a", "b", "a/.b")},
      {gh, "a", "b", "x/", ref_error("a", "b", "x/")},
      {gh, "a", "b", "a@{1}", ref_error("a", "b", "a@{1}")},
      {gh, "a", "b", "a:b", ref_error("a", "b", "a:b")},
      {gh, "a", "b", std::string(256, 'b'), ref_error("a", "b", std::string(256, 'b'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {}", c.host, c.owner, c.name, c.branch));
    auto st = validate_repo_ref_on_host(c.host, c.owner, c.name, c.branch);
    // A valid reference is mapped to the empty text, so one comparison serves both outcomes.
    EXPECT_EQ(st ? std::string() : st.error().display(), c.error);
  }
}

TEST(RepoRef, ArchiveUrlsForEachHostKind) {
  EXPECT_EQ(*build_archive_url("github.com", "a", "b", RepoHostKind::GitHub, "main", false),
            "https://github.com/a/b/archive/refs/heads/main.zip");
  // With the last argument true, the GitHub URL moves to the API host and its zipball path.
  EXPECT_EQ(*build_archive_url("github.com", "a", "b", RepoHostKind::GitHub, "main", true),
            "https://api.github.com/repos/a/b/zipball/refs/heads/main");
  EXPECT_EQ(
      *build_archive_url("gitea.example.com", "a", "b", RepoHostKind::Gitea, "feature/x", false),
      "https://gitea.example.com/api/v1/repos/a/b/archive/feature/x.zip");
  // A nested owner has no Gitea archive URL, so the result is an error.
  EXPECT_FALSE(
      build_archive_url("gitea.example.com", "group/sub", "b", RepoHostKind::Gitea, "main", false));
  // GitLab takes the whole project path as one URL segment, so its slashes become %2F, and the
  // branch goes into the sha parameter.
  EXPECT_EQ(*build_archive_url("gitlab.example.com", "group/sub", "repo", RepoHostKind::GitLab,
                               "dev", false),
            "https://gitlab.example.com/api/v4/projects/group%2Fsub%2Frepo/repository/"
            "archive.zip?sha=dev");
}

TEST(RepoRef, ReadmeLinksAndTheirPaths) {
  EXPECT_EQ(
      build_readme_url(RepoHostKind::Gitea, "git.example.com", "o", "r", "main", "x/SKILL.md"),
      "https://git.example.com/o/r/src/branch/main/x/SKILL.md");
  EXPECT_EQ(build_readme_url(RepoHostKind::GitLab, "git.example.com", "o", "r", "main", "SKILL.md"),
            "https://git.example.com/o/r/-/blob/main/SKILL.md");
  // A branch with a space gives no link at all; it is not percent-encoded.
  EXPECT_EQ(build_readme_url(RepoHostKind::Gitea, "git.example.com", "o", "r", "a b", "SKILL.md"),
            std::nullopt);
  // The segment after blob or tree is taken as the branch, and the path starts behind it.
  EXPECT_EQ(repo_path_from_readme_url("https://github.com/o/r/blob/main/skills/pdf/SKILL.md"),
            "skills/pdf/SKILL.md");
  EXPECT_EQ(repo_path_from_readme_url("https://gl.example/g/r/-/tree/dev/tools/x"), "tools/x");
  // A link that ends at the branch names no path, with or without the trailing slash.
  EXPECT_EQ(repo_path_from_readme_url("https://github.com/o/r/tree/main"), std::nullopt);
  EXPECT_EQ(repo_path_from_readme_url("https://github.com/o/r/tree/main/"), std::nullopt);
  EXPECT_EQ(repo_path_from_readme_url(std::nullopt), std::nullopt);

  HostKindCache cache;
  models::DiscoverableSkill skill;
  skill.repo_host = "git.example.com";
  skill.repo_owner = "o";
  skill.repo_name = "r";
  skill.readme_url = "https://git.example.com/o/r/src/branch/main/SKILL.md";
  // With nothing cached for the host, the /src/branch/ shape of the link identifies Gitea.
  EXPECT_EQ(host_kind_for_skill(cache, skill), RepoHostKind::Gitea);
  skill.readme_url.reset();
  // With neither a link nor a cached kind, the answer for this host is GitLab; once a kind is
  // cached, it is used instead.
  EXPECT_EQ(host_kind_for_skill(cache, skill), RepoHostKind::GitLab);
  cache.kinds["git.example.com"] = RepoHostKind::Gitea;
  EXPECT_EQ(host_kind_for_skill(cache, skill), RepoHostKind::Gitea);
}

// Frames a payload as a git pkt-line. The four hex digits count themselves: the 26-byte service
// line below becomes 001e, which is 30.
std::string pkt(std::string_view payload) {
  return fmt::format("{:04x}{}", payload.size() + 4, payload);
}

TEST(RepoRef, RefAdvertisement) {
  const std::string a(40, 'a');
  const std::string b(40, 'b');
  // "0000" is a flush packet and carries no payload, so it is not built with pkt. The s suffix
  // keeps the text behind the embedded NUL; without it the string would stop at HEAD and lose the
  // symref.
  const std::string head = pkt("# service=git-upload-pack\n") + "0000" +
                           pkt(a + " HEAD\0multi_ack symref=HEAD:refs/heads/trunk agent=x\n"s);
  const auto found = parse_ref_advertisement(head, "", true);
  EXPECT_EQ(found.kind, RefParse::Kind::Found);
  // An empty branch follows the symref to trunk. The last field is true here and false in the
  // cases below, where no symref is advertised.
  EXPECT_EQ(found.head, (HeadRef{"trunk", a, true}));

  const std::string heads = pkt(a + " refs/heads/main\n") + pkt(b + " refs/heads/master\n") +
                            pkt(b + " refs/heads/zeta\n") + pkt(a + " refs/tags/v1\n");
  EXPECT_EQ(parse_ref_advertisement(heads, "HEAD", true).head, (HeadRef{"main", a, false}));
  EXPECT_EQ(parse_ref_advertisement(heads, "zeta", true).head, (HeadRef{"zeta", b, false}));
  // A missing branch falls back to main instead of failing; the next case shows master taken when
  // there is no main.
  EXPECT_EQ(parse_ref_advertisement(heads, "gone", true).head, (HeadRef{"main", a, false}));
  EXPECT_EQ(parse_ref_advertisement(pkt(b + " refs/heads/master\n"), "", true).head,
            (HeadRef{"master", b, false}));
  // The first packet is 61 characters long, so 30 cut it short. The last argument says whether the
  // input is complete: if not, more data is asked for; if so, nothing was found.
  EXPECT_EQ(parse_ref_advertisement(heads.substr(0, 30), "", false).kind,
            RefParse::Kind::NeedMoreData);
  EXPECT_EQ(parse_ref_advertisement(heads.substr(0, 30), "", true).kind, RefParse::Kind::NotFound);
  // A length of 3 is smaller than the four digits that hold it.
  EXPECT_EQ(parse_ref_advertisement("0003", "", true).kind, RefParse::Kind::Invalid);
  EXPECT_EQ(utf8_or_none(std::nullopt), std::nullopt);
  EXPECT_EQ(utf8_or_none(std::string("\xff")), std::nullopt);
}

TEST(SkillFolders, FrontMatterAndRelativeFolderTexts) {
  // The byte order mark before the opening fence is skipped.
  EXPECT_EQ(parse_skill_front_matter("\xEF\xBB\xBF---\nname: pdf\ndescription: Docs\n---\nbody"),
            (SkillMetadata{"pdf", "Docs"}));
  // A missing fence, an unclosed one, broken YAML and a repeated key all yield empty metadata, not
  // an error.
  EXPECT_EQ(parse_skill_front_matter("no fence"), SkillMetadata{});
  EXPECT_EQ(parse_skill_front_matter("---\nname: x\n"), SkillMetadata{});
  EXPECT_EQ(parse_skill_front_matter("---\nname: [\n---\n"), SkillMetadata{});
  EXPECT_EQ(parse_skill_front_matter("---\nname: a\nname: b\n---\n"), SkillMetadata{});
  for (std::string_view bad : {"../x", "/abs", "./x", "   "}) {
    EXPECT_EQ(split_relative_skill_path(bad), std::nullopt) << bad;
  }
  // A "." inside the path is dropped, whereas a leading "./" is refused above.
  EXPECT_EQ(split_relative_skill_path("a/./b"), std::filesystem::path("a/b"));
}

}  // namespace
}  // namespace tallowby::services::skills
