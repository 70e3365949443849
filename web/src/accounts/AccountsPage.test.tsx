// The sign-in centre against a fake bridge: a GitHub sign-in from start to the new row, the
// browser preference, re-sign-in outcomes, the Enterprise domain and leaving the page.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { Toaster } from "sonner";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { i18nReady, syncLanguageFromSettings } from "../i18n";
import { createQueryClient } from "../lib/api/queries";
import { ConfirmProvider } from "../shell/confirm";
import { installFakeBridge } from "../test/fakeBridge";
import type { AppId } from "../app/tools";
import { AccountsPage } from "./AccountsPage";
import type { KindId } from "./kinds";

beforeAll(async () => {
  await i18nReady;
  await syncLanguageFromSettings("en");
});
beforeEach(() => localStorage.clear());
afterEach(cleanup);

type Account = { id: string; login: string; is_default?: boolean };

// A back end with managed accounts per kind; a poll hands out the next queued account.
function backend(initial: Partial<Record<string, Account[]>> = {}, extra: Record<string, (a: any) => unknown> = {}) {
  const accounts: Record<string, Account[]> = { github_copilot: [], codex_oauth: [], xai_oauth: [], claude_official: [], ...initial };
  const next: Account[] = [];
  const answers: Record<string, (a: any) => unknown> = {
    get_settings: () => ({}),
    get_claude_login_switch: () => ({ active: true, blocked: null }),
    auth_get_status: ({ authProvider }) => ({ provider: authProvider, accounts: accounts[authProvider] ?? [], default_account_id: null, migration_error: null }),
    auth_start_login: ({ authProvider }) => ({ provider: authProvider, device_code: "dc-1", user_code: "WXYZ-1234", verification_uri: "https://github.com/login/device", expires_in: 900, interval: 5, browser_opened: false }),
    auth_poll_for_account: ({ authProvider }) => {
      const a = next.shift();
      if (!a) return null;
      const list = accounts[authProvider];
      const i = list.findIndex((x) => x.id === a.id);
      if (i >= 0) list[i] = a;
      else list.push(a);
      return a;
    },
    auth_cancel_login: () => true,
    open_external: () => null,
    copy_text_to_clipboard: () => null,
    get_codex_oauth_quota: () => ({ success: true, tiers: [] }),
    get_xai_oauth_quota: () => ({ success: true, tiers: [] }),
    get_claude_account_quota: () => ({ success: true, tiers: [] }),
    ...extra,
  };
  return { accounts, next, answers };
}

function renderPage(sidebar: AppId[], answers: Record<string, (a: any) => unknown>, openedFor?: KindId) {
  const bridge = installFakeBridge(answers);
  const view = render(
    <QueryClientProvider client={createQueryClient()}>
      <ConfirmProvider>
        <AccountsPage sidebar={sidebar} openedFor={openedFor} />
        <Toaster />
      </ConfirmProvider>
    </QueryClientProvider>,
  );
  return { bridge, view };
}

const group = (kind: string) => screen.getByTestId(`account-group-${kind}`);

