// The providers page against a fake bridge: stored and imported text is never markup, only web
// links reach the system opener, and deletes are confirmed.
import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import i18n, { i18nReady, syncLanguageFromSettings } from "../i18n";
import { renderProvidersPage } from "./renderProvidersPage";

beforeAll(async () => {
  await i18nReady;
  await syncLanguageFromSettings("en");
});
afterEach(cleanup);

const renderPage = renderProvidersPage;

describe("providers page", () => {
  it("renders names, notes and errors as text, never as markup", async () => {
    renderPage("claude", {
      get_providers: () => ({ p: { id: "p", name: '<img src=x onerror="window.__hit=1">', notes: "<b>bold</b>" } }),
      get_current_provider: () => "p",
      get_unreadable_providers: () => [{ id: "u", name: "<i>u</i>", error: "<script>bad()</script>" }],
    });
    await screen.findByText('<img src=x onerror="window.__hit=1">');
    expect(document.querySelector("img")).toBeNull();
    expect(document.querySelector("b")).toBeNull();
    expect(document.querySelector("script")).toBeNull();
    expect(screen.getByText("<b>bold</b>")).toBeTruthy();
    expect(screen.getByText("“<i>u</i>” can't be read")).toBeTruthy();
  });

  it("opens only web links; other schemes stay plain text", async () => {
    const bridge = renderPage("claude", {
      get_providers: () => ({
        w: { id: "w", name: "Web", websiteUrl: "https://example.com/x", sortIndex: 0 },
        f: { id: "f", name: "File", websiteUrl: "file:///etc/passwd", sortIndex: 1 },
        d: { id: "d", name: "Deep", websiteUrl: "quillmark-tallowby://v1/import?resource=provider", sortIndex: 2 },
      }),
      get_current_provider: () => "w",
      open_external: () => null,
    });
    const link = await screen.findByRole("link", { name: "https://example.com/x" });
    expect(screen.getAllByRole("link")).toHaveLength(1);
    fireEvent.click(screen.getByText("file:///etc/passwd"));
    fireEvent.click(screen.getByText("quillmark-tallowby://v1/import?resource=provider"));
    fireEvent.click(link);
    expect(bridge.named("open_external").map((c) => c.args)).toEqual([{ url: "https://example.com/x" }]);
  });

  it("deletes only after confirmation", async () => {
    const bridge = renderPage("opencode", {
      get_providers: () => ({ a: { id: "a", name: "Alpha" } }),
      get_current_provider: () => "",
      get_opencode_live_provider_ids: () => [],
      get_opencode_default_model: () => "",
      delete_provider: () => null,
      update_tray_menu: () => null,
    });
    const card = (await screen.findByText("Alpha")).closest("[data-provider-id]") as HTMLElement;
    expect(within(card).getByText("Add")).toBeTruthy();
    await act(async () => {
      fireEvent.pointerDown(within(card).getByLabelText("More actions for Alpha"), { button: 0, ctrlKey: false });
    });
    fireEvent.click(await screen.findByText("Delete"));
    const dialog = await screen.findByRole("alertdialog");
    expect(within(dialog).getByText('Are you sure you want to delete provider "Alpha"? This action cannot be undone.')).toBeTruthy();
    expect(bridge.named("delete_provider")).toHaveLength(0);
    fireEvent.click(within(dialog).getByText("Delete"));
    await waitFor(() => expect(bridge.named("delete_provider").map((c) => c.args)).toEqual([{ id: "a", app: "opencode" }]));
  });

  it("a switch moves the in-use mark to the new current card", async () => {
    let current = "a";
    const bridge = renderPage("claude", {
      get_providers: () => ({
        a: { id: "a", name: "Alpha", sortIndex: 0, settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://a" } } },
        b: { id: "b", name: "Beta", sortIndex: 1, settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://b" } } },
      }),
      get_current_provider: () => current,
      switch_provider: ({ id }) => { current = id; return {}; },
      update_tray_menu: () => null,
    });
    const beta = (await screen.findByText("Beta")).closest("[data-provider-id]") as HTMLElement;
    fireEvent.click(within(beta).getByText("Switch"));
    await waitFor(() => expect(within(beta).getByTestId("provider-status").textContent).toContain("In use"));
    const alpha = screen.getByText("Alpha").closest("[data-provider-id]") as HTMLElement;
    expect(within(alpha).getByText("Switch")).toBeTruthy();
    expect(bridge.named("switch_provider").map((c) => c.args)).toEqual([{ id: "b", app: "claude" }]);
  });

  it("a mode command that is not built leaves the tool direct with its current card in use", async () => {
    renderPage("claude", {
      get_providers: () => ({ a: { id: "a", name: "Alpha", settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://a" } } } }),
      get_current_provider: () => "a",
    });
    const card = (await screen.findByText("Alpha")).closest("[data-provider-id]") as HTMLElement;
    await waitFor(() => expect(within(card).getByTestId("provider-status").textContent).toContain("In use"));
    expect(i18n.language).toBe("en");
  });

  it("starting routing from the Routing tab asks, sends the picked route, and keeps a failure in the dialog", async () => {
    const bridge = renderPage("claude", {
      get_providers: () => ({
        a: { id: "a", name: "Alpha", sortIndex: 0, settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://a" } } },
        o: { id: "o", name: "Official", sortIndex: 1, category: "official" },
      }),
      get_current_provider: () => "a",
      set_proxy_takeover_for_app: () => { throw "启动代理服务器失败: address in use"; },
    });
    await screen.findByText("Alpha");
    fireEvent.click(screen.getByRole("tab", { name: /Routing/ }));
    fireEvent.click(await screen.findByRole("button", { name: "Start routing" }));
    const dialog = await screen.findByTestId("mode-dialog");
    expect(within(dialog).getByText("Use routing for Claude Code?")).toBeTruthy();
    // The official card can't be routed, so it is not offered.
    expect(within(dialog).getAllByRole("option").map((o) => o.textContent)).toEqual(["Alpha"]);
    fireEvent.click(within(dialog).getByRole("button", { name: "Start routing" }));
    await within(dialog).findByText("启动代理服务器失败: address in use");
    expect(bridge.named("set_proxy_takeover_for_app").map((c) => c.args)).toEqual([
      { appType: "claude", enabled: true, stack: false, route: "a" },
    ]);
  });

  it("a card that needs routing asks before a direct switch, which still goes ahead when chosen", async () => {
    const bridge = renderPage("claude", {
      get_providers: () => ({
        a: { id: "a", name: "Alpha", sortIndex: 0, settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://a" } } },
        c: { id: "c", name: "Chat", sortIndex: 1, settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://c" } }, meta: { apiFormat: "openai_chat" } },
      }),
      get_current_provider: () => "a",
      switch_provider: () => ({}),
      update_tray_menu: () => null,
    });
    const chat = (await screen.findByText("Chat")).closest("[data-provider-id]") as HTMLElement;
    expect(within(chat).getByText("Needs routing").getAttribute("title")).toBe("uses OpenAI Chat API format");
    fireEvent.click(within(chat).getByText("Switch"));
    const dialog = await screen.findByRole("alertdialog");
    expect(bridge.named("switch_provider")).toHaveLength(0);
    fireEvent.click(within(dialog).getByText("Switch directly anyway"));
    await waitFor(() => expect(bridge.named("switch_provider").map((c) => c.args)).toEqual([{ id: "c", app: "claude" }]));
  });

  it("shows a card's usage-script result and keeps it through a transient failure on refresh", async () => {
    const answers = [
      { success: true, data: [{ planName: "Pay", remaining: 3, total: 10, unit: "USD" }] },
      { success: false, error: "network error: connection reset" },
    ];
    const bridge = renderPage("claude", {
      get_providers: () => ({
        a: { id: "a", name: "Alpha", settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://a" } }, meta: { usage_script: { enabled: true } } },
      }),
      get_current_provider: () => "a",
      queryProviderUsage: () => answers.shift(),
    });
    const quota = await screen.findByTestId("quota-inline");
    await waitFor(() => expect(quota.textContent).toContain("Balance 3.00 USD"));
    fireEvent.click(quota);
    await waitFor(() => expect(bridge.named("queryProviderUsage")).toHaveLength(2));
    expect(screen.getByTestId("quota-inline").textContent).toContain("Balance 3.00 USD");
    expect(bridge.named("queryProviderUsage")[0].args).toEqual({ providerId: "a", app: "claude" });
  });

  it("a routed mode that failed to reconnect is reported on its tool until dismissed", async () => {
    const bridge = renderPage("codex", {
      get_providers: () => ({}),
      get_current_provider: () => "",
      take_startup_attach_failures: () => [{ appType: "codex", stack: false, error: "port 15721 taken" }, { appType: "claude", stack: true }],
    });
    const notice = await screen.findByTestId("attach-failure");
    expect(notice.textContent).toContain("Routing couldn't reconnect last time, so Codex went back to direct.");
    expect(notice.textContent).toContain("port 15721 taken");
    fireEvent.click(within(notice).getByLabelText("Close"));
    await waitFor(() => expect(screen.queryByTestId("attach-failure")).toBeNull());
    expect(bridge.named("take_startup_attach_failures")).toHaveLength(1);
  });
});

describe("switch-mode notices and sheets", () => {
  const codexStack = (extra: Record<string, unknown>) => ({
    get_providers: () => ({ r: { id: "r", name: "Relay", settingsConfig: { config: 'base_url = "https://r.example/v1"' } } }),
    get_current_provider: () => "r",
    get_app_mode: () => ({ mode: "stack", routeProviderId: "r", directProviderId: "r", attached: true }),
    get_proxy_status: () => ({ running: true }),
    ...extra,
  });

  it("Codex's catalog and stale-client notices, and dismissing the stale one for its revision", async () => {
    const bridge = renderPage("codex", codexStack({
      get_proxy_stack: () => ({
        members: [], notice: "officialModelsUnavailable", noticeReasons: ["noLogin", "noCli"],
        staleClients: { daemon: true, others: false, unverified: true }, staleRevision: "rev-1", subagentModels: [],
      }),
      acknowledge_codex_stale_clients: () => null,
      restart_codex_app_server_daemon: () => "notRunning",
    }));
    const stackNotice = await screen.findByTestId("stack-notice");
    expect(stackNotice.textContent).toContain("Codex's official model list is unavailable");
    expect(stackNotice.textContent).toContain("Codex isn't signed in.");
    expect(stackNotice.textContent).toContain("The Codex CLI wasn't found.");
    const stale = screen.getByTestId("stale-clients-notice");
    fireEvent.click(within(stale).getByText("Restart app server"));
    await waitFor(() => expect(bridge.named("restart_codex_app_server_daemon")).toHaveLength(1));
    // The notice's buttons wait while the restart runs.
    const close = within(stale).getByLabelText("Close") as HTMLButtonElement;
    await waitFor(() => expect(close.disabled).toBe(false));
    fireEvent.click(close);
    await waitFor(() => expect(screen.queryByTestId("stale-clients-notice")).toBeNull());
    expect(bridge.named("acknowledge_codex_stale_clients")).toHaveLength(1);
  });

  it("entering Aggregation on Codex saves a changed sub-agent choice before taking over", async () => {
    const bridge = renderPage("codex", {
      get_settings: () => ({ codexStackSubagentModel: "r/m1", codexStackSubagentReasoningEffort: "high" }),
      get_providers: () => ({ r: { id: "r", name: "Relay", settingsConfig: { config: 'base_url = "https://r.example/v1"' } } }),
      get_current_provider: () => "r",
      get_proxy_stack: () => ({
        members: [], subagentModels: [{ id: "r/m1", efforts: ["low", "high"], defaultEffort: "high" }, { id: "r/m2", efforts: ["medium"] }],
      }),
      save_settings: () => null,
      set_proxy_takeover_for_app: () => null,
      update_tray_menu: () => null,
    });
    await screen.findByText("Relay");
    fireEvent.click(screen.getByRole("tab", { name: /Aggregation/ }));
    fireEvent.click(await screen.findByRole("button", { name: "Switch to Aggregation" }));
    const dialog = await screen.findByTestId("mode-dialog");
    const model = await within(dialog).findByLabelText("Sub-agent model");
    await waitFor(() => expect((model as HTMLSelectElement).value).toBe("r/m1"));
    fireEvent.change(model, { target: { value: "r/m2" } });
    // r/m2 has no "high" effort, so the effort falls back to the model's default.
    expect((within(dialog).getByLabelText("Sub-agent reasoning effort") as HTMLSelectElement).value).toBe("");
    fireEvent.click(within(dialog).getByRole("button", { name: "Switch to Aggregation" }));
    await waitFor(() => expect(bridge.named("set_proxy_takeover_for_app")).toHaveLength(1));
    const order = bridge.calls.map((c) => c.command).filter((c) => c === "save_settings" || c === "set_proxy_takeover_for_app");
    expect(order).toEqual(["save_settings", "set_proxy_takeover_for_app"]);
    expect(bridge.named("save_settings")[0].args).toMatchObject({ settings: { codexStackSubagentModel: "r/m2", codexStackSubagentReasoningEffort: null } });
    expect(bridge.named("set_proxy_takeover_for_app")[0].args).toEqual({ appType: "codex", enabled: true, stack: true, route: "r" });
  });

  it("the routing sheet refuses out-of-range values and sends the whole record otherwise", async () => {
    const bridge = renderPage("claude", {
      get_providers: () => ({ r: { id: "r", name: "Relay", settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://r.example" } } } }),
      get_current_provider: () => "r",
      get_app_mode: () => ({ mode: "route", routeProviderId: "r", directProviderId: "r", attached: true }),
      get_proxy_status: () => ({ running: true }),
      get_auto_failover_enabled: () => false,
      get_proxy_config_for_app: () => ({ appType: "claude", enabled: true, autoFailoverEnabled: false, maxRetries: 3, circuitErrorRateThreshold: 0.5 }),
      update_proxy_config_for_app: () => null,
    });
    fireEvent.click(await screen.findByText("Routing settings", { selector: "button" }));
    const sheet = await screen.findByTestId("routing-sheet");
    const retries = await within(sheet).findByLabelText(/Max Retries/);
    fireEvent.change(retries, { target: { value: "12" } });
    fireEvent.click(within(sheet).getByText("Save"));
    await within(sheet).findByText("The following fields are out of valid range: Max Retries: 0-10");
    expect(bridge.named("update_proxy_config_for_app")).toHaveLength(0);
    fireEvent.change(retries, { target: { value: "5" } });
    fireEvent.click(within(sheet).getByText("Save"));
    await waitFor(() => expect(bridge.named("update_proxy_config_for_app")).toHaveLength(1));
    expect(bridge.named("update_proxy_config_for_app")[0].args).toMatchObject({
      config: { appType: "claude", enabled: true, maxRetries: 5, circuitErrorRateThreshold: 0.5, circuitMinRequests: 10 },
    });
  });

  it("Claude Desktop's status problems show above the list", async () => {
    renderPage("claude-desktop", {
      get_providers: () => ({}),
      get_current_provider: () => "",
      get_claude_desktop_status: () => ({ supported: true, mode: "proxy", gatewayTokenConfigured: false, expectedBaseUrl: "http://127.0.0.1:1/claude-desktop", actualBaseUrl: "http://127.0.0.1:2/claude-desktop/" }),
    });
    const notice = await screen.findByTestId("claude-desktop-notice");
    expect(notice.textContent).toContain("no gateway token");
    expect(notice.textContent).toContain("connects to http://127.0.0.1:2/claude-desktop instead of http://127.0.0.1:1/claude-desktop");
  });

  it("DeepSeek Harness shows its signed-in account first among the added providers, with nothing to edit", async () => {
    let signedIn = true;
    renderPage("dsh", {
      get_providers: () => ({}),
      get_current_provider: () => "",
      dsh_account_status: () => (signedIn ? { signedIn: true, profile: { name: "ds-user" }, wallets: [{ currency: "CNY", balance: "12.50" }] } : { signedIn: false }),
    });
    const card = await screen.findByTestId("dsh-account-card");
    expect(within(card).getByTestId("account-line").textContent).toBe("ds-user · Balance: 12.50 CNY");
    expect((within(card).getByRole("button", { name: /there is nothing to edit/ }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Added · 1")).toBeTruthy();
    expect(screen.queryByTestId("empty-state")).toBeNull();
    cleanup();
    signedIn = false;
    renderPage("dsh", { get_providers: () => ({}), get_current_provider: () => "", dsh_account_status: () => ({ signedIn: false }) });
    await screen.findByTestId("empty-state");
    expect(screen.queryByTestId("dsh-account-card")).toBeNull();
  });

  it("a provider form's account link opens the kind's sign-in group beside the form", async () => {
    renderPage("claude", {
      get_providers: () => ({ o: { id: "o", name: "Claude Official", category: "official", settingsConfig: { env: {} } } }),
      get_current_provider: () => "o",
      get_provider_editor_view: () => ({ settings: {} }),
      auth_get_status: () => ({ authenticated: false, accounts: [] }),
      get_claude_login_switch: () => ({ active: true, blocked: null }),
    });
    fireEvent.click(await screen.findByRole("button", { name: "Edit Claude Official" }));
    // The form may still be redrawn with its loaded record after the link first shows, which
    // replaces the button found first; press the one on the page until the panel opens.
    await screen.findByRole("button", { name: "Add or manage Claude accounts" });
    await waitFor(() => {
      if (!screen.queryByTestId("accounts-panel")) fireEvent.click(screen.getByRole("button", { name: "Add or manage Claude accounts" }));
      expect(screen.getByTestId("accounts-panel")).toBeTruthy();
    });
    const panel = screen.getByTestId("accounts-panel");
    expect(await within(panel).findByText("No Claude account signed in yet.")).toBeTruthy();
    fireEvent.click(within(panel).getByRole("button", { name: "Close" }));
    await waitFor(() => expect(screen.queryByTestId("accounts-panel")).toBeNull());
    expect(screen.getByRole("button", { name: "Add or manage Claude accounts" })).toBeTruthy();
  });

  it("an official CodeBuddy card shows its account's login and region, or a link to choose one", async () => {
    renderPage("codebuddy", {
      get_providers: () => ({
        a: { id: "a", name: "Bound", category: "official", sortIndex: 0, meta: { authBinding: { source: "managed_account", authProvider: "codebuddy_oauth", accountId: "u1" } } },
        b: { id: "b", name: "Unbound", category: "official", sortIndex: 1 },
      }),
      get_current_provider: () => "a",
      auth_get_status: () => ({ accounts: [{ id: "u1", login: "cb-user", github_domain: "www.codebuddy.ai" }] }),
      get_provider_editor_view: () => ({ settings: {} }),
    });
    const cards = await screen.findAllByTestId("provider-card");
    await waitFor(() => expect(within(cards[0]).getByTestId("account-line").textContent).toBe("cb-user · International"));
    expect(within(cards[1]).getByTestId("account-line").textContent).toContain("No account chosen for this card");
    fireEvent.click(within(cards[1]).getByRole("button", { name: "Choose account" }));
    expect(await screen.findByRole("button", { name: "Save" })).toBeTruthy();
  });

  it.each([[false, 1], [true, 0]])("a CodeBuddy account needing a new sign-in (%s) is asked for its quota %i times", async (reauth, asked) => {
    const bridge = renderPage("codebuddy", {
      get_providers: () => ({ a: { id: "a", name: "Bound", category: "official", meta: { authBinding: { source: "managed_account", accountId: "u1" } } } }),
      get_current_provider: () => "a",
      auth_get_status: () => ({ accounts: [{ id: "u1", login: "cb-user", requires_reauth: reauth }] }),
      codebuddy_account_quota: () => ({ success: true, planName: "Pro", total: 100, remaining: 40 }),
    });
    await screen.findByText(reauth ? "Sign-in needed" : "cb-user");
    // Once the account list has arrived the quota is either asked for at once or held back.
    if (asked) expect(await screen.findByTestId("quota-inline")).toBeTruthy();
    expect(bridge.named("codebuddy_account_quota")).toHaveLength(asked);
  });
});

describe("former-site migration", () => {
  const cfg = { formerHost: "old.example", apiOrigin: "https://api.new.example", webOrigin: "https://new.example" };
  const renderWith = (answers: Record<string, (a: any) => unknown>) =>
    renderProvidersPage("claude", { update_tray_menu: () => null, ...answers }, { siteMigration: cfg });
  const card = { id: "b", name: "Backup", settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://old.example/g", ANTHROPIC_AUTH_TOKEN: "sk-1" } } };
  async function chooseMigrate() {
    const el = (await screen.findByText("Backup")).closest("[data-provider-id]") as HTMLElement;
    await act(async () => {
      fireEvent.pointerDown(within(el).getByLabelText("More actions for Backup"), { button: 0, ctrlKey: false });
    });
    fireEvent.click(await screen.findByText("Move to the new site"));
    fireEvent.click(within(await screen.findByRole("alertdialog")).getByText("Confirm"));
  }

  it("saves the moved addresses with the editor base and the refuse policy", async () => {
    const bridge = renderWith({
      get_providers: () => ({ b: card }),
      get_current_provider: () => "other",
      get_provider_editor_view: () => ({ settings: card.settingsConfig }),
      update_provider: () => null,
    });
    await chooseMigrate();
    await waitFor(() => expect(bridge.named("update_provider")).toHaveLength(1));
    expect(bridge.named("update_provider")[0].args).toMatchObject({
      app: "claude",
      originalId: "b",
      provider: { id: "b", settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://api.new.example/g", ANTHROPIC_AUTH_TOKEN: "sk-1" } } },
      editorSave: { base: card.settingsConfig, onConflict: "refuse" },
    });
  });

  it("stops when the card became current since the menu opened", async () => {
    let current = "other";
    const bridge = renderWith({
      get_providers: () => ({ b: card }),
      get_current_provider: () => current,
      update_provider: () => null,
    });
    await screen.findByText("Backup");
    current = "b";
    await chooseMigrate();
    await waitFor(() => expect(bridge.named("get_current_provider").length).toBeGreaterThanOrEqual(2));
    await new Promise((r) => setTimeout(r, 50));
    expect(bridge.named("update_provider")).toHaveLength(0);
  });
});
