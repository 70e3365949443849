import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  cardPosition, compareVersions, conflictSource, envDisplayValue, highlightRect, mergeConflicts, newerVersion, notesToShow,
  releaseNotesDue, startupBranch, startupNotice, taskDetail, updateFailureText, type EnvConflict, type ReleaseNote,
} from "./logic";
import { readStartup, type StartupDeps } from "./sequence";
import { startUpdateChecks } from "../updates";

const conflict = (varName: string, varValue: string, sourcePath = "/home/u/.bashrc", sourceType = "file"): EnvConflict => ({ varName, varValue, sourceType, sourcePath });

describe("start-up branches", () => {
  it.each([
    [null, "app"],
    [{ kind: "db_version_too_new", db_version: 99, supported_version: 9, path: "/x/tallowby.db", error: "too new" }, "dbUpgrade"],
    [{ path: "/x/config.json", error: null }, "configError"],
    [{ error: "unreadable" }, "configError"],
    [{}, "app"],
  ])("%j starts %s", (record, branch) => {
    expect(startupBranch(record as never)).toBe(branch);
  });

  const deps = (record: unknown, fail = false) => {
    const calls: string[] = [];
    const d: StartupDeps = {
      getInitError: () => (fail ? Promise.reject(new Error("bridge down")) : Promise.resolve(record as never)),
      i18nReady: Promise.resolve(),
      t: (k, v) => `${k}${v ? JSON.stringify(v) : ""}`,
      messageBox: async (title, message) => void calls.push(`box ${title} ${message}`),
      exit: async (code) => void calls.push(`exit ${code}`),
      report: (context) => void calls.push(`report ${context}`),
    };
    return { d, calls };
  };

  it("an unreadable configuration shows the box with defaults filled in, then exits 1", async () => {
    const { d, calls } = deps({ error: "" , path: "/home/u/.tallowby/config.json" });
    expect((await readStartup(d)).branch).toBe("configError");
    expect(calls).toEqual([
      'box errors.configLoadFailedTitle errors.configLoadFailedMessage{"path":"/home/u/.tallowby/config.json","error":"Unknown error"}',
      "exit 1",
    ]);
  });

  it("a failing start-up read is logged and counts as a clean start", async () => {
    const { d, calls } = deps(null, true);
    expect((await readStartup(d)).branch).toBe("app");
    expect(calls).toEqual(["report get_init_error"]);
  });
});

describe("environment conflicts", () => {
  it.each([
    ["ANTHROPIC_API_KEY", "sk-ant-0123456789abcdef", "sk-a************"],
    ["OPENAI_AUTH_HEADER", "Bearer 0123456789", "Bear************"],
    ["GEMINI_PASSWORD", "short", "****"],
    ["ANTHROPIC_BASE_URL", "https://api.example.com", "https://api.example.com"],
    ["GROK_DEFAULT_MODEL", "grok-4", "grok-4"],
  ])("%s shows as %s until revealed", (name, value, shown) => {
    expect(envDisplayValue(conflict(name, value), false)).toBe(shown);
    expect(envDisplayValue(conflict(name, value), true)).toBe(value);
  });

  it("adds only conflicts not listed yet (same name and source path)", () => {
    const listed = [conflict("OPENAI_API_KEY", "a")];
    const merged = mergeConflicts(listed, [conflict("OPENAI_API_KEY", "changed"), conflict("OPENAI_API_KEY", "b", "/etc/environment"), conflict("OPENAI_BASE_URL", "c")]);
    expect(merged.map((c) => `${c.varName}@${c.sourcePath}`)).toEqual(["OPENAI_API_KEY@/home/u/.bashrc", "OPENAI_API_KEY@/etc/environment", "OPENAI_BASE_URL@/home/u/.bashrc"]);
  });

  it.each([
    [conflict("X", "", "/home/u/.config/environment.d/10-ai.conf"), { path: "/home/u/.config/environment.d/10-ai.conf" }],
    [conflict("X", "", "HKEY_CURRENT_USER\\Environment", "system"), { key: "env.source.userRegistry" }],
    [conflict("X", "", "HKEY_LOCAL_MACHINE\\SYSTEM", "system"), { key: "env.source.systemRegistry" }],
    [conflict("X", "", "", "system"), { key: "env.source.systemEnv" }],
  ])("source of %j", (c, expected) => {
    expect(conflictSource(c)).toEqual(expected);
  });
});

describe("background-task detail", () => {
  it.each([
    ["  error sending request for url (https://x)  ", null],
    ["Connection refused", null],
    ["DNS error: no such host", null],
    ["operation timed out", null],
    ["  HTTP 500: broken  ", "HTTP 500: broken"],
  ])("%j → %j", (text, detail) => {
    expect(taskDetail(text)).toBe(detail);
  });

  it("cuts long texts to 300 characters and an ellipsis", () => {
    const d = taskDetail("e".repeat(400))!;
    expect(d).toBe(`${"e".repeat(300)}…`);
  });
});

