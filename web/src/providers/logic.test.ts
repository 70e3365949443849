import { describe, expect, it } from "vitest";
import type { Provider } from "../lib/api/types";
import { compareProviders } from "../lib/api/queries";
import {
  copilotKey, opencodeDuplicateProblem, defaultModelOwner, dropOrder, duplicateKey, duplicatePlacement, matchesSearch, needsRoutingReason, queueMoveIndices,
  safeWebUrl, secondaryLine, unroutableReason,
} from "./logic";
import { additiveSections, routingSections } from "./presentation";
import { routeMessage } from "./modeLogic";

const P = (over: Partial<Provider>): Provider => ({ id: "p", name: "P", settingsConfig: {}, ...over });
const claudeThirdParty = (meta: Record<string, unknown> = {}) => P({ settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://x" } }, meta });
const codexToml = (toml: string, meta = {}) => P({ settingsConfig: { config: toml }, meta });

describe("needs routing", () => {
  it.each([
    ["claude", claudeThirdParty({ apiFormat: "openai_chat" }), "mode.reason.openaiChat"],
    ["claude", claudeThirdParty({ apiFormat: "openai_responses" }), "mode.reason.openaiResponses"],
    ["claude", claudeThirdParty({ apiFormat: "anthropic" }), null],
    ["claude", claudeThirdParty({ isFullUrl: true }), "mode.reason.fullUrl"],
    ["claude", claudeThirdParty({ providerType: "github_copilot" }), "mode.reason.copilot"],
    ["claude", P({ category: "official", meta: { apiFormat: "openai_chat" } }), null],
    ["codex", codexToml('model_provider = "a"\n[model_providers.a]\nbase_url = "https://x"\nwire_api = "chat"\n'), "mode.reason.openaiChat"],
    ["codex", codexToml('base_url = "https://x"\nwire_api = "responses"\n'), null],
    ["codex", codexToml('base_url = "https://x"\n[model_providers.only]\nwire_api = "messages"\n'), "mode.reason.anthropic"],
    ["codex", codexToml('base_url = "https://x"', { providerType: "codex_oauth" }), "mode.reason.managedOauth"],
    ["claude-desktop", P({ meta: { claudeDesktopMode: "proxy" } }), "mode.reason.desktopMapping"],
    ["gemini", P({ settingsConfig: { env: { GEMINI_API_KEY: "k" } }, meta: { apiFormat: "openai_chat" } }), null],
  ])("%s card → %s", (app, provider, reason) => {
    expect(needsRoutingReason(app, provider)).toBe(reason);
  });

  it.each([
    ["agy", P({ settingsConfig: { env: { GOOGLE_GEMINI_BASE_URL: "https://g" } } }), "mode.unroutable.agyNoKey"],
    ["agy", P({ settingsConfig: { env: { GEMINI_API_KEY: "k" }, gateway: { caCertPath: "/ca.pem" } } }), "mode.unroutable.agyCa"],
    ["claude", P({ category: "official" }), "mode.unroutable.official"],
    ["codex", P({ category: "official", meta: { authBinding: { authProvider: "codex_oauth" } } }), null],
    ["claude", claudeThirdParty(), null],
  ])("%s routability", (app, provider, reason) => {
    expect(unroutableReason(app, provider)).toBe(reason);
  });
});

describe("routing presentations", () => {
  const t = (k: string) => k;
  const noop = () => {};
  const actions = { switchTo: noop, needsRoutingDialog: noop, addToConfig: noop, removeFromConfig: noop, setDefault: noop, routeHere: noop, queueAdd: noop, queueRemove: noop, queueMove: noop, stackMember: noop, disableOmo: noop, stackDefault: noop, openTerminal: noop };
  const a = claudeThirdParty();
  const b = { ...claudeThirdParty({ apiFormat: "openai_chat" }), id: "b", name: "B" };
  const official = P({ id: "off", name: "Official", category: "official" });

  it("direct mode: the current card is in use; others switch; needs-routing cards are marked", () => {
    const [s] = routingSections(t, "claude", "direct", [a, b, official], "p", { mode: "direct" }, { failover: false, queue: [], stackMembers: [] }, actions);
    const byId = Object.fromEntries(s.items.map((i) => [i.provider.id, i.presentation]));
    expect(byId.p.status?.label).toBe("mode.inUse");
    expect(byId.p.buttons).toEqual([]);
    expect(byId.p.deleteDisabledReason).toBe("provider.inUseCantDelete");
    expect(byId.b.chips.map((c) => c.key)).toEqual(["needsRouting"]);
    expect(byId.off.chips.map((c) => c.key)).toEqual(["official"]);
    expect(byId.b.buttons[0].key).toBe("switch");
  });

  describe("Antigravity protocols", () => {
    const agy = (id: string, wireProtocol?: string) =>
      P({ id, name: id.toUpperCase(), settingsConfig: { env: { GEMINI_API_KEY: "k" }, ...(wireProtocol ? { gateway: { wireProtocol } } : {}) } });
    const [g1, g2, o1] = [agy("g1"), agy("g2", "genai"), agy("o1", "openai")];
    const state = { mode: "route" as const, directProviderId: "g1", routeProviderId: "g1" };
    const chips = (pr: { chips: { key: string; title?: string }[] }) => pr.chips.filter((c) => c.key === "otherProtocol").map((c) => c.title);

    it("failover marks queue members of another protocol and refuses to queue them", () => {
      const [queue, rest] = routingSections(t, "agy", "route", [g1, g2, o1], "g1", state,
        { failover: true, queue: [{ providerId: "g1" }, { providerId: "o1" }], stackMembers: [] }, actions);
      expect(queue.items.map((i) => [i.provider.id, chips(i.presentation)])).toEqual([["g1", []], ["o1", ["mode.otherProtocolQueue"]]]);
      expect(rest.items.map((i) => [i.provider.id, i.presentation.buttons[0].disabledReason])).toEqual([["g2", undefined]]);
      const [, rest2] = routingSections(t, "agy", "route", [g1, g2, o1], "g1", state, { failover: true, queue: [{ providerId: "g1" }], stackMembers: [] }, actions);
      expect(rest2.items.find((i) => i.provider.id === "o1")?.presentation.buttons[0].disabledReason).toBe("mode.otherProtocolQueue");
    });

    it("the aggregation tells members by their models, another protocol, or none; the default section has its help", () => {
      const [def, members, available] = routingSections(t, "agy", "stack", [g1, g2, o1, agy("g3")], "g1", { ...state, mode: "stack" },
        { failover: false, queue: [], stackMembers: ["g2", "o1", "g3"], stackModels: { g2: 3, o1: 2 } }, actions);
      expect(def.help?.body).toBe("mode.defaultHelpAgy");
      expect(members.items.map((i) => i.presentation.chips.map((c) => [c.label, c.title ?? null]))).toEqual([
        [["mode.modelCount", null]], [["mode.otherProtocol", "mode.otherProtocolStack"]], [["mode.noModels", "mode.noModelsTitle"]],
      ]);
      expect(available.items).toEqual([]);
      const [, , avail] = routingSections(t, "agy", "stack", [g1, o1], "g1", { ...state, mode: "stack" }, { failover: false, queue: [], stackMembers: [] }, actions);
      expect(avail.items[0].presentation.buttons[0].disabledReason).toBe("mode.otherProtocolStack");
    });
  });

  it.each([
    ["codex", { kind: "route", clientConfigChanged: true }, "mode.routeTargetSet mode.clientConfigChanged"],
    ["claude", { kind: "route", clientConfigChanged: true }, "mode.routeTargetSet"],
    ["agy", { kind: "route", clientConfigChanged: false }, "mode.routeSwitched mode.agyDesktopRestart"],
    ["agy", { kind: "stack", clientConfigChanged: true }, "mode.stackDefaultSet mode.clientConfigChanged"],
    ["gemini", { kind: "remembered", clientConfigChanged: true }, "mode.routeRemembered"],
  ])("a %s route result %j reads %s", (app, route, text) => {
    expect(routeMessage((k) => ` ${k}`, app, "App", route, "P").trim()).toBe(text);
  });

  it("while routing, the direct view offers back-to-direct, refused for cards that need routing", () => {
    const [s] = routingSections(t, "claude", "direct", [a, b], "p", { mode: "route", directProviderId: "p", routeProviderId: "b" }, { failover: false, queue: [], stackMembers: [] }, actions);
    expect(s.items[0].presentation.chips.map((c) => c.key)).toContain("usedWhenDirect");
    expect(s.items[1].presentation.buttons[0].key).toBe("exitAndUse");
    expect(s.items[1].presentation.buttons[0].disabledReason).toBe("mode.needsRoutingCantDirect");
    expect(s.items[1].presentation.deleteDisabledReason).toBe("provider.inUseCantDelete");
    expect(s.items[0].presentation.deleteDisabledReason).toBe("mode.directProviderCantDelete");
  });

  it("routing with failover: queue members in order with priorities; officials can't join", () => {
    const [queue, rest] = routingSections(t, "claude", "route", [a, b, official], "p", { mode: "route", routeProviderId: "b" }, {
      failover: true, queue: [{ providerId: "b" }, { providerId: "p" }], stackMembers: [],
    }, actions);
    expect(queue.items.map((i) => [i.provider.id, i.presentation.chips[0].label])).toEqual([["b", "P1"], ["p", "P2"]]);
    expect(queue.items[0].presentation.status?.label).toBe("mode.routing");
    expect(queue.items[0].presentation.move?.onUp).toBeUndefined();
    expect(rest.items[0].presentation.buttons[0].disabledReason).toBe("mode.officialNoQueue");
  });
});

describe("additive presentations", () => {
  const t = (k: string) => k;
  const noop = () => {};
  const actions = { switchTo: noop, needsRoutingDialog: noop, addToConfig: noop, removeFromConfig: noop, setDefault: noop, routeHere: noop, queueAdd: noop, queueRemove: noop, queueMove: noop, stackMember: noop, disableOmo: noop, stackDefault: noop, openTerminal: noop };
  const keys = (s: ReturnType<typeof additiveSections>) => s.map((x) => x.items.map((i) => [i.provider.id, i.presentation.buttons.map((b) => b.key).join(",")]));

  it("opencode: the default model's owner is the default; OMO cards enable or disable", () => {
    const list = [P({ id: "a" }), P({ id: "b" }), P({ id: "omo1", category: "omo" }), P({ id: "slim1", category: "omo-slim" })];
    const s = additiveSections(t, "opencode", list, "", (p) => p.id === "a" || p.id === "b", actions, {
      appName: "OpenCode", defaultModel: "b/gpt", omoId: "omo1", omoSlimId: null,
    });
    expect(keys(s)).toEqual([[["a", "remove"], ["b", "remove"], ["omo1", "disable"]], [["slim1", "enable"]]]);
    expect(s[0].items[1].presentation.status?.label).toBe("provider.default");
    expect(s[0].items[1].presentation.chips.map((c) => c.key)).toEqual(["defaultModel"]);
    expect(s[0].items[0].presentation.menuItems.map((m) => m.key)).toEqual(["setDefault"]);
  });

  it("hermes: cards from Hermes' own dictionary are dimmed and locked", () => {
    const managed = P({ id: "h", settingsConfig: { _tallowby_source: "providers_dict" } });
    const [added] = additiveSections(t, "hermes", [managed], "x", () => true, actions, { appName: "Hermes" });
    const pr = added.items[0].presentation;
    expect([pr.dim, pr.editDisabledReason, pr.deleteDisabledReason]).toEqual([true, "provider.hermesManagedTitle", "provider.hermesManagedTitle"]);
  });

  it.each([
    ["dsh", "provider.dshAddedHelpBody", "provider.dshShared"],
    ["mcode", "provider.addedHelpBody", undefined],
  ])("%s: the added section's help and note", (app, body, note) => {
    const [added] = additiveSections(t, app as any, [P({ id: "a" })], "", () => true, actions, { appName: "X" });
    expect([added.help?.body, added.note]).toEqual([body, note]);
  });

  it("copilot: official cards lead the added section and count; the default is locked", () => {
    const list = [P({ id: "c1" }), P({ id: "off", category: "official" }), P({ id: "c2" })];
    const [added] = additiveSections(t, "copilot", list, "c1", (p) => p.id !== "c2", actions, { appName: "Copilot CLI" });
    expect(added.title).toBe("provider.sectionAdded");
    expect(added.items.map((i) => i.provider.id)).toEqual(["off", "c1"]);
    expect(added.items[0].presentation.buttons.map((b) => b.key)).toEqual(["openTerminal"]);
    expect(added.items[1].presentation.buttons[0].disabledReason).toBe("provider.copilotDefaultLocked");
    expect(added.items[1].presentation.deleteDisabledReason).toBe("provider.copilotDefaultLocked");
  });

  it("the default of kimi can't be removed; Pi-family cards are enabled", () => {
    const [added] = additiveSections(t, "kimi", [P({ id: "k" })], "k", () => true, actions, { appName: "Kimi Code" });
    expect(added.items[0].presentation.buttons[0].disabledReason).toBe("provider.defaultCantRemove");
    const [, available] = additiveSections(t, "pi", [P({ id: "p" })], "", () => false, actions, { appName: "Pi" });
    expect(available.items[0].presentation.buttons[0].label).toBe("provider.enable");
  });
});

describe("queue moves", () => {
  it("moving the second of three members at 5, 5, 9 up gives 5, 6, 9 in the new order", () => {
    const q = [{ providerId: "a", sortIndex: 5 }, { providerId: "b", sortIndex: 5 }, { providerId: "c", sortIndex: 9 }];
    expect(queueMoveIndices(q, () => undefined, "b", -1)).toEqual([
      { id: "b", sortIndex: 5 }, { id: "a", sortIndex: 6 }, { id: "c", sortIndex: 9 },
    ]);
  });
  it("falls back to the provider's index, then the position; the ends do not move", () => {
    const q = [{ providerId: "a" }, { providerId: "b", sortIndex: null }];
    expect(queueMoveIndices(q, (id) => (id === "a" ? 7 : undefined), "a", 1)).toEqual([{ id: "b", sortIndex: 1 }, { id: "a", sortIndex: 7 }]);
    expect(queueMoveIndices(q, () => undefined, "a", -1)).toBeNull();
  });
});

describe("duplicates", () => {
  it("takes the first free key", () => {
    expect(duplicateKey("p", ["p", "p-copy", "p-copy-2"])).toBe("p-copy-3");
    expect(duplicateKey("p", ["p"])).toBe("p-copy");
  });
  it("a copy of index 3 gets 4 and moves only those at 4 and above", () => {
    const list = [P({ id: "a", sortIndex: 2 }), P({ id: "s", sortIndex: 3 }), P({ id: "c", sortIndex: 4 }), P({ id: "d", sortIndex: 9 }), P({ id: "e" })];
    expect(duplicatePlacement(list, list[1])).toEqual({ copyIndex: 4, updates: [{ id: "c", sortIndex: 5 }, { id: "d", sortIndex: 10 }] });
  });
  it("without an index the whole list is renumbered around the copy", () => {
    const list = [P({ id: "a" }), P({ id: "s" }), P({ id: "c" })];
    expect(duplicatePlacement(list, list[1])).toEqual({
      copyIndex: 2, updates: [{ id: "a", sortIndex: 0 }, { id: "s", sortIndex: 1 }, { id: "c", sortIndex: 3 }],
    });
  });
});

describe("duplicate checks", () => {
  it.each([
    [{ npm: "@ai-sdk/x", models: { m: {} } }, null],
    [{ npm: "@ai-sdk/x", models: {} }, "provider.duplicateNpmMissing"],
    [{ models: { m: {} } }, "provider.duplicateNpmMissing"],
    [{ package: "pkg", models: { m: {} } }, null],
    [{ format: "native", models: { m: {} } }, "provider.duplicateNativeMissing"],
  ])("opencode %j", (settingsConfig, problem) => {
    expect(opencodeDuplicateProblem(P({ settingsConfig }))).toBe(problem);
  });
  it("copilot keys keep safe characters only", () => {
    expect(copilotKey("my key/ü.v1")).toBe("mykey.v1");
    expect(copilotKey("@@@")).toBe("copilot");
    expect(copilotKey("x".repeat(80))).toHaveLength(55);
  });
});

describe("order", () => {
  it.each([
    ["sort index first", P({ name: "b", sortIndex: 1 }), P({ name: "a", sortIndex: 2 }), -1],
    ["an index beats none", P({ name: "z", sortIndex: 100 }), P({ name: "a", createdAt: 1 }), -1],
    ["then creation time", P({ name: "z", createdAt: 1 }), P({ name: "a", createdAt: 2 }), -1],
    ["a zero time falls to the name", P({ name: "b", createdAt: 0 }), P({ name: "a", createdAt: 5 }), 1],
    ["equal times: Chinese collation", P({ name: "阿里", createdAt: 3 }), P({ name: "百度", createdAt: 3 }), -1],
  ])("%s", (_n, x, y, sign) => {
    expect(Math.sign(compareProviders(x, y))).toBe(sign);
  });

  it("a drop on the card itself or outside changes nothing", () => {
    const list = [P({ id: "a" }), P({ id: "b" }), P({ id: "c" })];
    expect(dropOrder(list, "a", "a")).toBeNull();
    expect(dropOrder(list, "a", null)).toBeNull();
    expect(dropOrder(list, "c", "a")).toEqual([{ id: "c", sortIndex: 0 }, { id: "a", sortIndex: 1 }, { id: "b", sortIndex: 2 }]);
  });
});

describe("search and links", () => {
  it("matches trimmed, case-blind text of name, notes, website and address", () => {
    expect(matchesSearch(P({ notes: "has abc inside" }), "  ABC ")).toBe(true);
    expect(matchesSearch(claudeThirdParty(), "https://x")).toBe(true);
    expect(matchesSearch(P({}), "zzz")).toBe(false);
  });

  it.each([
    ["https://example.com/a", "https://example.com/a"],
    ["http://example.com", "http://example.com/"],
    ["file:///etc/passwd", null],
    ["quillmark-tallowby://v1/import?x=1", null],
    ["javascript:alert(1)", null],
    ["not a url", null],
  ])("only web links open: %s", (text, url) => {
    expect(safeWebUrl(text)).toBe(url);
  });

  it("the secondary line: notes as text, then the website as a link unless it is not a web address", () => {
    expect(secondaryLine(P({ notes: "n", websiteUrl: "https://w" }))).toEqual({ text: "n", link: null, fallback: false });
    expect(secondaryLine(P({ websiteUrl: "https://w" })).link).toBe("https://w/");
    expect(secondaryLine(P({ websiteUrl: "file:///tmp/x" }))).toEqual({ text: "file:///tmp/x", link: null, fallback: false });
    expect(secondaryLine(P({})).fallback).toBe(true);
  });

  it.each([["openai/gpt", "openai"], ["nomodel", null], ["/x", null], [null, null]])("default model owner of %s", (m, owner) => {
    expect(defaultModelOwner(m)).toBe(owner);
  });
});