describe("sign-in centre", () => {
  it("orders groups by the sidebar and shows a kind it was opened for", async () => {
    renderPage(["copilot", "grokbuild"], backend().answers, "claude_official");
    await screen.findByText("No GitHub Copilot account signed in yet.");
    const kinds = screen.getAllByTestId(/^account-group-/).map((e) => e.dataset.kind);
    expect(kinds).toEqual(["github_copilot", "xai_oauth", "claude_official"]);
  });

  it("signs in to GitHub: the code is shown and copied, the page opened, the account listed", async () => {
    const be = backend();
    const { bridge } = renderPage(["copilot"], be.answers);
    await screen.findByText("No GitHub Copilot account signed in yet.");
    fireEvent.click(within(group("github_copilot")).getByRole("button", { name: "Login with GitHub" }));
    expect(await screen.findByTestId("user-code")).toHaveProperty("textContent", "WXYZ-1234");
    expect(bridge.named("auth_start_login")[0].args).toMatchObject({ authProvider: "github_copilot", githubDomain: null, targetAccountId: null });
    await waitFor(() => expect(bridge.named("open_external").map((c) => c.args?.url)).toEqual(["https://github.com/login/device"]));
    expect(bridge.named("copy_text_to_clipboard").map((c) => c.args?.text)).toEqual(["WXYZ-1234"]);
    // Polled at once; the next poll brings the account only after the interval, which the
    // flow tests cover, so the test hands the account to the first poll of a second sign-in.
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByTestId("signin-box")).toBeNull());
    be.next.push({ id: "gh-1", login: "octo" });
    fireEvent.click(within(group("github_copilot")).getByRole("button", { name: "Login with GitHub" }));
    expect(await screen.findByText("GitHub Copilot account added.")).toBeTruthy();
    expect(await within(group("github_copilot")).findByText("octo")).toBeTruthy();
    expect(screen.queryByTestId("signin-box")).toBeNull();
  });

  it("with the browser preference off copies only the link, and Claude signs in by copy-link", async () => {
    localStorage.setItem("tallowby.authCenter.openBrowser", "0");
    const be = backend({}, {
      auth_start_login: ({ authProvider }) => ({ provider: authProvider, device_code: "flow-c", user_code: "", verification_uri: "https://claude.ai/oauth?x=1", expires_in: 600, interval: 0, browser_opened: false }),
    });
    const { bridge } = renderPage(["claude"], be.answers);
    await screen.findByText("No Claude account signed in yet.");
    fireEvent.click(within(group("claude_official")).getByRole("button", { name: "Add account" }));
    expect(await screen.findByText(/Sign-in link copied\. Open it in the browser you want to use/)).toBeTruthy();
    expect(bridge.named("auth_start_login").find((c) => c.args?.authProvider === "claude_official")?.args).toMatchObject({ loginMethod: "copy_link" });
    // The box's note is drawn before the copy, which runs once the flow is polling.
    await waitFor(() => expect(bridge.named("copy_text_to_clipboard").map((c) => c.args?.text)).toEqual(["https://claude.ai/oauth?x=1"]));
    expect(await screen.findByText("Sign-in link copied.")).toBeTruthy();
    expect(bridge.named("open_external")).toHaveLength(0);
    fireEvent.click(screen.getByText("Didn't come back here after authorizing?"));
    fireEvent.change(screen.getByLabelText("Authorization code or address"), { target: { value: "code#state" } });
    fireEvent.click(screen.getByRole("button", { name: "Submit" }));
    await waitFor(() => expect(bridge.named("claude_account_submit_paste")).toHaveLength(1));
    expect(bridge.named("claude_account_submit_paste")[0].args).toEqual({ flowId: "flow-c", pasted: "code#state" });
  });

  it.each([
    ["the same account", { id: "c-1", login: "ann@x" }, "Signed in again as ann@x."],
    ["a new account", { id: "c-9", login: "zed@x" }, "You signed in to a different account than ann@x. zed@x was added as a new account."],
    ["another listed account", { id: "c-2", login: "bob@x" }, "You signed in to a different account than ann@x. bob@x is already in the list; its copy was updated."],
  ])("re-signing ChatGPT's first account into %s says so", async (_, comes, text) => {
    const be = backend({ codex_oauth: [{ id: "c-1", login: "ann@x", is_default: true }, { id: "c-2", login: "bob@x" }] });
    be.next.push(comes);
    const { bridge } = renderPage(["codex"], be.answers);
    fireEvent.click(await screen.findByRole("button", { name: "More actions for ann@x" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Sign in again" }));
    expect(await screen.findByText(text)).toBeTruthy();
    expect(bridge.named("auth_start_login")[0].args).toMatchObject({ authProvider: "codex_oauth", targetAccountId: "c-1", loginMethod: "browser" });
  });

  it("asks for the Enterprise domain first and sends it without scheme or slash", async () => {
    const { bridge } = renderPage(["copilot"], backend().answers);
    await screen.findByText("No GitHub Copilot account signed in yet.");
    fireEvent.change(screen.getByLabelText("Deployment"), { target: { value: "enterprise" } });
    fireEvent.click(screen.getByRole("button", { name: "Login with GitHub" }));
    expect(await screen.findByText(/Enter the enterprise domain first/)).toBeTruthy();
    expect(bridge.named("auth_start_login")).toHaveLength(0);
    fireEvent.change(screen.getByLabelText("Enterprise domain"), { target: { value: "https://ghe.corp.example/" } });
    fireEvent.click(screen.getByRole("button", { name: "Login with GitHub" }));
    await waitFor(() => expect(bridge.named("auth_start_login")).toHaveLength(1));
    expect(bridge.named("auth_start_login")[0].args).toMatchObject({ githubDomain: "ghe.corp.example" });
    await waitFor(() => expect(bridge.named("auth_poll_for_account")[0]?.args).toMatchObject({ githubDomain: "ghe.corp.example" }));
  });

  it("disables adding while a sign-in runs, and leaving the page cancels it", async () => {
    const { bridge, view } = renderPage(["codex"], backend().answers);
    await screen.findByText("No ChatGPT account signed in yet.");
    const add = within(group("codex_oauth")).getByRole("button", { name: "Add account" });
    fireEvent.click(add);
    await screen.findByTestId("signin-box");
    expect(add).toHaveProperty("disabled", true);
    expect(add.getAttribute("title")).toBe("Finish or cancel the sign-in in progress first");
    view.unmount();
    await waitFor(() => expect(bridge.named("auth_cancel_login").map((c) => c.args)).toEqual([{ authProvider: "codex_oauth", deviceCode: "dc-1" }]));
  });

  it("switches FAST mode on an official Codex card", async () => {
    const official = { id: "codex-official", name: "OpenAI Official", category: "official", settingsConfig: { auth: {}, config: "" }, meta: { authBinding: { source: "managed_account" } } };
    const { bridge } = renderPage(["codex"], backend({}, {
      get_providers: () => ({ [official.id]: official, custom: { id: "custom", name: "Mine", settingsConfig: { config: 'base_url = "https://x"' } } }),
      get_current_provider: () => official.id,
      update_provider: () => true,
    }).answers);
    fireEvent.click(await screen.findByRole("switch", { name: "FAST mode for OpenAI Official" }));
    expect(screen.queryByRole("switch", { name: "FAST mode for Mine" })).toBeNull();
    expect(await screen.findByText("FAST mode on for OpenAI Official")).toBeTruthy();
    expect(bridge.named("update_provider")[0].args).toMatchObject({ app: "codex", originalId: official.id, provider: { id: official.id, meta: { codexFastMode: true, authBinding: { source: "managed_account" } } } });
  });

  it("a ChatGPT sign-in of an account already stored says to use the existing one", async () => {
    const be = backend({ codex_oauth: [{ id: "c-1", login: "ann@x" }] }, {
      auth_poll_for_account: () => { throw "codex_oauth_duplicate_account"; },
    });
    const { bridge } = renderPage(["codex"], be.answers);
    await screen.findByText("ann@x");
    fireEvent.click(within(group("codex_oauth")).getByRole("button", { name: "Add account" }));
    const box = await screen.findByTestId("signin-error");
    expect(within(box).getByText("This ChatGPT account has already been added. Use the existing account.")).toBeTruthy();
    expect(within(box).queryByText("codex_oauth_duplicate_account")).toBeNull();
    expect(bridge.named("auth_cancel_login").map((c) => c.args)).toEqual([{ authProvider: "codex_oauth", deviceCode: "dc-1" }]);
  });

  it("offers CodeBuddy's current sign-in that isn't saved yet, and saves it", async () => {
    const be = backend({ codebuddy_oauth: [] }, {
      codebuddy_account_live: () => ({ state: be.accounts.codebuddy_oauth.length ? "collected" : "uncollected", account_id: "k-1", label: "cb@x", domain: null }),
      codebuddy_account_import_current: () => { be.accounts.codebuddy_oauth.push({ id: "k-1", login: "cb@x" }); return null; },
    });
    const { bridge } = renderPage(["codebuddy"], be.answers);
    expect(await screen.findByText("CodeBuddy is signed in with cb@x, which hasn't been added here.")).toBeTruthy();
    fireEvent.click(within(group("codebuddy_oauth")).getByRole("button", { name: "Add current account" }));
    expect(await screen.findByText("Imported cb@x.")).toBeTruthy();
    expect(await within(group("codebuddy_oauth")).findByText("cb@x")).toBeTruthy();
    expect(screen.queryByText(/which hasn't been added here/)).toBeNull();
    expect(bridge.named("codebuddy_account_import_current")).toHaveLength(1);
  });

  it("shows a start failure in the group and removes an account after confirming", async () => {
    const be = backend({ xai_oauth: [{ id: "x-1", login: "grok@x" }] }, {
      auth_start_login: () => { throw "device endpoint unreachable"; },
      auth_remove_account: ({ accountId }) => { be.accounts.xai_oauth = be.accounts.xai_oauth.filter((a) => a.id !== accountId); return null; },
    });
    const { bridge } = renderPage(["grokbuild"], be.answers);
    fireEvent.click(within(group("xai_oauth")).getByRole("button", { name: "Add account" }));
    expect(await screen.findByText("device endpoint unreachable")).toBeTruthy();
    expect(screen.getByText("Sign-in didn't finish")).toBeTruthy();
    fireEvent.click(await screen.findByRole("button", { name: "More actions for grok@x" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Delete account" }));
    fireEvent.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Delete account" }));
    expect(await screen.findByText("Account removed")).toBeTruthy();
    expect(bridge.named("auth_remove_account")[0].args).toEqual({ authProvider: "xai_oauth", accountId: "x-1" });
    expect(await screen.findByText("No xAI account signed in yet.")).toBeTruthy();
  });
});