describe("versions", () => {
  it.each([
    ["4.0.22", "4.0.18", 1],
    ["4.0.18", "4.0.22", -1],
    ["v4.1.0", "4.0.99", 1],
    ["4.0.22", "4.0.22-beta.1", 1],
    ["4.0.22-beta.2", "4.0.22-beta.10", -1],
    ["4.0.22-1", "4.0.22-alpha", -1],
    ["4.0.22-alpha.1", "4.0.22-alpha", 1],
    ["4.0.22+12.gabc1234", "4.0.18", 0],
    ["4.0.50+build.dev", "9.9.9", 0],
    ["4.0.50+Nightly", "1.0.0", 0],
    ["4.0.50+build.7", "4.0.49", 1],
    ["latest", "4.0.0", 0],
  ])("%s against %s: %i", (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
  });

  const notes: ReleaseNote[] = ["4.0.17", "4.0.19", "4.0.20", "4.0.21", "4.0.22", "4.0.23"].map((version) => ({
    version,
    items: version === "4.0.20" ? [] : [{ type: "fix", zh: "z", "zh-TW": "t", en: "e", ja: "j" }],
  }));

  it("from 4.0.18 to 4.0.22 lists the versions with items between them, newest first", () => {
    expect(notesToShow(notes, "4.0.18", "4.0.22").map((n) => n.version)).toEqual(["4.0.22", "4.0.21", "4.0.19"]);
  });

  it("without a seen version lists only the current one; a development build is never due", () => {
    expect(notesToShow(notes, null, "4.0.21").map((n) => n.version)).toEqual(["4.0.21"]);
    expect(releaseNotesDue("4.0.18", "4.0.22+3.gdeadbeef")).toBe(false);
    expect(releaseNotesDue(null, "4.0.22")).toBe(true);
    expect(newerVersion("4.0.30", "4.0.22")).toBe("4.0.30");
    expect(newerVersion("4.0.18", "4.0.22")).toBe("4.0.22");
  });
});

describe("start-up notice precedence", () => {
  it.each([
    [{ tourOpen: false, tourSeen: false, newLayoutPending: true, releaseNotesPending: true }, "tour"],
    [{ tourOpen: true, tourSeen: true, newLayoutPending: true, releaseNotesPending: true }, "tour"],
    [{ tourOpen: false, tourSeen: true, newLayoutPending: true, releaseNotesPending: true }, "newLayout"],
    [{ tourOpen: false, tourSeen: true, newLayoutPending: false, releaseNotesPending: true }, "releaseNotes"],
    [{ tourOpen: false, tourSeen: true, newLayoutPending: false, releaseNotesPending: false }, null],
  ])("%j shows %s", (s, which) => {
    expect(startupNotice(s)).toBe(which);
  });
});

describe("tour geometry", () => {
  const view = { width: 1100, height: 650 };
  it("highlights the union of the visible parts plus 6 px", () => {
    const clip = { left: 0, top: 0, width: 1100, height: 400 };
    expect(highlightRect([
      { rect: { left: 10, top: 100, width: 200, height: 30 }, clip },
      { rect: { left: 10, top: 380, width: 200, height: 60 }, clip },
      { rect: { left: 10, top: 500, width: 200, height: 30 }, clip },
    ])).toEqual({ left: 4, top: 94, width: 212, height: 312 });
    expect(highlightRect([{ rect: { left: 10, top: 500, width: 20, height: 20 }, clip }])).toBeNull();
  });

  it("puts the card 14 px beside the target, inside a 12 px margin, or centred", () => {
    const card = { width: 360, height: 200 };
    expect(cardPosition({ left: 4, top: 94, width: 212, height: 40 }, card, view)).toEqual({ left: 230, top: 94 });
    expect(cardPosition({ left: 900, top: 600, width: 190, height: 40 }, card, view)).toEqual({ left: 526, top: 438 });
    expect(cardPosition(null, card, view)).toEqual({ left: 370, top: 225 });
  });
});

describe("update check timing", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("checks 1 s after start, then every 6 hours, never two at once", async () => {
    let calls = 0;
    let release: (() => void) | null = null;
    const c = startUpdateChecks(() => {
      calls++;
      return new Promise<void>((r) => (release = r));
    });
    await vi.advanceTimersByTimeAsync(999);
    expect(calls).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toBe(1);
    // Still running at the next tick: skipped.
    await vi.advanceTimersByTimeAsync(6 * 3600_000);
    expect(calls).toBe(1);
    release!();
    await vi.advanceTimersByTimeAsync(6 * 3600_000);
    expect(calls).toBe(2);
    c.stop();
    release!();
    await vi.advanceTimersByTimeAsync(12 * 3600_000);
    expect(calls).toBe(2);
  });
});

describe("the update check's failure text", () => {
  const t = (key: string, values?: Record<string, unknown>) => `${key}${values && values.status !== undefined ? `:${values.status}` : ""}${values?.reasons ? `(${values.reasons})` : ""}`;
  it.each([
    ["两站均未能提供有效更新清单（暂时连不上更新服务器 / 暂时连不上更新服务器）", null],
    ["暂时连不上更新服务器", null],
    ["两站均未能提供有效更新清单（更新服务器返回 HTTP 503 / 更新清单签名验证失败）",
     "backgroundTask.updateErrors.bothSites(backgroundTask.updateErrors.httpStatus:503 / backgroundTask.updateErrors.manifestSignature)"],
    ["当前定制版版本号无效", "backgroundTask.updateErrors.badVersion"],
    ["something else", "something else"],
  ])("%s", (text, shown) => {
    expect(updateFailureText(text, t)).toBe(shown);
  });
});
