// The official account cards on the providers page against a fake bridge: Add switches the
// tool's sign-in and the card moves to the added ones; the account lists are polled only while
// such cards are listed, and no longer once the page is left.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, renderHook, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { i18nReady, syncLanguageFromSettings } from "../../i18n";
import { createQueryClient } from "../../lib/api/queries";
import type { Provider } from "../../lib/api/types";
import { installFakeBridge } from "../../test/fakeBridge";
import { renderProvidersPage } from "../renderProvidersPage";
import { useOfficialAccounts } from "./useOfficialAccounts";

beforeAll(async () => {
  await i18nReady;
  await syncLanguageFromSettings("en");
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const official = (id: string, authProvider: string, accountId: string): Provider => ({
  id, name: id, category: "official", meta: { authBinding: { source: "managed_account", authProvider, accountId } },
});

function renderPage(app: "codebuddy" | "qoder" | "workbuddy", answers: Record<string, (a: any) => unknown>) {
  return renderProvidersPage(app, { get_current_provider: () => "", update_tray_menu: () => null, ...answers });
}
const cardOf = async (name: string) => (await screen.findByText(name)).closest("[data-provider-id]") as HTMLElement;
// The section a card is in now (a card moving between sections is drawn anew).
const sectionOf = (name: string) => screen.getByText(name).closest("[data-section]")?.getAttribute("data-section");

describe("official cards on the providers page", () => {
  it("CodeBuddy's Add switches the sign-in to the card's account, and the cards trade places", async () => {
    let current = "acc-1";
    const bridge = renderPage("codebuddy", {
      get_providers: () => ({ one: official("Work", "codebuddy_oauth", "acc-1"), two: official("Home", "codebuddy_oauth", "acc-2") }),
      auth_get_status: () => ({ accounts: [{ id: "acc-1", login: "w@x" }, { id: "acc-2", login: "h@x" }], default_account_id: current }),
      codebuddy_account_switch_provider: ({ providerId }) => { current = providerId === "Home" ? "acc-2" : "acc-1"; return null; },
    });
    await cardOf("Work");
    await waitFor(() => expect(sectionOf("Work")).toBe("added"));
    expect(within(await cardOf("Work")).getByRole("button", { name: "Remove" }).getAttribute("title"))
      .toBe("CodeBuddy can only be signed in to one account at a time. Add another official card to switch.");
    const home = await cardOf("Home");
    expect(sectionOf("Home")).toBe("available");
    fireEvent.click(within(home).getByRole("button", { name: "Add" }));
    await waitFor(() => expect(sectionOf("Home")).toBe("added"));
    expect(sectionOf("Work")).toBe("available");
    expect(bridge.named("codebuddy_account_switch_provider").map((c) => c.args)).toEqual([{ providerId: "Home" }]);
    expect(bridge.calls.filter((c) => ["switch_provider", "add_provider_to_live_config"].includes(c.command))).toEqual([]);
  });

  it("Qoder signed in to an unsaved account leaves Add disabled, and official cards can't be deleted here", async () => {
    const bridge = renderPage("qoder", {
      get_providers: () => ({ q: official("Qoder · me@x", "qoder_oauth", "s-1") }),
      get_qoder_auth_status: () => ({ accounts: [{ id: "s-1", email: "me@x", isCurrent: false }], currentAccountId: null, uncollectedLogin: "new@x" }),
    });
    const card = await cardOf("Qoder · me@x");
    const add = within(card).getByRole("button", { name: "Add" });
    await waitFor(() => expect(add.getAttribute("title")).toMatch(/^Qoder is signed in as new@x, which isn't saved yet\./));
    expect(add).toHaveProperty("disabled", true);
    await act(async () => {
      fireEvent.pointerDown(within(card).getByLabelText("More actions for Qoder · me@x"), { button: 0, ctrlKey: false });
    });
    expect((await screen.findByRole("menuitem", { name: /Delete/ })).getAttribute("aria-disabled")).toBe("true");
    expect(screen.getByText("Manage or remove this account in the Authorization Center.")).toBeTruthy();
    expect(bridge.named("use_qoder_account")).toEqual([]);
  });
});

describe("polling the official cards' accounts", () => {
  function hook(answers: Record<string, (a: any) => unknown>, app: "codebuddy" | "workbuddy", providers: Provider[]) {
    const bridge = installFakeBridge(answers);
    const client = createQueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    const view = renderHook((p: Provider[]) => useOfficialAccounts(app, p), { wrapper, initialProps: providers });
    return { bridge, view };
  }
  const custom: Provider = { id: "custom", name: "custom", category: "custom" };

  it("re-reads CodeBuddy's accounts every 15 s while an official card is listed, and stops with none or on leaving", async () => {
    vi.useFakeTimers();
    const { bridge, view } = hook({ auth_get_status: () => ({ accounts: [], default_account_id: null }) }, "codebuddy", [official("c", "codebuddy_oauth", "a")]);
    const reads = () => bridge.named("auth_get_status").length;
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(reads()).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(14_900));
    expect(reads()).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(reads()).toBe(2);
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    expect(reads()).toBe(3);
    // The official card is gone: no more reads.
    view.rerender([custom]);
    expect(view.result.current.state).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(reads()).toBe(3);
    view.rerender([official("c", "codebuddy_oauth", "a")]);
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    const before = reads();
    expect(before).toBeGreaterThan(3);
    view.unmount();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(reads()).toBe(before);
  });

  it("re-reads WorkBuddy's accounts and running state every 5 s", async () => {
    vi.useFakeTimers();
    let running = false;
    const { bridge, view } = hook({
      auth_get_status: () => ({ accounts: [{ id: "a", login: "a" }], default_account_id: "a" }),
      workbuddy_account_live_state: () => ({ running }),
    }, "workbuddy", [official("w", "workbuddy_account", "a")]);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(view.result.current.state).toMatchObject({ currentId: "a", running: false });
    running = true;
    await act(() => vi.advanceTimersByTimeAsync(4_900));
    expect(view.result.current.state?.running).toBe(false);
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(view.result.current.state?.running).toBe(true);
    expect(bridge.named("auth_get_status")).toHaveLength(2);
    expect(bridge.named("workbuddy_account_live_state")).toHaveLength(2);
    view.unmount();
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    expect(bridge.named("workbuddy_account_live_state")).toHaveLength(2);
  });
});
