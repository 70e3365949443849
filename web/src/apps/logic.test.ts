import { describe, expect, it } from "vitest";
import {
  existingFilePath, isUpdatable, judgeOutcome, manualInstallScript, manualUninstallScript, reorder, shownTools, summarize, summaryDescription,
  toggleVisible, toolsToCheck, type ToolVersion,
} from "./logic";
import type { AppId } from "../app/tools";

const NOW = 1_000_000_000;

describe("which tools a version check covers", () => {
  const base = { tools: ["claude", "codex", "gemini"] as const, now: NOW, force: false, busy: {}, versions: {}, failed: {}, lastFullCheck: NOW - 1000 };
  const v = (version: string | null): ToolVersion => ({ name: "x", version });
  it.each([
    ["a tool without a cached version", { versions: { claude: v("1"), codex: v("1") } }, ["gemini"]],
    ["nothing when all are cached and fresh", { versions: { claude: v("1"), codex: v("1"), gemini: v("1") } }, []],
    ["all after ten minutes", { versions: { claude: v("1"), codex: v("1"), gemini: v("1") }, lastFullCheck: NOW - 10 * 60 * 1000 }, ["claude", "codex", "gemini"]],
    ["a failed probe 29 s old is left alone", { versions: { claude: v("1"), codex: v("1"), gemini: v(null) }, failed: { gemini: { at: NOW - 29_000, retried: true } } }, []],
    ["a failed probe 30 s old is due", { versions: { claude: v("1"), codex: v("1"), gemini: v(null) }, failed: { gemini: { at: NOW - 30_000, retried: true } } }, ["gemini"]],
    ["a forced check skips only busy tools", { force: true, busy: { codex: "update" }, versions: { claude: v("1"), codex: v("1"), gemini: v("1") } }, ["claude", "gemini"]],
    ["a first check covers everything", { lastFullCheck: null }, ["claude", "codex", "gemini"]],
  ])("%s", (_name, patch, expected) => {
    expect(toolsToCheck({ ...base, ...(patch as object) } as any)).toEqual(expected);
  });
});

describe("updatable tools", () => {
  const v = (version: string, latest: string, extra: Partial<ToolVersion> = {}): ToolVersion => ({ name: "x", version, latest_version: latest, ...extra });
  it.each([
    ["older installed", "codex", v("1.0.0", "1.1.0"), {}, true],
    ["same version", "codex", v("1.1.0", "1.1.0"), {}, false],
    ["numeric comparison, not text", "codex", v("1.9.0", "1.10.0"), {}, true],
    ["busy", "codex", v("1.0.0", "1.1.0"), { busy: true }, false],
    ["blocked by Node", "codex", v("1.0.0", "1.1.0", { update_blocked_by_node: { required: ">=22", current: "18.0.0" } }), {}, false],
    ["OpenCode CLI of OpenCode Desktop", "opencode", v("1.0.0", "1.1.0"), { report: { tool: "opencode", installs: [{ path: "/d/opencode", source: "desktop", is_path_default: true }] } }, false],
    ["the Qoder edition not chosen", "qodercn", v("1.0.0", "1.1.0"), {}, false],
  ])("%s", (_n, tool, version, opts, expected) => {
    expect(isUpdatable(tool as any, version, { busy: false, edition: "global", ...(opts as object) })).toBe(expected);
  });
  it("only the chosen Qoder edition is shown", () => {
    expect(shownTools("cn")).toContain("qodercn");
    expect(shownTools("cn")).not.toContain("qoder");
    expect(shownTools("global")).toContain("qoder");
  });
});

