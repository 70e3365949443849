// Settings saves against a record that changes behind the page: each save reads the stored
// record, changes only its keys, and waits for the saves before it.
import { describe, expect, it } from "vitest";
import { installFakeBridge } from "../../test/fakeBridge";
import { applySettingsChange, saveSettingsChange } from "./settingsSave";

describe("settings saves", () => {
  it("two saves at once each keep the other's change and a change made elsewhere", async () => {
    let stored: Record<string, unknown> = { language: "en", usageDisplay: { currency: "EUR" } };
    installFakeBridge({
      // The read answers only after a turn, so two unordered saves would both read the same record.
      get_settings: () => new Promise((r) => setTimeout(() => r(stored), 0)),
      save_settings: ({ settings }) => ((stored = settings), true),
    });
    stored = { ...stored, preferredTerminal: "kitty" };
    await Promise.all([
      saveSettingsChange({ sessionContentSearchEnabled: true }),
      saveSettingsChange((s) => ({ usageDisplay: { ...(s.usageDisplay ?? {}), trendChartType: "area" } })),
    ]);
    expect(stored).toEqual({
      language: "en", preferredTerminal: "kitty", sessionContentSearchEnabled: true, usageDisplay: { currency: "EUR", trendChartType: "area" },
    });
  });

  it("a failed save does not stop the next one", async () => {
    let fail = true;
    const bridge = installFakeBridge({
      get_settings: () => ({}),
      save_settings: () => { if (fail) { fail = false; throw "disk full"; } return true; },
    });
    await expect(saveSettingsChange({ a: 1 })).rejects.toBe("disk full");
    await saveSettingsChange({ b: 2 });
    expect(bridge.named("save_settings").map((c) => c.args)).toEqual([{ settings: { a: 1 } }, { settings: { b: 2 } }]);
  });

  it("leaves out the sync settings and the keys changed to undefined", () => {
    expect(applySettingsChange({ webdavSync: { baseUrl: "x" }, s3Sync: {}, claudeConfigDir: "/c", language: "en" }, { claudeConfigDir: undefined })).toEqual({ language: "en" });
  });
});
