// The official account cards of CodeBuddy, Qoder and WorkBuddy as the list lays them out (in
// English, so a missing text shows as its key), their Add, and the polling period.
import { beforeAll, describe, expect, it, vi } from "vitest";
import i18n, { i18nReady, syncLanguageFromSettings } from "../../i18n";
import type { Provider } from "../../lib/api/types";
import { additiveSections, type Actions } from "../presentation";
import { addOfficialCard, officialCardView, officialPollMs, type AccountsState, type OfficialTool } from "./logic";

beforeAll(async () => {
  await i18nReady;
  await syncLanguageFromSettings("en");
});
const t = (k: string, v?: Record<string, unknown>) => i18n.t(k, v ?? {}) as string;

const KIND = { codebuddy: "codebuddy_oauth", qoder: "qoder_oauth", workbuddy: "workbuddy_account" } as const;
const card = (tool: OfficialTool, id: string, accountId?: string): Provider => ({
  id, name: `Card ${id}`, category: "official",
  meta: accountId === undefined ? {} : { authBinding: { source: "managed_account", authProvider: KIND[tool], accountId } },
});
const ready = (over: Partial<AccountsState> = {}): AccountsState => ({
  loading: false, error: false, accounts: [{ id: "a1" }, { id: "a2" }], currentId: "a1", ...over,
});
const noop = () => {};
const actions = new Proxy({}, { get: () => noop }) as Actions;

// The card as the list shows it: its section, chips, buttons with their disabled reasons, menu
// and Delete's reason.
function shown(tool: OfficialTool, p: Provider, s: AccountsState, o: { switching?: boolean; currentProviderId?: string } = {}) {
  const sections = additiveSections(t, tool, [p], o.currentProviderId ?? "", () => false, actions, {
    appName: tool,
    official: { view: (x) => officialCardView(tool, x, s, { switching: !!o.switching, currentProviderId: o.currentProviderId ?? "" }), add: noop },
  });
  const section = sections.find((x) => x.items.length > 0)!;
  const pr = section.items[0].presentation;
  return {
    section: section.key,
    chips: pr.chips.map((c) => `${c.label}${c.tone === "warning" ? "!" : ""}`),
    buttons: pr.buttons.map((b) => (b.disabledReason ? `${b.key}: ${b.disabledReason}` : b.key)),
    menu: pr.menuItems.map((m) => m.key),
    delete: pr.deleteDisabledReason,
    status: pr.status?.label,
  };
}

describe("CodeBuddy official cards", () => {
  it.each<[string, Provider, AccountsState, { switching?: boolean }, string, string[], string]>([
    ["the current account", card("codebuddy", "c", "a1"), ready(), {}, "added", ["Official"],
      "remove: CodeBuddy can only be signed in to one account at a time. Add another official card to switch."],
    ["another account", card("codebuddy", "c", "a2"), ready(), {}, "available", ["Official"], "add"],
    ["the current account while the list loads", card("codebuddy", "c", "a1"), ready({ loading: true }), {}, "available", ["Official"], "add: Loading accounts…"],
    ["an unreadable list", card("codebuddy", "c", "a1"), ready({ error: true }), {}, "available", ["Official"], "add: Couldn't read CodeBuddy accounts. Try again."],
    ["an expired sign-in", card("codebuddy", "c", "a2"), ready({ accounts: [{ id: "a1" }, { id: "a2", needsReauth: true }] }), {}, "available", ["Official"],
      "add: This account's sign-in has expired. Sign in again in the Auth Center before adding it."],
    ["a switch running", card("codebuddy", "c", "a2"), ready(), { switching: true }, "available", ["Official"], "add: Adding…"],
    ["a removed account", card("codebuddy", "c", "gone"), ready(), {}, "available", ["Official", "Account removed!"], "add: Account removed. Choose another one."],
    ["no account", card("codebuddy", "c"), ready(), {}, "available", ["Official"], "add: No account chosen yet. Edit the card to choose one."],
    ["a binding of another kind", { ...card("codebuddy", "c"), meta: { authBinding: { source: "managed_account", authProvider: "qoder_oauth", accountId: "a1" } } }, ready(), {}, "available", ["Official"],
      "add: No account chosen yet. Edit the card to choose one."],
  ])("%s", (_, p, s, o, section, chips, button) => {
    expect(shown("codebuddy", p, s, o)).toMatchObject({ section, chips, buttons: [button], menu: [] });
  });
});

