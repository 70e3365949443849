// The Sessions view against a fake bridge: listing and search, the reader, the export name
// handed to the back end, and batch deletion with a partial failure.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { i18nReady, syncLanguageFromSettings } from "../i18n";
import { createQueryClient } from "../lib/api/queries";
import { ConfirmProvider } from "../shell/confirm";
import { installFakeBridge } from "../test/fakeBridge";
import { SessionsPage } from "./SessionsPage";

beforeAll(async () => {
  // jsdom lays nothing out: every element gets a box, so the virtual list shows its rows.
  Object.defineProperty(HTMLElement.prototype, "clientHeight", { configurable: true, get: () => 600 });
  Object.defineProperty(HTMLElement.prototype, "clientWidth", { configurable: true, get: () => 800 });
  await i18nReady;
  await syncLanguageFromSettings("en");
});
afterEach(cleanup);

const SESSIONS = [
  { providerId: "claude", sessionId: "s1", title: "../evil/\u0001name", projectDir: "/w/alpha", sourcePath: "/h/.claude/projects/a/s1.jsonl", lastActiveAt: 3 },
  { providerId: "claude", sessionId: "s2", title: "second", projectDir: "/w/alpha", sourcePath: "/h/.claude/projects/a/s2.jsonl", lastActiveAt: 2 },
  { providerId: "claude", sessionId: "s3", title: "third", projectDir: "/w/beta", sourcePath: "/h/.claude/projects/b/s3.jsonl", lastActiveAt: 1 },
];

function renderPage(answers: Record<string, (a: any) => unknown> = {}, initialApp = "claude") {
  const bridge = installFakeBridge({
    get_settings: () => ({}),
    list_sessions: () => SESSIONS,
    stream_session_messages: () => { throw "no channel here"; },
    get_session_messages: () => [
      { role: "user", content: "hello <img src=x onerror=alert(1)>" },
      { role: "assistant", content: "[Tool: Bash] ls\nDone, see [x](javascript:alert(1))" },
    ],
    export_session_markdown: () => "/tmp/out.md",
    ...answers,
  });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <ConfirmProvider>
        <SessionsPage initialApp={initialApp} />
      </ConfirmProvider>
    </QueryClientProvider>,
  );
  return bridge;
}

