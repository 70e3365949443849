/*
 * Checks which image references of a session are turned into bytes and which are refused with a
 * message. Each test writes files under a temporary SessionHome, resolves a content source from
 * the session file, and passes it with an ImageRef to read_session_image(). The reference names
 * either a local file, which must lie in a directory belonging to that source, or a JSONL record
 * that holds a data URL. Session files are written before their source is resolved, since the
 * source is built from them.
 */
#include "session_manager/image.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "session_fixture.hpp"

namespace tallowby::session_manager {
namespace {

using testing::SessionHome;
using testing::write_text;
namespace fs = std::filesystem;

TEST(SessionImages, LocalFilesOnlyFromTheSessionsOwnDirectories) {
  SessionHome h;
  const auto folder = h.grok_summary().parent_path();
  const auto project = h.dir.path() / "project";
  // The session's working directory is the project: images there are found through a listing.
  write_text(h.grok_summary(), R"({"info":{"id":"abc","cwd":")" + project.string() + R"("}})");
  // The upper-case extension checks that the format test ignores case.
  write_text(folder / "shot.PNG", "png-bytes");
  write_text(folder / "pic.svg", "<svg/>");
  write_text(folder / "noext", "x");
  write_text(project / "in-project.jpg", "jpg-bytes");
  write_text(h.dir.path() / "outside.png", "secret");
  // The link lies in an allowed folder but its target does not. It is refused, so a path is judged
  // by where it leads and not by where it is written.
  std::filesystem::create_symlink(h.dir.path() / "outside.png", folder / "link.png");
  // One byte over the limit, the smallest size that must fail.
  write_text(folder / "big.png", std::string(kMaxImageBytes + 1, 'x'));
  auto source = *resolve_content_source(h.registry, "grokbuild", h.grok_summary().string());
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {(folder / "shot.PNG").string(), "png-bytes"},
      {"file://" + (folder / "shot.PNG").string(), "png-bytes"},
      {(project / "in-project.jpg").string(), "jpg-bytes"},
      {(folder / "pic.svg").string(), "SVG 图片不直接显示"},
      {(folder / "noext").string(), "不支持的图片格式"},
      {"relative.png", "图片路径无效"},
      {(folder / "missing.png").string(), "图片文件不存在"},
      {(folder / "link.png").string(), "图片不在会话项目或工具目录内，无法预览"},
      {(folder / "big.png").string(), "图片超过 20MB，无法预览"},
  };
  for (const auto& c : cases) {
    // Every reference claims image/png, yet the .svg file and the one without an extension are
    // still refused: the file name decides, not the claimed type.
    auto r = read_session_image(h.registry, source,
                                ImageRef{LocalFileImage{c.path}, "image/png", 0, {}});
    // Bytes and error text share one column, so a case that succeeds where it should fail is
    // caught by the differing string.
    EXPECT_EQ(r ? *r : r.error().display(), c.want) << c.path;
  }
}

// Codex keeps the pictures it draws in its own "visualizations" folder: a Codex session shows
// them; another tool's session does not, and a FIFO named like an image is refused at once.
TEST(SessionImages, CodexSessionsShowImagesOfCodexsVisualizationsFolder) {
  SessionHome h;
  const auto rollout =
      h.home / ".codex/sessions/2025/05/01/rollout-2025-05-01T00-00-00-0197e0a1-5b2c-7d3e-8f40-000000000001.jsonl";
  // The cwd points to a directory outside the test home, so it cannot be what makes the pictures
  // readable; only the visualizations folder can.
  write_text(rollout,
             R"({"timestamp":"2025-05-01T00:00:00Z","type":"session_meta","payload":{"id":"0197e0a1-5b2c-7d3e-8f40-000000000001","cwd":"/nowhere"}})"
             "\n");
  const auto pictures = h.home / ".codex/visualizations";
  write_text(pictures / "plot.png", "plot-bytes");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The file kind has to be checked without such an open, or the test would hang.
  ASSERT_EQ(::mkfifo((pictures / "pipe.png").c_str(), 0600), 0);
  write_text(h.home / ".codex/elsewhere.png", "x");
  auto codex = resolve_content_source(h.registry, "codex", rollout.string());
  ASSERT_TRUE(codex) << codex.error().display();
  auto grok = *resolve_content_source(h.registry, "grokbuild", h.grok_summary().string());
  struct Case {
    const ContentSource* source;
    fs::path path;
    std::string want;
  };
  // plot.png appears under both sources and gives bytes for one and a refusal for the other, so
  // access depends on the session's tool. elsewhere.png shows that the rest of .codex stays closed
  // even to a Codex session.
  const Case cases[] = {
      {&*codex, pictures / "plot.png", "plot-bytes"},
      {&*codex, pictures / "pipe.png", "引用的不是文件"},
      {&*codex, h.home / ".codex/elsewhere.png", "图片不在会话项目或工具目录内，无法预览"},
      {&grok, pictures / "plot.png", "图片不在会话项目或工具目录内，无法预览"},
  };
  for (const auto& c : cases) {
    auto r = read_session_image(h.registry, *c.source,
                                ImageRef{LocalFileImage{c.path.string()}, "image/png", 0, {}});
    EXPECT_EQ(r ? *r : r.error().display(), c.want) << c.path;
  }
}

TEST(SessionImages, InlineDataUrlsDecodeAfterLineBreaksAreRemoved) {
  SessionHome h;
  const auto chat = h.grok_summary().parent_path() / "chat_history.jsonl";
  auto text = testing::read_text(chat);
  // In the raw string \n is a JSON escape, so parsing puts a real line break into the base64 text;
  // without it aGVsbG8= decodes to hello. The second record has no comma and payload, and the
  // third is no data URL.
  const std::vector<std::string> lines = {
      R"({"type":"user","content":"data:image/png;base64,aGVs\nbG8="})",
      R"({"type":"user","content":"data:image/png;base64"})",
      R"({"type":"user","content":"not base64!"})"};
  std::vector<JsonlRef> refs;
  for (const auto& l : lines) {
    // The offset is the text's size before the line is added, which is where the line will start.
    // The length counts the line break too, hence the + 1.
    refs.push_back({text.size(), static_cast<std::uint32_t>(l.size() + 1), "/content"});
    text += l + "\n";
  }
  write_text(chat, text);
  // The source is resolved from the summary file, while the references point into
  // chat_history.jsonl beside it.
  auto source = *resolve_content_source(h.registry, "grokbuild", h.grok_summary().string());
  const std::vector<std::string> want = {"hello", "图片数据格式无效", "图片数据格式无效"};
  for (std::size_t i = 0; i < refs.size(); ++i) {
    auto r =
        read_session_image(h.registry, source, ImageRef{InlineImage{refs[i]}, "image/png", 0, {}});
    EXPECT_EQ(r ? *r : r.error().display(), want[i]);
  }
}

}  // namespace
}  // namespace tallowby::session_manager