describe("Qoder official cards", () => {
  const manage = "Manage or remove this account in the Authorization Center.";
  it.each<[string, Provider, AccountsState, { switching?: boolean; currentProviderId?: string }, string, string, string[], string | undefined]>([
    ["the current account, not the default", card("qoder", "q", "a1"), ready(), { currentProviderId: "other" }, "added",
      "remove: Qoder can sign in to one account at a time. Add another official card to switch", ["setDefault"], undefined],
    ["the current account and the default", card("qoder", "q", "a1"), ready(), { currentProviderId: "q" }, "added",
      "remove: Qoder can sign in to one account at a time. Add another official card to switch", [], "Default"],
    ["another saved account", card("qoder", "q", "a2"), ready(), {}, "available", "add", [], undefined],
    ["loading", card("qoder", "q", "a2"), ready({ loading: true }), {}, "available", "add: Loading accounts…", [], undefined],
    ["an unreadable sign-in status", card("qoder", "q", "a2"), ready({ error: true }), {}, "available", "add: Cannot read sign-in status", [], undefined],
    ["an account no longer saved", card("qoder", "q", "gone"), ready(), {}, "available", "add: This account is no longer in the Authorization Center", [], undefined],
    ["a switch running", card("qoder", "q", "a2"), ready(), { switching: true }, "available", "add: Adding…", [], undefined],
    // Switching would overwrite the one copy of that sign-in.
    ["Qoder signed in to an unsaved account", card("qoder", "q", "a2"), ready({ currentId: null, unsaved: "new@x" }), {}, "available",
      "add: Qoder is signed in as new@x, which isn't saved yet. Switching would overwrite that sign-in, so save it in the Authorization Center first.", [], undefined],
  ])("%s", (_, p, s, o, section, button, menu, status) => {
    expect(shown("qoder", p, s, o)).toEqual({ section, chips: ["Official"], buttons: [button], menu, delete: manage, status });
  });
});

describe("WorkBuddy official cards", () => {
  it.each<[string, Provider, AccountsState, { switching?: boolean }, string, string[], string]>([
    ["the current account", card("workbuddy", "w", "a1"), ready(), {}, "added", ["Official"],
      "remove: WorkBuddy can only be signed in to one account at a time. Add another official card to switch."],
    ["another account", card("workbuddy", "w", "a2"), ready({ running: false }), {}, "available", ["Official"], "add"],
    ["another account while WorkBuddy runs", card("workbuddy", "w", "a2"), ready({ running: true }), {}, "available", ["Official"], "add: Quit WorkBuddy before switching accounts"],
    ["a switch running", card("workbuddy", "w", "a2"), ready(), { switching: true }, "available", ["Official"], "add: Switching…"],
    ["a deleted account", card("workbuddy", "w", "gone"), ready({ running: true }), {}, "available", ["Official", "Account deleted!"], "add: Account deleted. Choose another account"],
    ["no account", card("workbuddy", "w"), ready({ loading: true }), {}, "available", ["Official", "No account!"], "add: No account selected"],
    // Not known to be missing until the list is read.
    ["an account while the list loads", card("workbuddy", "w", "gone"), ready({ loading: true }), {}, "available", ["Official"], "add"],
  ])("%s", (_, p, s, o, section, chips, button) => {
    expect(shown("workbuddy", p, s, o)).toMatchObject({ section, chips, buttons: [button] });
  });
});

