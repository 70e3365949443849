import { beforeEach, describe, expect, it } from "vitest";
import type { Provider } from "../lib/api/types";
import { forgetDir, readRecentDirs, rememberDir, splitFolder, terminalOffer } from "./terminal";

const P = (over: Partial<Provider>): Provider => ({ id: "p", name: "P", settingsConfig: {}, ...over });

describe("terminal folders", () => {
  beforeEach(() => localStorage.clear());

  it("keeps five, newest first: a sixth drops the oldest; a repeat moves to the front", () => {
    for (const d of ["/a", "/b", "/c", "/d", "/e"]) rememberDir(d);
    expect(rememberDir("/f")).toEqual(["/f", "/e", "/d", "/c", "/b"]);
    expect(rememberDir("/c")).toEqual(["/c", "/f", "/e", "/d", "/b"]);
    expect(forgetDir("/e")).toEqual(["/c", "/f", "/d", "/b"]);
    expect(readRecentDirs()).toEqual(["/c", "/f", "/d", "/b"]);
  });

  it("reads an unreadable value as empty", () => {
    localStorage.setItem("tallowby:terminal:recent-dirs", "{oops");
    expect(readRecentDirs()).toEqual([]);
    localStorage.setItem("tallowby:terminal:recent-dirs", '{"a":1}');
    expect(readRecentDirs()).toEqual([]);
  });

  it.each([["/home/u/src/app", "app", "/home/u/src"], ["/top", "top", "/"], ["/home/u/", "u", "/home"]])("splits %s", (p, name, parent) => {
    expect(splitFolder(p)).toEqual({ name, parent });
  });
});

describe("terminal offer", () => {
  const claudeKey = P({ settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://x", ANTHROPIC_AUTH_TOKEN: "t" } } });
  it.each([
    ["claude with its own key runs isolated", "claude", claudeKey, false, { offered: true, isolated: true }],
    ["claude needing routing is disabled", "claude", { ...claudeKey, meta: { apiFormat: "openai_chat" } }, false, { offered: true, isolated: true, disabledKey: "provider.terminal.needsRouting" }],
    ["grokbuild only on the current card", "grokbuild", P({}), false, { offered: false, isolated: false }],
    ["grokbuild current, never isolated", "grokbuild", P({}), true, { offered: true, isolated: false }],
    ["codex with base_url at a line start", "codex", P({ settingsConfig: { config: 'model = "x"\nbase_url = "https://x"' } }), false, { offered: true, isolated: true }],
    ["codex official, not current", "codex", P({ category: "official" }), false, { offered: false, isolated: false }],
    ["copilot official cards get none", "copilot", P({ category: "official" }), false, { offered: false, isolated: false }],
    ["opencode has no terminal", "opencode", P({}), true, { offered: false, isolated: false }],
  ])("%s", (_n, app, p, current, expected) => {
    expect(terminalOffer(app, p, current, false)).toEqual(expected);
  });
  it("copilot cards must be added first", () => {
    expect(terminalOffer("copilot", P({ meta: { copilotEndpoint: "x" } }), false, false).disabledKey).toBe("provider.terminal.addFirst");
    expect(terminalOffer("copilot", P({ meta: { copilotEndpoint: "x" } }), false, true).disabledKey).toBeUndefined();
  });
});
