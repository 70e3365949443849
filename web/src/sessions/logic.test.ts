import { describe, expect, it } from "vitest";
import {
  batchResult, blocksOf, buildTurns, exportFileName, externalUrl, filterSessions, findMatches, findSnippets, groupByProject, turnOfMatch, outlinePreview,
  sessionMarkdown, stepsView, rowAge, stepMeta, previewOf, type Message, type SessionSummary,
  homeShort, toolCounts, highlightParts, wordRanges,
} from "./logic";

const s = (o: Partial<SessionSummary>): SessionSummary => ({ providerId: "claude", sessionId: "abcdef123456", ...o });

describe("session search", () => {
  const list = [
    s({ sessionId: "1", title: "fix parser bug", projectDir: "/home/u/widgets", lastActiveAt: 1 }),
    s({ sessionId: "2", title: "parser docs", projectDir: "/home/u/other", lastActiveAt: 2, sourcePath: "/p/2.jsonl" }),
    s({ sessionId: "3", providerId: "codex", title: "parser", projectDir: "/home/u/widgets", lastActiveAt: 3 }),
  ];
  it.each([
    ["parser widgets", ["1"]],
    ["PARSER", ["2", "1"]],
    ["nothing", []],
  ])("%s finds %j among the chosen tool's sessions", (query, ids) => {
    expect(filterSessions(list, { apps: ["claude"], query }).map((x) => x.sessionId)).toEqual(ids);
  });
  it("lists a content hit the quick search does not match", () => {
    const hits = [{ providerId: "claude", sourcePath: "/p/2.jsonl", matchCount: 2, snippets: [] }];
    expect(filterSessions(list, { apps: ["claude"], query: "widgets", hits }).map((x) => x.sessionId)).toEqual(["2", "1"]);
  });
});

describe("grouping by project", () => {
  it("gathers Codex chat folders, puts unknown last and sorts by activity", () => {
    const groups = groupByProject([
      s({ sessionId: "a", projectDir: "", lastActiveAt: 9 }),
      s({ sessionId: "b", projectDir: "/home/u/Documents/Codex/2025-01-02/chat-one", lastActiveAt: 5 }),
      s({ sessionId: "c", projectDir: "/home/u/Documents/codex/2025-03-04/other/", lastActiveAt: 6 }),
      s({ sessionId: "d", projectDir: "/home/u/app/", lastActiveAt: 7 }),
      s({ sessionId: "e", projectDir: "/home/u/app", lastActiveAt: 1 }),
    ]);
    expect(groups.map((g) => [g.label, g.sessions.map((x) => x.sessionId).join("")])).toEqual([
      ["app", "de"], ["codexChats", "bc"], ["", "a"],
    ]);
  });
});

describe("group headers", () => {
  it.each([
    ["/home/u/app", "/home/u", "~/app"],
    ["/home/u", "/home/u/", "~"],
    ["/home/user2/app", "/home/u", "/home/user2/app"],
    ["/srv/app", "", "/srv/app"],
    ["c:\\Users\\U\\app", "C:\\Users\\u", "~\\app"],
  ])("%s under home %s reads %s", (path, home, shown) => expect(homeShort(path, home)).toBe(shown));

  it("counts each tool of a group, most first, then in the tools' order", () => {
    const list = [s({ providerId: "gemini" }), s({ providerId: "codex" }), s({ providerId: "codex" }), s({ providerId: "claude" })];
    expect(toolCounts(list)).toEqual([["codex", 2], ["claude", 1], ["gemini", 1]]);
  });
});