describe("custom Qoder providers", () => {
  const custom = (id: string, settingsConfig: Record<string, unknown>): Provider => ({ id, name: id, category: "custom", settingsConfig, meta: { liveConfigManaged: true } });
  const present = (p: Provider, currentId: string, setDefault = noop as Actions["setDefault"]) => {
    const a = { ...(actions as any), setDefault } as Actions;
    return additiveSections(t, "qoder", [p], currentId, (x) => x.meta?.liveConfigManaged === true, a, { appName: "Qoder" })[0].items[0].presentation;
  };

  it("the default can be neither removed nor deleted", () => {
    const pr = present(custom("d", { models: [{ model: "m1" }] }), "d");
    expect(pr.status?.label).toBe("Default");
    expect(pr.tone).toBe("direct");
    expect(pr.buttons.map((b) => b.disabledReason)).toEqual(["The default can't be removed. Make another provider the default first."]);
    expect(pr.deleteDisabledReason).toBe("The provider in use can't be deleted. Switch to another one first.");
    expect(pr.menuItems).toEqual([]);
  });

  it.each([
    ["no models", {}, null],
    ["one model", { models: [{ model: "m1", displayName: "One" }] }, []],
    ["only a default model id", { model: "solo" }, []],
    ["two models", { models: [{ model: "m1", displayName: "One" }, { model: "m2" }, { model: " " }] }, ["One", "m2"]],
  ])("with %s offers Set as default with a model choice only for several", (_, settingsConfig, options) => {
    const setDefault = vi.fn();
    const pr = present(custom("p", settingsConfig), "other", setDefault);
    const item = pr.menuItems.find((m) => m.key === "setDefault");
    if (options === null) return void expect(item).toBeUndefined();
    expect(item?.submenu?.options.map((o) => o.label) ?? []).toEqual(options);
    if (item?.submenu) {
      expect(item.submenu.title).toBe("Select Default Model");
      item.submenu.options[1].onSelect();
      expect(setDefault).toHaveBeenLastCalledWith(expect.objectContaining({ id: "p" }), "m2");
    } else {
      item!.onSelect();
      expect(setDefault).toHaveBeenLastCalledWith(expect.objectContaining({ id: "p" }), (settingsConfig as any).model ?? "m1");
    }
  });
});