describe("sessions view", () => {
  it("lists expanded groups while searching and finds words across title and folder", async () => {
    renderPage();
    await screen.findAllByTestId("session-group");
    expect(screen.queryAllByTestId("session-row")).toHaveLength(0);
    fireEvent.change(screen.getByTestId("session-search"), { target: { value: "second alpha" } });
    await waitFor(() => expect(screen.getAllByTestId("session-title").map((e) => e.textContent)).toEqual(["second"]));
  });

  it("opens the reader and exports under a cleaned name with the Markdown form", async () => {
    const bridge = renderPage();
    fireEvent.change(screen.getByTestId("session-search"), { target: { value: "evil" } });
    // The title is marked where the query matches it.
    const title = await waitFor(() => { const [el] = screen.getAllByTestId("session-title"); expect(el.textContent).toBe("../evil/\u0001name"); return el; });
    expect([...title.querySelectorAll("mark")].map((m) => m.textContent)).toEqual(["evil"]);
    fireEvent.click(title);
    await screen.findByTestId("final-reply");
    const reader = screen.getByTestId("transcript");
    expect(reader.querySelector("img")).toBeNull();
    expect(reader.querySelector("a")).toBeNull();
    expect(within(reader).getByText(/Bash\(ls\)/)).toBeTruthy();
    fireEvent.change(screen.getByTestId("reader-find"), { target: { value: "DONE" } });
    expect(screen.getByTestId("find-count").textContent).toBe("1 / 1");
    fireEvent.click(screen.getByTestId("export-markdown"));
    await waitFor(() => expect(bridge.named("export_session_markdown")).toHaveLength(1));
    const args = bridge.named("export_session_markdown")[0].args as { defaultName: string; content: string };
    expect(args.defaultName).toBe("__evil__name.md");
    expect(args.content).toBe(
      "# ../evil/\u0001name\n\n---\n\n**You**\n\nhello <img src=x onerror=alert(1)>\n\n- ⏺ Bash(ls)\n\n**Claude Code**\n\nDone, see [x](javascript:alert(1))\n",
    );
  });

  it("the outline jumps to a turn's reply or chapter; a reply matching the find shows its snippets", async () => {
    const jumped: string[] = [];
    const scroll = HTMLElement.prototype.scrollIntoView;
    HTMLElement.prototype.scrollIntoView = function () { jumped.push(this.dataset.anchor ?? ""); };
    try {
      renderPage({
        get_session_messages: () => [
          { role: "user", content: "first question" },
          { role: "assistant", blocks: [{ type: "tool_call", id: "ch", rawName: "mcp__notes__mark_chapter", kind: "mcp", title: "Setting up", detail: "what was set up" }] },
          { role: "assistant", content: `${"x".repeat(80)} the needle ${"y".repeat(80)} and a NEEDLE` },
          { role: "user", content: "second question" },
          { role: "assistant", content: "short reply" },
        ],
      });
      fireEvent.change(screen.getByTestId("session-search"), { target: { value: "second" } });
      fireEvent.click(await screen.findByText("second"));
      const outline = await screen.findByTestId("reader-outline");
      await waitFor(() => expect(within(outline).getAllByTestId("outline-entry")).toHaveLength(2));
      fireEvent.click(within(outline).getByText("§ Setting up"));
      fireEvent.click(within(outline).getAllByRole("button", { name: "Jump to the final reply" })[1]);
      await waitFor(() => expect(jumped).toEqual(["chapter-0", "reply"]));
      expect(screen.getAllByTestId("turn")[1].querySelector("[data-anchor=reply]")?.hasAttribute("data-flash")).toBe(true);
      fireEvent.change(screen.getByTestId("reader-find"), { target: { value: "needle" } });
      const [snippets] = await screen.findAllByTestId("reply-snippets");
      expect([...snippets.querySelectorAll("li")].map((li) => li.textContent)).toEqual([
        `…${"x".repeat(22)} the needle ${"y".repeat(26)}…`,
        `…${"y".repeat(47)} and a NEEDLE`,
      ]);
    } finally {
      HTMLElement.prototype.scrollIntoView = scroll;
    }
  });

  it("steps to the previous session in list order; closing the reader focuses the session's row, or the search field once the row is gone", async () => {
    renderPage({ delete_session: () => null });
    fireEvent.change(screen.getByTestId("session-search"), { target: { value: "/w/" } });
    fireEvent.click(await screen.findByText("third"));
    await screen.findByTestId("final-reply");
    expect((screen.getByTestId("reader-next") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByTestId("reader-previous"));
    await waitFor(() => expect(screen.getByTestId("reader-title").textContent).toBe("second"));
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(document.activeElement?.textContent).toContain("second"));
    expect(document.activeElement?.hasAttribute("data-open-session")).toBe(true);
    fireEvent.click(screen.getByText("second"));
    fireEvent.click(await screen.findByTestId("reader-delete"));
    fireEvent.click(within(await screen.findByRole("alertdialog")).getByText("Delete session"));
    await screen.findByTestId("session-list");
    await waitFor(() => expect(document.activeElement).toBe(screen.getByTestId("session-search")));
  });

  it("an expanded timeline shows a chapter before the step it heads, with its summary; Changes leaves chapters out", async () => {
    renderPage({
      get_session_messages: () => [
        { role: "user", content: "build it" },
        { role: "assistant", blocks: [{ type: "tool_call", id: "a", kind: "shell", title: "configure" }] },
        { role: "assistant", blocks: [{ type: "tool_call", id: "m", rawName: "mcp__notes__mark_chapter", kind: "mcp", title: "Compile", detail: "the compile step" }] },
        { role: "assistant", blocks: [{ type: "tool_call", id: "b", kind: "edit", title: "main.c" }] },
      ],
    });
    fireEvent.change(screen.getByTestId("session-search"), { target: { value: "second" } });
    fireEvent.click(await screen.findByText("second"));
    const chapter = await screen.findByTestId("chapter");
    const steps = screen.getAllByTestId("step");
    expect(steps.map((x) => x.textContent)).toEqual([expect.stringContaining("configure"), expect.stringContaining("main.c")]);
    expect(chapter.textContent).toBe("Compilethe compile step");
    expect(steps[0].compareDocumentPosition(chapter) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(chapter.compareDocumentPosition(steps[1]) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Changes" }));
    await waitFor(() => expect(screen.queryByTestId("chapter")).toBeNull());
    expect(screen.getAllByTestId("step").map((x) => x.textContent)).toEqual([expect.stringContaining("main.c")]);
  });

  it("shows the session's images read through the back end, and the alternative text of one that fails", async () => {
    const bridge = renderPage({
      get_session_messages: () => [
        { role: "user", blocks: [{ type: "text", text: "look at this" }, { type: "image", image: { source: { kind: "local_file", path: "/w/alpha/shot.png" }, mediaType: "image/png", size: 3, alt: "shot" } }] },
        { role: "assistant", blocks: [{ type: "image", image: { source: { kind: "local_file", path: "/gone.png" }, mediaType: "image/png", size: 3, alt: "gone" } }, { type: "text", text: "seen" }] },
      ],
      get_session_image: ({ image }: any) => {
        if (image.alt === "gone") throw "Failed to load session image: missing";
        return new Blob(["png"]);
      },
    });
    fireEvent.change(screen.getByTestId("session-search"), { target: { value: "second" } });
    fireEvent.click(await screen.findByText("second"));
    const img = (await within(await screen.findByTestId("question")).findByTestId("session-image")) as HTMLImageElement;
    expect([img.getAttribute("src"), img.alt]).toEqual([`data:image/png;base64,${btoa("png")}`, "shot"]);
    expect(bridge.named("get_session_image")[0].args).toMatchObject({ providerId: "claude", sourcePath: "/h/.claude/projects/a/s2.jsonl", image: { alt: "shot" } });
    await waitFor(() => expect(screen.getByTestId("session-image-alt").textContent).toBe("[gone]"));
  });

  it("deletes several sessions, keeps the failed one selected and reports it", async () => {
    const bridge = renderPage({
      delete_sessions: ({ items }: any) => items.map((i: any) => ({ ...i, success: i.sessionId !== "s2", error: i.sessionId === "s2" ? "locked" : null })),
    });
    fireEvent.change(screen.getByTestId("session-search"), { target: { value: "/w/" } });
    await screen.findAllByTestId("session-row");
    fireEvent.click(screen.getByTestId("select-multiple"));
    fireEvent.click(screen.getByText("Select all matches"));
    fireEvent.click(screen.getByText("Delete 3 sessions"));
    fireEvent.click(within(await screen.findByRole("alertdialog")).getByText("Delete 3 sessions"));
    await waitFor(() => expect(screen.getAllByTestId("session-title").map((e) => e.textContent)).toEqual(["second"]));
    expect(bridge.named("delete_sessions")[0].args).toMatchObject({ items: expect.arrayContaining([expect.objectContaining({ sessionId: "s1" })]) });
    expect(screen.getByTestId("selection-bar").textContent).toContain("1 session selected");
    fireEvent.change(screen.getByTestId("session-search"), { target: { value: "nothing-matches" } });
    await waitFor(() => expect(screen.getByTestId("selection-bar").textContent).toContain(" · 1 not in the current results"));
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(screen.queryByTestId("selection-bar")).toBeNull());
  });

  it("searches message text for the settled query only, cancels the older one and lists its hits", async () => {
    let release: (v: unknown) => void = () => {};
    const bridge = renderPage({
      get_settings: () => ({ sessionContentSearchEnabled: true }),
      sync_session_index: () => ({ running: false, processed: 3, total: 3 }),
      cancel_session_content_search: () => null,
      search_session_content: ({ query }: any) =>
        query === "thi"
          ? new Promise((r) => (release = r))
          : { hits: [{ providerId: "claude", sourcePath: "/h/.claude/projects/a/s2.jsonl", matchCount: 2, snippets: [{ messageIndex: 1, text: "needle here" }] }] },
    });
    await screen.findAllByTestId("session-group");
    const field = screen.getByTestId("session-search");
    fireEvent.change(field, { target: { value: "t" } });
    fireEvent.change(field, { target: { value: "thi" } });
    await waitFor(() => expect(bridge.named("search_session_content")).toHaveLength(1));
    fireEvent.change(field, { target: { value: "needle" } });
    await waitFor(() => expect(bridge.named("search_session_content")).toHaveLength(2));
    const first = bridge.named("search_session_content")[0].args as { query: string; requestId: string; providerIds: string[] };
    expect([first.query, first.providerIds]).toEqual(["thi", ["claude"]]);
    await waitFor(() => expect(bridge.named("cancel_session_content_search").map((c) => c.args)).toEqual([{ requestId: first.requestId }]));
    release({ hits: [] });
    await waitFor(() => expect(screen.getAllByTestId("session-title").map((e) => e.textContent)).toEqual(["second"]));
    expect(screen.getByText(/Text: needle here \(2 messages match\)/)).toBeTruthy();
    // Opening from the snippet starts the find with the query.
    fireEvent.click(screen.getByText(/Text: needle here/));
    await screen.findByTestId("transcript");
    expect((screen.getByTestId("reader-find") as HTMLInputElement).value).toBe("needle");
    expect(bridge.named("sync_session_index").length).toBeGreaterThan(0);
  });

  it("says when message text was not searched: the search is off, or its index is not built yet", async () => {
    const off = renderPage({ get_settings: () => ({ sessionContentSearchEnabled: false }) });
    await screen.findAllByTestId("session-group");
    fireEvent.change(screen.getByTestId("session-search"), { target: { value: "nowhere-at-all" } });
    expect((await screen.findByTestId("sessions-content-search-off")).textContent).toContain("searching message text is off");
    expect(off.named("search_session_content")).toHaveLength(0);
    cleanup();

    const bridge = renderPage({
      get_settings: () => ({ sessionContentSearchEnabled: true }),
      sync_session_index: () => ({ running: false, processed: 0, total: 0 }),
      cancel_session_content_search: () => null,
      search_session_content: () => ({ hits: [], status: { running: false, processed: 0, total: 0 }, index: "notBuilt" }),
    });
    await screen.findAllByTestId("session-group");
    fireEvent.change(screen.getByTestId("session-search"), { target: { value: "nowhere-at-all" } });
    const note = await screen.findByTestId("sessions-index-not-built");
    expect(note.textContent).toContain("index isn't built yet");
    const before = bridge.named("sync_session_index").length;
    fireEvent.click(within(note).getByRole("button", { name: "Build the index" }));
    await waitFor(() => expect(bridge.named("sync_session_index").length).toBe(before + 1));
  });

  it("shows injected context and copies thinking only when asked, with the session's usage in the bar", async () => {
    const bridge = renderPage({
      get_session_messages: () => [
        { role: "user", injected: true, content: "<system-reminder>ctx</system-reminder>" },
        { role: "user", content: "question" },
        { role: "assistant", blocks: [{ type: "thinking", text: "pondering" }, { type: "text", text: "answer" }] },
      ],
      get_session_usage_summary: () => ({ totalRequests: 2, totalCost: "0.5", totalInputTokens: 1000, totalOutputTokens: 200, totalCacheCreationTokens: 0, totalCacheReadTokens: 300 }),
      copy_text_to_clipboard: () => null,
    });
    fireEvent.change(screen.getByTestId("session-search"), { target: { value: "second" } });
    fireEvent.click(await screen.findByText("second"));
    await screen.findByTestId("final-reply");
    expect((await screen.findByTestId("reader-usage")).textContent).toBe("1,500 Tokens · $0.50");
    expect(bridge.named("get_session_usage_summary")[0].args).toEqual({ appType: "claude", sessionId: "s2" });
    expect(screen.queryByTestId("injected")).toBeNull();
    fireEvent.click(screen.getByTestId("reader-options"));
    fireEvent.click(screen.getByTestId("show-injected"));
    expect(screen.getByTestId("injected").textContent).toContain("ctx");
    fireEvent.click(screen.getByTestId("copy-conversation"));
    fireEvent.click(screen.getByTestId("include-thinking"));
    fireEvent.click(screen.getByTestId("copy-conversation"));
    await waitFor(() => expect(bridge.named("copy_text_to_clipboard")).toHaveLength(2));
    const [plain, thinking] = bridge.named("copy_text_to_clipboard").map((c) => (c.args as { text: string }).text);
    expect(plain).not.toContain("pondering");
    expect(thinking).toContain("- ✻ Thinking…: pondering");
  });

  it("turning message text search off clears the index and keeps a change made elsewhere; the stores dialog lists each tool's folders", async () => {
    let stored: Record<string, unknown> = { sessionContentSearchEnabled: true };
    const bridge = renderPage({ get_settings: () => stored, save_settings: () => true, clear_session_index: () => null, sync_session_index: () => ({}) });
    await screen.findAllByTestId("session-group");
    // Another window changes the record after this page read it.
    stored = { ...stored, preferredTerminal: "kitty" };
    fireEvent.click(screen.getByTestId("sessions-menu"));
    fireEvent.click(screen.getByTestId("toggle-content-search"));
    await waitFor(() => expect(bridge.named("clear_session_index")).toHaveLength(1));
    expect(bridge.named("save_settings")[0].args).toEqual({ settings: { sessionContentSearchEnabled: false, preferredTerminal: "kitty" } });
    fireEvent.click(screen.getByTestId("sessions-menu"));
    fireEvent.click(screen.getByTestId("where-stored"));
    const dialog = screen.getByTestId("stores-dialog");
    expect(dialog.textContent).toContain("~/.codex/archived_sessions");
    expect(dialog.textContent).toContain("~/.dsh/sessions/<project>/<session>/session.v*.jsonl[.zstd]");
  });

  it("opened from Claude Desktop shows Claude Code's sessions with a note until another app is chosen", async () => {
    renderPage({}, "claude-desktop");
    await screen.findAllByTestId("session-group");
    expect(screen.getByTestId("sessions-note").textContent).toBe("Claude Desktop has no session records of its own. Showing Claude Code sessions.");
    fireEvent.change(screen.getByTestId("session-app"), { target: { value: "all" } });
    expect(screen.queryByTestId("sessions-note")).toBeNull();
  });

  it("group headers show the folder under home as ~ with the count and time, or per-tool counts for all apps", async () => {
    const now = Date.now();
    renderPage({
      "plugin:path|resolve_directory": () => "/w",
      list_sessions: () => [
        { providerId: "claude", sessionId: "a", title: "one", projectDir: "/w/alpha", sourcePath: "/a", lastActiveAt: now - 5 * 60_000 },
        { providerId: "claude", sessionId: "b", title: "two", projectDir: "/w/alpha", sourcePath: "/b", lastActiveAt: now - 9 * 60_000 },
        { providerId: "codex", sessionId: "c", title: "three", projectDir: "/w/alpha", sourcePath: "/c", lastActiveAt: now - 60 * 60_000 },
      ],
    });
    await waitFor(() => expect(screen.getByTestId("group-path").textContent).toBe("~/alpha"));
    expect(screen.getByTestId("group-count").textContent).toBe("2 sessions · 5 min ago");
    fireEvent.change(screen.getByTestId("session-app"), { target: { value: "all" } });
    await waitFor(() => expect(screen.getByTestId("group-count").textContent).toBe("Claude Code 2 · Codex 1"));
  });

  it("marks a snippet's hit ranges as elements and never reads the snippet as markup", async () => {
    renderPage({
      get_settings: () => ({ sessionContentSearchEnabled: true }),
      sync_session_index: () => ({}),
      search_session_content: () => ({
        hits: [{ providerId: "claude", sourcePath: "/h/.claude/projects/b/s3.jsonl", matchCount: 1, snippets: [
          { messageIndex: 0, text: "<img src=x onerror=alert(1)> needle", highlights: [{ start: 29, end: 35 }] },
          { messageIndex: 4, text: "a needle again", highlights: [{ start: 2, end: 8 }] },
        ] }],
      }),
    });
    await screen.findAllByTestId("session-group");
    fireEvent.change(screen.getByTestId("session-search"), { target: { value: "needle" } });
    const row = await screen.findByTestId("session-row");
    expect(row.querySelector("img")).toBeNull();
    expect(row.textContent).toContain("Text: <img src=x onerror=alert(1)> needle (1 message matches)");
    expect(within(row).getAllByTestId("hit").map((m) => [m.tagName, m.textContent])).toEqual([["MARK", "needle"], ["MARK", "needle"]]);
  });

  it("the deletion of a Codex selection names the archive status, the query and the counts", async () => {
    renderPage({
      list_sessions: () => [
        { providerId: "codex", sessionId: "x1", title: "fix one", sourcePath: "/h/.codex/archived_sessions/x1.jsonl", lastActiveAt: 2 },
        { providerId: "codex", sessionId: "x2", title: "fix two", sourcePath: "/h/.codex/sessions/x2.jsonl", lastActiveAt: 1 },
      ],
    }, "codex");
    await screen.findAllByTestId("session-group");
    fireEvent.change(screen.getByTestId("session-search"), { target: { value: "fix" } });
    await screen.findAllByTestId("session-row");
    fireEvent.click(screen.getByTestId("select-multiple"));
    fireEvent.click(screen.getByText("Select all matches"));
    fireEvent.click(screen.getByText("Delete 2 sessions"));
    const dialog = await screen.findByRole("alertdialog");
    expect(dialog.textContent).toContain("Archive status: All statuses · Search “fix” · 1 archived, 1 unarchived");
  });
});