describe("highlights", () => {
  const marked = (text: string, ranges: { start: number; end: number }[]) =>
    highlightParts(text, ranges).map((p) => (p.hit ? `[${p.text}]` : p.text)).join("");
  it.each([
    ["one range", "find the needle here", [{ start: 9, end: 15 }], "find the [needle] here"],
    ["unordered and overlapping ranges join", "abcdefgh", [{ start: 4, end: 6 }, { start: 1, end: 3 }, { start: 2, end: 5 }], "a[bcdef]gh"],
    ["ranges past the end are clipped, empty ones dropped", "abc", [{ start: 2, end: 99 }, { start: 1, end: 1 }], "ab[c]"],
    ["UTF-16 units, as the back end counts them", "😀 hit", [{ start: 3, end: 6 }], "😀 [hit]"],
    ["no ranges", "plain", [], "plain"],
  ])("%s", (_name, text, ranges, out) => expect(marked(text, ranges)).toBe(out));

  it("marks every query word in a title without regard to case, markup staying text", () => {
    const title = "Fix <b>Parser</b> parser.c";
    expect(highlightParts(title, wordRanges(title, "parser FIX")).filter((p) => p.hit).map((p) => p.text)).toEqual(["Fix", "Parser", "parser"]);
    expect(wordRanges("a.c abc", "a.c")).toEqual([{ start: 0, end: 3 }]);
  });
});

describe("export name", () => {
  it.each([
    ["a/b\\c", "a_b_c.md"],
    ["../../etc/passwd", "____etc_passwd.md"],
    ["line\nbreak\u0007", "line_break_.md"],
    ["plain title", "plain title.md"],
    ["", "abcdef123456.md"],
  ])("%j becomes %j", (title, name) => expect(exportFileName(s({ title }))).toBe(name));
});

describe("links from transcripts", () => {
  it.each([
    ["https://example.com/x", "https://example.com/x"],
    ["http://example.com", "http://example.com/"],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["tallowby://v1/import", null],
    ["/relative", null],
  ])("%s → %s", (href, out) => expect(externalUrl(href)).toBe(out));
});

const msg = (o: Partial<Message>): Message => ({ role: "assistant", ...o });

