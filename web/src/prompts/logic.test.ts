import { describe, expect, it } from "vitest";
import {
  buildPrompt, enableUndo, fileWasBlank, firstLines, updatedLabel, formatSize, importReason, newBackup, readTemplate, saveProblem, slugProblem, slugValid, targetFile,
  templatePreview, writeTemplate, type Prompt,
} from "./logic";

const p = (id: string, content: string, extra: Partial<Prompt> = {}): Prompt => ({ id, name: id, content, enabled: false, ...extra });

describe("prompt rules", () => {
  it.each([["claude", "CLAUDE.md"], ["hermes", "SOUL.md"], ["copilot", "copilot-instructions.md"], ["kimi", "AGENTS.md"], ["qoder", "AGENTS.md"]])(
    "%s writes %s", (app, file) => expect(targetFile(app)).toBe(file));

  it("accepts a MiniMax Code prompt of 32,768 bytes and refuses 32,769", () => {
    expect(saveProblem("mcode", "n", "a".repeat(32768))).toBeNull();
    expect(saveProblem("mcode", "n", "a".repeat(32767) + "é")).toMatchObject({ field: "content", key: "mcodeTooLarge", values: { size: "32.0 KB" } });
    expect(saveProblem("claude", "n", "a".repeat(40000))).toBeNull();
    expect(saveProblem("hermes", " ", "")).toMatchObject({ key: "nameRequiredHermes" });
  });

  it("offers no undo when enabling backed up the file's text, and disables again after a first enable on a missing file", () => {
    const before = { a: p("a", "x") };
    const after = { ...before, "backup-1": p("backup-1", "old text") };
    const backup = newBackup(before, after);
    expect(backup?.id).toBe("backup-1");
    expect(enableUndo(null, false, !!backup)).toBeNull();
    expect(enableUndo(null, true, false)).toEqual({ kind: "disable" });
    expect(enableUndo("other", false, true)).toEqual({ kind: "enable", id: "other" });
  });

  it.each([["claude", null, true], ["claude", " \n", true], ["claude", "x", false], ["pi", null, true], ["pi", "", false]] as const)(
    "%s with file %j counts as blank: %s", (app, file, blank) => expect(fileWasBlank(app, file)).toBe(blank));

  it.each([
    ["claude", null, [], { key: "missing" }],
    ["claude", "  \n", [], { key: "empty" }],
    ["claude", "  rules\n", [p("a", "rules")], { key: "duplicate", name: "a" }],
    ["pi", "  rules\n", [p("a", "rules")], null],
    ["pi", "rules", [p("a", "rules")], { key: "duplicate", name: "a" }],
  ])("import reason for %s with %j", (app, file, prompts, reason) => expect(importReason(app, file, prompts)).toEqual(reason));

  it("builds a new prompt trimmed, Pi content kept as typed", () => {
    expect(buildPrompt("claude", null, " N ", " ", "  body  ", 10, 1234)).toEqual({ id: "prompt-1234", name: "N", content: "body", enabled: false, createdAt: 10, updatedAt: 10 });
    expect(buildPrompt("pi", null, "N", "note", "  body  ", 10, 1).content).toBe("  body  ");
    expect(formatSize(1023)).toBe("1023 B");
    expect(formatSize(1536)).toBe("1.5 KB");
  });
});

describe("row details", () => {
  const now = new Date(2026, 11, 30, 15, 0);
  const secs = (d: Date) => Math.floor(d.getTime() / 1000);
  it.each([
    [new Date(2026, 11, 30, 9, 5), { key: "updatedToday", time: "09:05" }],
    [new Date(2026, 2, 4, 23, 0), { key: "updatedOn", date: "Mar 4" }],
    [new Date(2025, 2, 4, 23, 0), { key: "updatedOn", date: "Mar 4, 2025" }],
  ])("labels %s", (at, want) => expect(updatedLabel(secs(at), now, "en-US")).toEqual(want));
  it("previews the first non-empty lines", () => expect(firstLines("\n# A\r\n\n b\nc", 2)).toEqual(["# A", " b"]));
});

describe("Pi templates", () => {
  it.each(["review", "a.b", "x_y-z"])("%s is a valid slug", (s) => expect(slugValid(s)).toBe(true));
  it.each([".hidden", "end.", "two words", "a/b", "con", "COM1.md", "x".repeat(129), "é".repeat(65)])("%s is not", (s) => expect(slugValid(s)).toBe(false));
  it("reports empty and taken slugs", () => {
    expect(slugProblem("  ", [])).toBe("slugRequired");
    expect(slugProblem("review", ["review"])).toBe("slugTaken");
  });

  it("edits only the notes, keeping the other front matter and CRLF", () => {
    const file = '---\r\ndescription: "Old"\r\nargument-hint: <file>\r\n---\r\nReview $1\r\n';
    const { notes, body } = readTemplate(file);
    expect(notes).toBe("Old");
    expect(body).toBe("---\r\nargument-hint: <file>\r\n---\r\nReview $1\r\n");
    expect(writeTemplate("New note", body, file)).toBe('---\r\ndescription: "New note"\r\nargument-hint: <file>\r\n---\r\nReview $1\r\n');
  });

  it("drops an emptied block and adds a new one when needed", () => {
    expect(readTemplate("---\ndescription: only\n---\nbody")).toEqual({ notes: "only", body: "body" });
    expect(writeTemplate("n", "", "")).toBe('---\ndescription: "n"\n---\n');
    expect(writeTemplate("", "body", "")).toBe("body");
  });

  it.each([
    ["---\ndescription: |\n  line one\n  line two\nx: y\n---\n", "line one line two"],
    ["---\ndescription: 'it''s'\n---\n", "it's"],
    ["---\nx: 1\n---\n\n# Heading\n", "# Heading"],
    [`---\ndescription: ${"w".repeat(200)}\n---\n`, `${"w".repeat(139)}…`],
  ])("previews %j", (text, preview) => expect(templatePreview(text)).toBe(preview));
});

describe("copy to other apps", () => {
  it("pre-ticks the tools without a prompt of that name, never Hermes, and copies disabled", async () => {
    const { copyPreticked, copyOf } = await import("./logic");
    const same = { id: "x", name: "Rules", content: "", enabled: true };
    expect(copyPreticked("Rules", { codex: [same], gemini: [], hermes: [] })).toEqual(["gemini"]);
    const c = copyOf({ ...same, description: "d" }, 5, 100, 1);
    expect(c).toEqual({ id: "prompt-101", name: "Rules", content: "", enabled: false, description: "d", createdAt: 5, updatedAt: 5 });
  });
});