describe("Add on an official card", () => {
  function deps(answers: Record<string, (a: any) => unknown>) {
    const calls: [string, unknown][] = [];
    const toasts: { kind: string; message: string; o?: any }[] = [];
    const refresh = vi.fn(async () => {});
    const d = {
      invoke: async (c: string, a?: Record<string, unknown>) => {
        calls.push([c, a]);
        if (!answers[c]) throw `not built: ${c}`;
        return answers[c](a) as any;
      },
      t,
      toast: {
        success: (message: string, o?: any) => void toasts.push({ kind: "success", message, o }),
        error: (message: string, o?: any) => void toasts.push({ kind: "error", message, o }),
      },
      errorText: (e: unknown) => String(e),
      refresh,
    };
    return { d, calls, toasts, refresh };
  }
  const fail = (text: string) => () => { throw text; };

  it.each<[OfficialTool, string, Record<string, unknown> | undefined, string]>([
    ["codebuddy", "codebuddy_account_switch_provider", { providerId: "c" },
      "Added Card c. CodeBuddy is now signed in to this account; a running CodeBuddy switches automatically, and new sessions use it too."],
    ["qoder", "use_qoder_account", { accountId: "a2" }, "Added Card c. Qoder now uses this account"],
  ])("%s switches through %s and says so", async (tool, command, args, text) => {
    const { d, calls, toasts, refresh } = deps({ [command]: () => null });
    expect(await addOfficialCard(tool, card(tool, "c", "a2"), d)).toBe(true);
    expect(calls).toEqual([[command, args]]);
    expect(toasts).toEqual([{ kind: "success", message: text, o: undefined }]);
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it.each<[OfficialTool, string]>([["codebuddy", "codebuddy_account_switch_provider"], ["qoder", "use_qoder_account"]])(
    "%s shows a failed switch with the back end's text and still re-reads the accounts",
    async (tool, command) => {
      const { d, toasts, refresh } = deps({ [command]: fail("locked by another process") });
      expect(await addOfficialCard(tool, card(tool, "c", "a2"), d)).toBe(false);
      expect(toasts).toEqual([{ kind: "error", message: "Couldn't add: locked by another process", o: undefined }]);
      expect(refresh).toHaveBeenCalledTimes(1);
    },
  );

  it("WorkBuddy checks that it is not running, then switches, and offers to open it", async () => {
    const { d, calls, toasts, refresh } = deps({
      workbuddy_account_live_state: () => ({ running: false }),
      auth_set_default_account: () => null,
      workbuddy_account_open_app: () => null,
    });
    expect(await addOfficialCard("workbuddy", card("workbuddy", "w", "a2"), d)).toBe(true);
    expect(calls).toEqual([["workbuddy_account_live_state", undefined], ["auth_set_default_account", { authProvider: "workbuddy_account", accountId: "a2" }]]);
    expect(toasts).toHaveLength(1);
    expect(toasts[0]).toMatchObject({ kind: "success", message: 'Switched to "Card w". WorkBuddy will use this account the next time it opens.', o: { duration: 8000, action: { label: "Open WorkBuddy" } } });
    toasts[0].o.action.onClick();
    await vi.waitFor(() => expect(calls.at(-1)).toEqual(["workbuddy_account_open_app", undefined]));
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it("WorkBuddy found running at the re-check is not switched", async () => {
    const { d, calls, toasts, refresh } = deps({ workbuddy_account_live_state: () => ({ running: true }), auth_set_default_account: () => null });
    expect(await addOfficialCard("workbuddy", card("workbuddy", "w", "a2"), d)).toBe(false);
    expect(calls.map((c) => c[0])).toEqual(["workbuddy_account_live_state"]);
    expect(toasts).toEqual([{
      kind: "error", message: "Quit WorkBuddy before switching accounts",
      o: { description: "Quit WorkBuddy completely (including the menu bar / tray), then switch again, or it will write its current sign-in back." },
    }]);
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["the running state cannot be read", { workbuddy_account_live_state: fail("ps failed"), auth_set_default_account: () => null }, "ps failed", ["workbuddy_account_live_state"]],
    ["the switch fails", { workbuddy_account_live_state: () => ({ running: false }), auth_set_default_account: fail("credentials locked") }, "credentials locked",
      ["workbuddy_account_live_state", "auth_set_default_account"]],
  ])("WorkBuddy reports a failure when %s", async (_, answers, text, commands) => {
    const { d, calls, toasts } = deps(answers);
    expect(await addOfficialCard("workbuddy", card("workbuddy", "w", "a2"), d)).toBe(false);
    expect(calls.map((c) => c[0])).toEqual(commands);
    expect(toasts).toEqual([{ kind: "error", message: "Couldn't switch the WorkBuddy account", o: { description: text } }]);
  });
});

describe("polling period", () => {
  const custom: Provider = { id: "x", name: "x", category: "custom" };
  it.each<[string, string, Provider[], number | false]>([
    ["CodeBuddy with an official card", "codebuddy", [custom, card("codebuddy", "c", "a1")], 15_000],
    ["Qoder with an official card", "qoder", [card("qoder", "q", "a1")], 30_000],
    ["WorkBuddy with an official card", "workbuddy", [card("workbuddy", "w")], 5_000],
    ["Qoder with custom providers only", "qoder", [custom], false],
    ["an empty WorkBuddy list", "workbuddy", [], false],
    ["another tool's official card", "kimi", [card("codebuddy", "c", "a1")], false],
  ])("%s", (_, app, providers, ms) => {
    expect(officialPollMs(app as any, providers)).toBe(ms);
  });
});