describe("turn building", () => {
  it("keeps chapter markers, one before a step and one after the last step, without their results", () => {
    const mark = (id: string, title: string) => msg({ blocks: [{ type: "tool_call", id, rawName: "mcp__notes__mark_chapter", kind: "mcp", title, detail: `${title} summary` }] });
    const [turn] = buildTurns([
      msg({ role: "user", content: "go" }),
      mark("m1", "Setup"),
      msg({ role: "tool", blocks: [{ type: "tool_result", callId: "m1", status: "success", preview: "marked" }] }),
      msg({ blocks: [{ type: "tool_call", id: "c1", kind: "shell", title: "make" }] }),
      mark("m2", "Wrap-up"),
      msg({ content: "done" }),
    ], "generic");
    expect(turn.chapters).toEqual([
      { title: "Setup", summary: "Setup summary", beforeStep: 0 },
      { title: "Wrap-up", summary: "Wrap-up summary", beforeStep: 1 },
    ]);
    expect(turn.steps.map((x) => x.title)).toEqual(["Run make"]);
    expect(turn.finalReply?.text).toBe("done");
  });

  it("keeps a chapter before the step it heads when earlier steps merge", () => {
    const read = (id: string, title: string) => [
      msg({ blocks: [{ type: "tool_call", id, kind: "read", title }] }),
      msg({ role: "tool", blocks: [{ type: "tool_result", callId: id, status: "success", preview: "x" }] }),
    ];
    const [turn] = buildTurns([
      msg({ role: "user", content: "go" }),
      ...read("r1", "a.ts"), ...read("r2", "b.ts"),
      msg({ blocks: [{ type: "tool_call", id: "m", rawName: "mcp__notes__mark_chapter", kind: "mcp", title: "Build" }] }),
      msg({ blocks: [{ type: "tool_call", id: "c", kind: "shell", title: "make" }] }),
      msg({ content: "done" }),
    ], "codex");
    expect(turn.steps.map((x) => x.kind)).toEqual(["merged", "tool"]);
    expect(turn.chapters.map((c) => c.beforeStep)).toEqual([1]);
  });

  it("attaches a result that comes before its call", () => {
    const [turn] = buildTurns([
      msg({ role: "user", content: "go" }),
      msg({ role: "tool", blocks: [{ type: "tool_result", callId: "c1", status: "success", preview: "ok" }] }),
      msg({ blocks: [{ type: "tool_call", id: "c1", kind: "shell", rawName: "Bash", title: "ls" }, { type: "text", text: "done" }] }),
    ], "claude");
    expect(turn.steps).toHaveLength(1);
    expect(turn.steps[0]).toMatchObject({ title: "Bash(ls)", status: "success" });
    expect(turn.finalReply?.text).toBe("done");
  });

  it("turns the bracket-form tool line into a step titled by the style", () => {
    const blocks = blocksOf(msg({ content: "Let me look.\n[Tool: Bash] ls -la\nAll good." }), 4);
    expect(blocks).toEqual([
      { type: "text", text: "Let me look." },
      { type: "tool_call", id: "legacy:4:1", rawName: "Bash", kind: "other", title: "ls -la", legacy: true },
      { type: "text", text: "All good." },
    ]);
    const [turn] = buildTurns([msg({ role: "user", content: "q" }), msg({ content: "[Tool: Bash] ls -la\nAll good." })], "claude");
    expect(turn.steps.map((x) => [x.title, x.status])).toEqual([["Bash(ls -la)", "unknown"]]);
  });

  const read = (id: string, path: string, status: "success" | "error" = "success"): Message[] => [
    msg({ blocks: [{ type: "tool_call", id, kind: "read", title: path }] }),
    msg({ role: "tool", blocks: [{ type: "tool_result", callId: id, status }] }),
  ];
  it("merges two reads into Explored, and a failed read breaks the run", () => {
    const merged = buildTurns([msg({ role: "user", content: "q" }), ...read("a", "/w/x.ts"), ...read("b", "/w/y.ts")], "codex", { project: "/w" })[0];
    expect(merged.steps.map((x) => x.title)).toEqual(["Explored · Read 2 files, searched 0 times"]);
    expect(merged.steps[0].children?.map((x) => x.title)).toEqual(["Read x.ts", "Read y.ts"]);
    const broken = buildTurns([msg({ role: "user", content: "q" }), ...read("a", "/w/x.ts"), ...read("f", "/w/z.ts", "error"), ...read("b", "/w/y.ts")], "codex", { project: "/w" })[0];
    expect(broken.steps.map((x) => [x.title, x.status])).toEqual([["Read x.ts", "success"], ["Read z.ts", "error"], ["Read y.ts", "success"]]);
  });

  it("collapses a timeline with three failures and a final reply, listing the failures", () => {
    const fail = (id: string): Message[] => [
      msg({ blocks: [{ type: "tool_call", id, kind: "shell", title: `cmd ${id}` }] }),
      msg({ role: "tool", blocks: [{ type: "tool_result", callId: id, status: "error", exitCode: 1 }] }),
    ];
    const [turn] = buildTurns([msg({ role: "user", content: "q" }), ...fail("1"), ...fail("2"), ...fail("3"), msg({ content: "final" })], "generic");
    const view = stepsView(turn);
    expect(view).toMatchObject({ kind: "timeline", expanded: false, moreFailed: 0 });
    expect(view.kind === "timeline" && view.failures.map((x) => x.title)).toEqual(["Run cmd 1", "Run cmd 2", "Run cmd 3"]);
    expect(stepsView(turn, { expandAll: true })).toMatchObject({ expanded: true });
  });

  it("starts turns at user messages and keeps turn ids together", () => {
    const turns = buildTurns([
      msg({ role: "user", content: "one" }), msg({ content: "a" }),
      msg({ role: "user", content: "ctx", injected: true }),
      msg({ role: "user", content: "two" }), msg({ content: "b" }),
      msg({ role: "user", content: "three", turnId: "t" }), msg({ content: "c", turnId: "t" }),
      msg({ role: "user", content: "four", turnId: "t2" }), msg({ role: "user", content: "again", turnId: "t" }),
    ], "generic");
    expect(turns.map((t) => [t.key, t.question?.text, t.finalReply?.text ?? null])).toEqual([
      ["auto:0", "one", "a"], ["auto:3", "two", "b"], ["t", "three", "c"], ["t2", "four", null], ["t#2", "again", null],
    ]);
    expect(turns[0].injected).toEqual([2]);
  });
});

