// The browser tests' probe: with its local-storage flag set, the page records every lookup that
// the current language's own bundle does not answer, and only those.
import { afterAll, describe, expect, it, vi } from "vitest";

describe("missing-text probe", () => {
  afterAll(() => localStorage.removeItem("tallowby-test-missing-texts"));

  it("records English fallbacks, default texts and bare keys, and nothing found in the language", async () => {
    vi.resetModules();
    localStorage.setItem("tallowby-test-missing-texts", "1");
    const { default: i18n, syncLanguageFromSettings } = await import("./index");
    await syncLanguageFromSettings("de");
    i18n.addResourceBundle("en", "translation", { probe: { onlyEnglish: "Only {{what}}", both: "Both" } }, true, true);
    i18n.addResourceBundle("de", "translation", { probe: { both: "Beide" } }, true, true);
    const found = () => (window as unknown as { __missingTexts: unknown[] }).__missingTexts;

    expect(i18n.t("probe.both")).toBe("Beide");
    expect(i18n.t(["probe.absent", "probe.both"])).toBe("Beide");
    expect(found()).toEqual([]);

    const dynamic = ["absent", "key"].join(".");
    expect(i18n.t("probe.onlyEnglish", { what: "here" })).toBe("Only here");
    expect(i18n.t("probe.withDefault", "不在")).toBe("不在");
    expect(i18n.t(`probe.${dynamic}`)).toBe("probe.absent.key");
    expect(found()).toEqual([
      { lng: "de", key: "probe.onlyEnglish", used: "en", loaded: true },
      { lng: "de", key: "probe.withDefault", used: "default", loaded: true },
      { lng: "de", key: "probe.absent.key", used: "key", loaded: true },
    ]);
  });

  it("stays off without the flag", async () => {
    vi.resetModules();
    localStorage.removeItem("tallowby-test-missing-texts");
    delete (window as unknown as { __missingTexts?: unknown }).__missingTexts;
    const { default: i18n } = await import("./index");
    await import("./index").then((m) => m.i18nReady);
    i18n.t("probe.nowhere");
    expect((window as unknown as { __missingTexts?: unknown }).__missingTexts).toBeUndefined();
  });
});
