import { describe, expect, it } from "vitest";
import {
  changedDirs, claudeDesktopFolder, completeSettings, dirOf, formatBytes, initialLanguage, joinPath, normalizeLanguage,
  parseThreshold, qoderEdition, folderChange, shownDir,
} from "./logic";
import { scrollTargetFor } from "./scroll";
import { applySettingsChange } from "../lib/api/settingsSave";

describe("language ids", () => {
  it.each([
    ["zh_HK", "zh-TW"], ["zh-tw", "zh-TW"], ["ZH-Hant-TW", "zh-TW"], ["zh-mo", "zh-TW"], ["fr", "zh"], ["en", "en"],
    ["EN", "en"], ["en-US", "zh"], ["tr", "tr"], ["", "zh"],
  ])("%s becomes %s", (input, expected) => expect(normalizeLanguage(input)).toBe(expected));

  it.each([
    ["de", null, "en", "de"],
    [undefined, "ja", "en", "ja"],
    [undefined, "zh-CN", "en", "zh"],
    [undefined, "fr", "ko", "ko"],
  ])("record %s, stored %s, current %s → %s", (record, stored, current, expected) =>
    expect(initialLanguage(record, stored, current)).toBe(expected));
});

describe("configuration folders", () => {
  it.each([
    ["/home/ann", ".claude", "/home/ann/.claude"],
    ["/home/ann/", "/.pi/agent", "/home/ann/.pi/agent"],
    ["C:\\Users\\ann\\", ".config/opencode", "C:\\Users\\ann\\.config\\opencode"],
    ["/home/ann", "", "/home/ann"],
  ])("joining %s and %s gives %s", (base, tail, expected) => expect(joinPath(base, tail)).toBe(expected));

  it.each([
    ["/home/ann", ".config/Claude-3p/configLibrary"],
    ["/Users/ann", "Library/Application Support/Claude-3p/configLibrary"],
    ["C:\\Users\\ann", "AppData/Local/Claude-3p/configLibrary"],
  ])("Claude Desktop's default under %s is %s", (home, folder) => expect(claudeDesktopFolder(home)).toBe(folder));

  it.each([
    ["the unsaved edit", "/edit", "/saved", "/reported", "/edit"],
    ["the saved field", undefined, "/saved", "/reported", "/saved"],
    ["the reported folder", undefined, "  ", "/reported", "/reported"],
    ["the default under home", undefined, undefined, "", "/home/ann/.codex"],
  ])("the shown value is %s first", (_n, edit, saved, reported, expected) =>
    expect(shownDir(edit, saved, reported, "/home/ann", ".codex")).toBe(expected));

  it("the Qoder edition follows the record, else the language, and picks the field", () => {
    expect(qoderEdition({}, "zh-TW")).toBe("cn");
    expect(qoderEdition({}, "en")).toBe("global");
    expect(qoderEdition({ qoderEdition: "global" }, "zh")).toBe("global");
    expect(dirOf("qoder", "cn", "/h")).toEqual({ field: "qoderCnConfigDir", folder: ".qoder-cn" });
    expect(dirOf("qoder", "global", "/h")).toEqual({ field: "qoderConfigDir", folder: ".qoder" });
  });
});

describe("the record a save sends", () => {
  const stored = completeSettings({ claudeConfigDir: " /c ", codexConfigDir: "", webdavSync: { baseUrl: "x" }, s3Sync: {}, language: "en", quotaDisplay: "used" }, "en");

  it("loading fills the defaults and trims folders, dropping empty ones", () => {
    expect(stored.showInTray).toBe(true);
    expect(stored.codexStackClassicTools).toBe(true);
    expect(stored.claudeConfigDir).toBe("/c");
    expect("codexConfigDir" in stored).toBe(false);
  });

  it("is the stored record plus the change, without the sync settings", () => {
    const r = applySettingsChange(stored, folderChange({ showProviderSearch: false }));
    expect(r).toMatchObject({ showProviderSearch: false, quotaDisplay: "used", claudeConfigDir: "/c", language: "en" });
    expect("webdavSync" in r || "s3Sync" in r).toBe(false);
  });

  it("an explicit save carries only the folders that differ, an emptied one removed", () => {
    const dirs = changedDirs(stored, { claudeConfigDir: "/c ", piConfigDir: " /p", geminiConfigDir: "" });
    expect(dirs).toEqual({ piConfigDir: "/p" });
    const cleared = applySettingsChange(stored, folderChange(changedDirs(stored, { claudeConfigDir: "" })));
    expect("claudeConfigDir" in cleared).toBe(false);
  });
});

describe("small formats and checks", () => {
  it.each([[0, "0 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1536, "1.5 KB"], [5 * 1024 * 1024, "5.0 MB"], [3 * 1024 ** 3, "3.00 GB"]])(
    "%d bytes read %s", (n, text) => expect(formatBytes(n)).toBe(text));

  it.each([["0", null], ["100", null], ["5.5", null], ["", null], ["1", 1], ["99", 99], [" 42 ", 42]])(
    "threshold %j is %s", (text, expected) => expect(parseThreshold(text)).toBe(expected));
});

describe("scrolling a card into view", () => {
  const view = { top: 100, height: 400, scrollTop: 200, scrollHeight: 2000 };
  it.each([
    ["inside stays", { top: 150, height: 100 }, null],
    ["below scrolls until its bottom shows with the margin", { top: 450, height: 100 }, 200 + 50 + 8],
    ["above scrolls until its top shows with the margin", { top: 50, height: 100 }, 200 - 50 - 8],
    ["one overlapping both edges stays", { top: 90, height: 500 }, null],
    ["clamped to the end of the range", { top: 1900, height: 100 }, 1600],
  ])("a card %s", (_n, card, expected) => expect(scrollTargetFor(view, card)).toBe(expected));
});