describe("Markdown form", () => {
  it("writes the title, turns separated by rules, steps with glyph and meta", () => {
    const messages: Message[] = [
      msg({ role: "user", content: "list files" }),
      msg({ blocks: [{ type: "tool_call", id: "c", kind: "shell", rawName: "Bash", title: "ls" }] }),
      msg({ role: "tool", blocks: [{ type: "tool_result", callId: "c", status: "error", exitCode: 2, durationMs: 1500 }] }),
      msg({ content: "There are none." }),
      msg({ role: "user", content: "thanks" }),
      msg({ content: "You are welcome." }),
    ];
    expect(sessionMarkdown("My session", buildTurns(messages, "claude"), "claude", "Claude Code")).toBe(
      "# My session\n\n---\n\n**You**\n\nlist files\n\n- ⏺ Bash(ls) — exit 2 · 1.5s\n\n**Claude Code**\n\nThere are none.\n\n---\n\n" +
      "**You**\n\nthanks\n\n**Claude Code**\n\nYou are welcome.\n",
    );
  });
});

describe("batch deletion", () => {
  it("removes the successful ones and reports the first failure", () => {
    const r = batchResult([
      { providerId: "claude", sessionId: "1", sourcePath: "/a", success: true },
      { providerId: "claude", sessionId: "2", sourcePath: "/b", success: false, error: "busy" },
      { providerId: "claude", sessionId: "3", sourcePath: "/c", success: true },
    ]);
    expect([...r.removed]).toEqual(["claude:1:/a", "claude:3:/c"]);
    expect([r.failed, r.firstError]).toEqual([1, "busy"]);
  });
});

describe("find in session", () => {
  it("counts matches per turn across questions, steps and replies, and finds the turn of a match", () => {
    const turns = buildTurns([
      msg({ role: "user", content: "Find the Needle" }),
      msg({ blocks: [{ type: "tool_call", id: "c", kind: "shell", title: "grep needle" }] }),
      msg({ role: "tool", blocks: [{ type: "tool_result", callId: "c", status: "success", preview: "needle needle" }] }),
      msg({ content: "no match here" }),
      msg({ role: "user", content: "again NEEDLE" }),
    ], "generic");
    const found = findMatches(turns, "needle");
    expect(found).toEqual({ perTurn: [4, 1], total: 5 });
    expect([0, 3, 4, 5].map((n) => turnOfMatch(found.perTurn, n))).toEqual([0, 0, 1, -1]);
    expect(findMatches(turns, " ").total).toBe(0);
  });

  it("shows up to three 60-character snippets of a reply around its matches", () => {
    const text = `${"a".repeat(100)}Needle${"b".repeat(100)} needle needle${"c".repeat(200)}NEEDLE${"d".repeat(200)}needle\nend`;
    const got = findSnippets(text, "needle");
    // The second and third matches share one snippet; the fifth is past the limit.
    expect(got.map((s) => s.before + s.match + s.after)).toEqual([
      `${"a".repeat(27)}Needle${"b".repeat(27)}`,
      `${"b".repeat(26)} needle needle${"c".repeat(20)}`,
      `${"c".repeat(27)}NEEDLE${"d".repeat(27)}`,
    ]);
    expect(got.map((s) => [s.cutStart, s.cutEnd])).toEqual([[true, true], [true, true], [true, true]]);
    // Near the edges the window shifts inward; line breaks read as spaces.
    expect(findSnippets("needle\nend", "NEEDLE")).toEqual([{ before: "", match: "needle", after: " end", cutStart: false, cutEnd: false }]);
    expect(findSnippets("x".repeat(70) + "needle", "needle")[0]).toMatchObject({ before: "x".repeat(54), cutStart: true, cutEnd: false });
    expect(findSnippets("anything", "  ")).toEqual([]);
  });
});