describe("outcomes and summaries", () => {
  const v = (version: string | null, latest?: string): ToolVersion => ({ name: "x", version, latest_version: latest });
  it("an update that left the version unchanged is a soft problem titled 'Version did not change'", () => {
    const o = judgeOutcome("codex", "update", v("1.0.0", "1.1.0"), v("1.0.0", "1.1.0"), null);
    expect(o).toMatchObject({ ok: false, soft: true, problem: { kind: "unchanged", version: "1.0.0", latest: "1.1.0" } });
    expect(summarize("update", [o])).toEqual({ tone: "warning", key: "softUnchanged" });
  });
  it.each([
    ["install without a version afterwards", "install", judgeOutcome("codex", "install", undefined, v(null), null), "warning", "softNotRunnable"],
    ["a failed command", "install", judgeOutcome("codex", "install", undefined, v(null), "npm ERR!"), "error", "actionFailed"],
    ["an uninstall whose re-check failed", "uninstall", judgeOutcome("codex", "uninstall", v("1"), null, null), "warning", "softUninstall"],
    ["a failed uninstall", "uninstall", judgeOutcome("codex", "uninstall", v("1"), v("1"), "denied"), "error", "uninstallFailed"],
    ["a clean update", "update", judgeOutcome("codex", "update", v("1.0.0", "1.1.0"), v("1.1.0", "1.1.0"), null), "success", "completed"],
  ] as const)("%s", (_n, action, outcome, tone, key) => {
    expect(summarize(action, [outcome])).toMatchObject({ tone, key });
  });
  it("mixed results count both sides", () => {
    const good = judgeOutcome("codex", "install", undefined, v("1"), null);
    const bad = judgeOutcome("gemini", "install", undefined, v(null), "boom");
    expect(summarize("install", [good, bad])).toEqual({ tone: "error", key: "mixed", values: { succeeded: 1, failed: 1 } });
  });
  it("an uninstall that leaves another copy succeeds with a note", () => {
    expect(judgeOutcome("codex", "uninstall", v("1"), v("1"), null)).toMatchObject({ ok: true, note: "othersRemain" });
  });
  it("several tools give one line per problem with the last line of its detail", () => {
    expect(summaryDescription([{ label: "Codex", detail: "npm ERR! a\nnpm ERR! b\n" }, { label: "Pi", detail: "x" }], true)).toBe("Codex: npm ERR! b\nPi: x");
    expect(summaryDescription([{ label: "Codex", detail: "line 1\nline 2" }], false)).toBe("line 1\nline 2");
  });
  it("npm's EEXIST failure names the file in the way", () => {
    expect(existingFilePath("npm ERR! code EEXIST\nnpm ERR! path /usr/bin/codex\nnpm ERR! EEXIST: file already exists /usr/bin/codex")).toBe("/usr/bin/codex");
    expect(existingFilePath("npm ERR! 404")).toBeNull();
  });
});

describe("manual scripts", () => {
  it("uses the vendor script, npm fallback, npm only or Bun as each tool offers", () => {
    const s = manualInstallScript(["qoder", "claude", "codex", "omp", "kimi"]);
    expect(s.indexOf("# Qoder")).toBeGreaterThan(s.indexOf("# Kimi Code"));
    expect(s).toContain("curl -fsSL --proto '=https' https://claude.ai/install.sh");
    expect(s).toMatch(/install\.sh -o "\$tmp" && bash "\$tmp".*\|\| npm i -g @anthropic-ai\/claude-code@latest/);
    expect(s).toContain("# Codex\nnpm i -g @openai/codex@latest\n");
    expect(s).toContain("bun install -g @oh-my-pi/pi-coding-agent");
    expect(s).toContain("https://qoder.com/install");
    expect(s).not.toMatch(/powershell/i);
  });
  it("lists the removal per installation method", () => {
    const s = manualUninstallScript(["claude", "codex"]);
    expect(s).toContain("npm uninstall -g @anthropic-ai/claude-code");
    expect(s).toContain('rm -f "$(command -v claude)"');
    expect(s).not.toContain('command -v codex');
  });
});

describe("sidebar order and visibility", () => {
  const order: AppId[] = ["claude", "codex", "gemini", "pi"];
  it.each([
    ["down", "claude", "gemini", ["codex", "gemini", "claude", "pi"]],
    ["up", "pi", "codex", ["claude", "pi", "codex", "gemini"]],
    ["onto itself", "codex", "codex", order],
  ])("moves %s", (_n, moved, target, expected) => {
    expect(reorder(order, moved as AppId, target as AppId)).toEqual(expected);
  });
  it("never hides the last visible tool", () => {
    const visible = { claude: false, codex: false, gemini: false };
    expect(toggleVisible(order, visible, "pi", false)).toBeNull();
    expect(toggleVisible(order, visible, "gemini", true)).toEqual({ claude: false, codex: false, gemini: true });
    expect(toggleVisible(order, {}, "pi", false)).toEqual({ pi: false });
  });
});
