// The panels against the fake bridge: the soft dialog then "Save anyway", the conflict dialog's
// resubmission, a conflict from an earlier opening, and preset links that are not web addresses.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { Toaster } from "sonner";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { i18nReady, syncLanguageFromSettings } from "../../i18n";
import { createQueryClient, qk } from "../../lib/api/queries";
import { ConfirmProvider } from "../../shell/confirm";
import { installFakeBridge } from "../../test/fakeBridge";
import { AddProviderPanel, EditProviderPanel } from "./ProviderPanels";
import { KeyLink } from "./ProviderForm";
import { APP_IDS } from "../../app/tools";
import { presetsFor } from "../presets/tables";

beforeAll(async () => {
  await i18nReady;
  await syncLanguageFromSettings("en");
});
afterEach(cleanup);

function wrap(ui: React.ReactNode) {
  return render(
    <QueryClientProvider client={createQueryClient()}>
      <ConfirmProvider>{ui}</ConfirmProvider>
      <Toaster />
    </QueryClientProvider>,
  );
}

const CONFLICT = JSON.stringify({ code: "LIVE_EDIT_CONFLICT", keys: ["env.ANTHROPIC_MODEL"] });

// The panels mount CodeMirror; on a loaded machine that takes longer than the default 5 s.
describe("provider panels", { timeout: 30_000 }, () => {
  it("a custom Claude card with only a name shows both soft issues; Save anyway stores it with the editor base", async () => {
    const live = { env: { ANTHROPIC_MODEL: "m" }, permissions: { allow: [] } };
    const bridge = installFakeBridge({ get_provider_editor_view: () => ({ settings: live, inactive: [] }), add_provider: () => true });
    let closed = 0;
    wrap(<AddProviderPanel app="claude" onClose={() => closed++} />);
    fireEvent.click(await screen.findByText("Custom Configuration"));
    fireEvent.change(screen.getByPlaceholderText("e.g., Claude Official"), { target: { value: "Mine" } });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await screen.findByText("Configuration has the following issues");
    expect(screen.getByText("API endpoint is required for non-official providers")).toBeTruthy();
    expect(screen.getByText("API Key is required for non-official providers")).toBeTruthy();
    expect(bridge.named("add_provider")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Save anyway" }));
    await waitFor(() => expect(bridge.named("add_provider")).toHaveLength(1));
    const args = bridge.named("add_provider")[0].args as any;
    expect(args.provider).toMatchObject({ name: "Mine", category: "custom" });
    expect(args.provider.settingsConfig.permissions).toEqual({ allow: [] });
    expect(args.editorSave).toEqual({ base: live, onConflict: "refuse" });
    await waitFor(() => expect(closed).toBe(1));
  });

  it("a hard error stops the save before the soft dialog", async () => {
    const bridge = installFakeBridge({ get_provider_editor_view: () => ({ settings: {} }) });
    wrap(<AddProviderPanel app="claude" onClose={() => {}} />);
    fireEvent.click(await screen.findByText("Custom Configuration"));
    fireEvent.click(screen.getByText("Advanced Options"));
    fireEvent.change(screen.getByPlaceholderText("1"), { target: { value: "2000" } });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await screen.findByText("Enter a number from 0 to 1000, or leave blank for 1×.");
    expect(screen.queryByText("Configuration has the following issues")).toBeNull();
    expect(bridge.named("add_provider")).toHaveLength(0);
  });

  it("a live-edit conflict lists the keys; Keep external changes resubmits with keepTheirs", async () => {
    const settings = { env: { ANTHROPIC_BASE_URL: "https://x", ANTHROPIC_AUTH_TOKEN: "k" } };
    let calls = 0;
    const bridge = installFakeBridge({
      get_provider_editor_view: () => ({ settings }),
      update_provider: () => {
        if (calls++ === 0) throw CONFLICT;
        return true;
      },
    });
    const provider = { id: "p", name: "P", settingsConfig: settings };
    wrap(<EditProviderPanel app="claude" provider={provider} isCurrent onClose={() => {}} />);
    await screen.findByText(/This is the provider in use/);
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await screen.findByText("The config file changed while you were editing");
    expect(screen.getByText("env.ANTHROPIC_MODEL").className).toContain("font-mono");
    fireEvent.click(screen.getByRole("button", { name: "Keep external changes" }));
    await waitFor(() => expect(bridge.named("update_provider")).toHaveLength(2));
    const [first, second] = bridge.named("update_provider").map((c) => c.args as any);
    expect(first.editorSave).toEqual({ base: settings, onConflict: "refuse" });
    expect(second.editorSave).toEqual({ base: settings, onConflict: "keepTheirs" });
    expect(second.originalId).toBe("p");
  });

  it("a conflict answered after the panel was reopened opens no dialog", async () => {
    const settings = { env: { ANTHROPIC_BASE_URL: "https://x", ANTHROPIC_AUTH_TOKEN: "k" } };
    let release: (v: unknown) => void = () => {};
    installFakeBridge({
      get_provider_editor_view: () => ({ settings }),
      update_provider: () => new Promise((_, reject) => (release = () => reject(CONFLICT))),
    });
    const a = { id: "a", name: "A", settingsConfig: settings };
    const view = wrap(<EditProviderPanel app="claude" provider={a} isCurrent={false} onClose={() => {}} />);
    fireEvent.click(await screen.findByRole("button", { name: "Save" }));
    view.rerender(
      <QueryClientProvider client={createQueryClient()}>
        <ConfirmProvider>
          <EditProviderPanel app="claude" provider={{ ...a, id: "b", name: "B" }} isCurrent={false} onClose={() => {}} />
        </ConfirmProvider>
      </QueryClientProvider>,
    );
    await screen.findByText("Edit B");
    release(null);
    await new Promise((r) => setTimeout(r, 50));
    expect(screen.queryByText("The config file changed while you were editing")).toBeNull();
  });

  it("model fetching maps failures to their texts and opens the picker with its counter", async () => {
    const settings = { env: { ANTHROPIC_BASE_URL: "https://x", ANTHROPIC_AUTH_TOKEN: "k" } };
    let fail = true;
    const bridge = installFakeBridge({
      get_provider_editor_view: () => ({ settings }),
      fetch_models_for_config: () => {
        if (fail) throw "HTTP 401 Unauthorized";
        return [{ id: "a", reasoning: true }, "b", "a"];
      },
    });
    wrap(<EditProviderPanel app="claude" provider={{ id: "p", name: "P", settingsConfig: settings }} isCurrent={false} onClose={() => {}} />);
    fireEvent.click(await screen.findByRole("button", { name: "Fetch Models" }));
    await screen.findByText("API Key is invalid or lacks permission");
    expect(bridge.named("fetch_models_for_config")[0].args).toMatchObject({ baseUrl: "https://x", apiKey: "k", apiFormat: "anthropic" });
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Fetch Models" }));
    await screen.findByText("Found 2 models");
    expect(screen.getByText("0 of 2 selected")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Select all" }));
    expect(screen.getByText("2 of 2 selected")).toBeTruthy();
    expect(screen.getByText("Reasoning")).toBeTruthy();
  });

  it("Escape leaves a field alone and asks before dropping edits", async () => {
    installFakeBridge({ get_provider_editor_view: () => ({ settings: {} }) });
    let closed = 0;
    wrap(<AddProviderPanel app="claude" onClose={() => closed++} />);
    fireEvent.click(await screen.findByText("Custom Configuration"));
    const name = screen.getByPlaceholderText("e.g., Claude Official");
    fireEvent.change(name, { target: { value: "Edited" } });
    name.focus();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByText("Unsaved changes")).toBeNull();
    name.blur();
    fireEvent.keyDown(window, { key: "Escape" });
    await screen.findByText("Unsaved changes");
    fireEvent.click(screen.getByRole("button", { name: "Keep editing" }));
    await waitFor(() => expect(screen.queryByText("Unsaved changes")).toBeNull());
    expect(closed).toBe(0);
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.click(await screen.findByRole("button", { name: "Discard and leave" }));
    await waitFor(() => expect(closed).toBe(1));
  });

  it.each(APP_IDS.map((a) => [a]))("the %s form opens for a blank card and for its first preset", async (app) => {
    installFakeBridge({ get_provider_editor_view: () => ({ settings: {} }), auth_get_status: () => ({ authenticated: false, accounts: [] }) });
    const first = presetsFor(app)[0];
    const view = wrap(<AddProviderPanel app={app} onClose={() => {}} />);
    if (presetsFor(app).length > 0) fireEvent.click(await screen.findByText("Custom Configuration"));
    expect((await screen.findAllByRole("button", { name: "Add" })).length).toBeGreaterThan(0);
    if (first) {
      view.unmount();
      wrap(<AddProviderPanel app={app} onClose={() => {}} />);
      const rows = await screen.findAllByText(first.name);
      fireEvent.click(rows[0]);
      expect((await screen.findAllByRole("button", { name: "Add" })).length).toBeGreaterThan(0);
    }
  });

  it("an official Claude card's account link asks the host to open the sign-in centre; other cards have none", async () => {
    installFakeBridge({
      get_provider_editor_view: () => ({ settings: {} }),
      auth_get_status: () => ({ authenticated: true, accounts: [{ id: "a1", login: "me@example.org" }] }),
      get_claude_login_switch: () => "normal",
    });
    let opened = 0;
    const official = { id: "o", name: "Claude Official", category: "official", settingsConfig: { env: {} } };
    const view = wrap(<EditProviderPanel app="claude" provider={official} isCurrent={false} onManageAccounts={() => opened++} onClose={() => {}} />);
    await screen.findByText("Follow Claude Code login");
    fireEvent.click(screen.getByRole("button", { name: "Add or manage Claude accounts" }));
    expect(opened).toBe(1);
    view.unmount();
    const custom = { id: "c", name: "C", settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://x", ANTHROPIC_AUTH_TOKEN: "k" } } };
    wrap(<EditProviderPanel app="claude" provider={custom} isCurrent={false} onManageAccounts={() => opened++} onClose={() => {}} />);
    await screen.findByRole("button", { name: "Save" });
    expect(screen.queryByRole("button", { name: "Add or manage Claude accounts" })).toBeNull();
  });

  it("an official CodeBuddy card adds CodeBuddy's current sign-in as its account and links to its group", async () => {
    const accounts: { id: string; login: string }[] = [];
    const bridge = installFakeBridge({
      get_provider_editor_view: () => ({ settings: {} }),
      auth_get_status: () => ({ authenticated: accounts.length > 0, accounts, ...(accounts.length ? {} : { uncollected_login: "cb@example.org" }) }),
      codebuddy_account_import_current: () => {
        accounts.push({ id: "cb-1", login: "cb@example.org" });
        return accounts[0];
      },
    });
    const asked: (string | undefined)[] = [];
    const official = { id: "o", name: "CodeBuddy Official", category: "official", settingsConfig: {} };
    wrap(<EditProviderPanel app="codebuddy" provider={official} isCurrent={false} onManageAccounts={(k) => asked.push(k)} onClose={() => {}} />);
    fireEvent.click(await screen.findByRole("button", { name: "Add current sign-in (cb@example.org)" }));
    await screen.findByText("Imported cb@example.org.");
    expect(bridge.named("codebuddy_account_import_current")).toHaveLength(1);
    await waitFor(() => expect(screen.queryByRole("button", { name: /Add current sign-in/ })).toBeNull());
    expect((screen.getByRole("option", { name: "cb@example.org" }) as HTMLOptionElement).selected).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Manage CodeBuddy accounts" }));
    expect(asked).toEqual(["codebuddy_oauth"]);
  });

  it("a chosen GitHub account removed while the form is open is no longer chosen; one never listed stays", async () => {
    let accounts = [{ id: "gh-1", login: "octo" }, { id: "gh-2", login: "hubot" }];
    installFakeBridge({ get_provider_editor_view: () => ({ settings: {} }), auth_get_status: () => ({ authenticated: true, accounts }) });
    const qc = createQueryClient();
    const card = (id: string, accountId: string) => ({
      id, name: "Copilot", settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://api.githubcopilot.com" } }, meta: { providerType: "github_copilot", githubAccountId: accountId },
    });
    const view = render(
      <QueryClientProvider client={qc}>
        <ConfirmProvider><EditProviderPanel app="claude" provider={card("c", "gh-2")} isCurrent={false} onClose={() => {}} /></ConfirmProvider>
      </QueryClientProvider>,
    );
    const select = () => screen.getByLabelText("Sign-in method") as HTMLSelectElement;
    await waitFor(() => expect(select().value).toBe("gh-2"));
    accounts = [accounts[0]];
    await qc.invalidateQueries({ queryKey: qk.managedAuthStatus("github_copilot") });
    await waitFor(() => expect(select().value).toBe("__follow"));
    expect(screen.queryByText("Account not on this computer")).toBeNull();
    view.unmount();

    // A stored choice of an account this computer does not have is shown as such, not dropped.
    render(
      <QueryClientProvider client={createQueryClient()}>
        <ConfirmProvider><EditProviderPanel app="claude" provider={card("d", "gh-9")} isCurrent={false} onClose={() => {}} /></ConfirmProvider>
      </QueryClientProvider>,
    );
    expect(await screen.findByRole("option", { name: "Account not on this computer" })).toBeTruthy();
    expect(select().value).toBe("gh-9");
  });

  it("opens the Get API Key page only for web addresses", () => {
    installFakeBridge({ open_external: () => null });
    const { container } = render(
      <>
        <KeyLink url="javascript:alert(1)" label="Get API Key" />
        <KeyLink url="https://platform.example/keys" label="Get API Key" />
      </>,
    );
    const links = container.querySelectorAll("a");
    expect(links).toHaveLength(1);
    expect(links[0].getAttribute("href")).toBe("https://platform.example/keys");
    expect(screen.getByText("Get API Key: javascript:alert(1)")).toBeTruthy();
  });
});