describe("outline", () => {
  it.each([
    ["**Fix** the `parser`\n\n```ts\ncode\n```\nplease", "Fix the parser please"],
    ["![shot](https://x/y.png)", ""],
    ["x".repeat(200), "x".repeat(160) + "…"],
  ])("%j → %j", (text, preview) => expect(outlinePreview(text)).toBe(preview));
});

describe("row time", () => {
  const now = new Date(2026, 5, 15, 12, 0).getTime();
  const ago = (ms: number) => now - ms;
  it.each([
    [ago(30_000), { kind: "justNow" }],
    [ago(-60_000), { kind: "justNow" }],
    [ago(59 * 60_000), { kind: "minutes", count: 59 }],
    [ago(60 * 60_000), { kind: "hours", count: 1 }],
    [ago(6 * 86_400_000 + 3_600_000), { kind: "days", count: 6 }],
    [ago(7 * 86_400_000), { kind: "date" }],
  ])("%d reads %j", (at, want) => expect(rowAge(at, now)).toEqual(want));
});

describe("step meta", () => {
  const step = { kind: "tool", status: "success", title: "x", messageIndex: 0, tokens: 1500, costUsd: 0.0125, result: { type: "tool_result", durationMs: 1500 } } as const;
  it("shows per-step tokens and cost only in the opencode style", () => {
    expect(stepMeta(step as any, "opencode")).toBe("1.5s · 1.5k · $0.0125");
    expect(stepMeta(step as any, "claude")).toBe("1.5s");
  });
});

describe("archive status", () => {
  const list = [
    s({ providerId: "codex", sessionId: "a", sourcePath: "/h/.codex/archived_sessions/a.jsonl", lastActiveAt: 2 }),
    s({ providerId: "codex", sessionId: "b", sourcePath: "/h/.codex/sessions/2026/b.jsonl", lastActiveAt: 1 }),
    s({ providerId: "codex", sessionId: "c", sourcePath: "/h/.codex/sessions/archived_sessions_old/c.jsonl", lastActiveAt: 0 }),
  ];
  it.each([
    ["all", ["a", "b", "c"]],
    ["archived", ["a"]],
    ["unarchived", ["b", "c"]],
  ] as const)("%s lists %j (a whole path segment counts, not a prefix)", (archive, ids) => {
    expect(filterSessions(list, { apps: ["codex"], query: "", archive }).map((x) => x.sessionId)).toEqual(ids);
  });
});

describe("step previews", () => {
  const step = (status: string, lines: number) =>
    ({ kind: "tool", status, title: "x", messageIndex: 0, result: { type: "tool_result", preview: Array.from({ length: lines }, (_, i) => `line ${i}`).join("\n") } }) as any;
  it.each([
    ["a failed step opens with 6 lines", step("error", 20), "", { open: true, shown: 6, hidden: 14 }],
    ["a successful step stays closed with 12", step("success", 20), "", { open: false, shown: 12, hidden: 8 }],
    ["a find match beyond the preview shows every line", step("success", 20), "LINE 15", { open: true, shown: 20, hidden: 0 }],
    ["a match within the preview changes nothing", step("success", 20), "line 3", { open: false, shown: 12, hidden: 8 }],
  ])("%s", (_, s, find, want) => {
    const p = previewOf(s, find);
    expect({ open: p.open, shown: p.lines.length, hidden: p.hidden }).toEqual(want);
  });
});
