// The application frame against a fake bridge: the starting view, the sidebar's collapse rule,
// hidden tools and the settings' language.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { toast } from "sonner";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import i18n, { i18nReady, syncLanguageFromSettings } from "../i18n";
import { createQueryClient } from "../lib/api/queries";
import { ConfirmProvider } from "../shell/confirm";
import { AppearanceProvider } from "../shell/theme";
import { installFakeBridge } from "../test/fakeBridge";
import { App } from "./App";

beforeAll(async () => {
  await i18nReady;
});
beforeEach(async () => {
  localStorage.clear();
  await syncLanguageFromSettings("en");
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  // The notices' store outlives the rendered frame: a notice kept until dismissed would show in
  // the next test.
  toast.dismiss();
});

function renderApp(settings: Record<string, unknown> = {}, width = 1100, answers: Record<string, (args: any) => unknown> = {}) {
  Object.defineProperty(window, "innerWidth", { value: width, configurable: true });
  const bridge = installFakeBridge({
    get_settings: () => settings,
    get_providers: () => ({}),
    get_current_provider: () => "",
    get_unreadable_providers: () => [],
    save_settings: () => null,
    "plugin:window|set_decorations": () => null,
    "plugin:app|version": () => "4.0.50",
    get_database_damage: () => null,
    ...answers,
  });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <AppearanceProvider>
        <ConfirmProvider>
          <App />
        </ConfirmProvider>
      </AppearanceProvider>
    </QueryClientProvider>,
  );
  return bridge;
}

describe("application frame", () => {
  it.each([
    ["openclaw", "openclawTools", "Config"],
    ["codex", "openclawTools", "Codex"],
  ])("last tool %s with last view %s opens %s", async (app, view, heading) => {
    localStorage.setItem("tallowby-last-app", app);
    localStorage.setItem("tallowby-last-view", view);
    renderApp();
    // The providers page loads on demand: its first import is slow on a busy machine.
    expect(await screen.findByRole("heading", { level: 1, name: heading }, { timeout: 15_000 })).toBeTruthy();
  });

  it("a narrow window without a stored choice collapses the sidebar; an expand sticks", async () => {
    renderApp({}, 959);
    const expand = await screen.findByRole("button", { name: "Expand sidebar" });
    fireEvent.click(expand);
    expect(localStorage.getItem("tallowby-sidebar-collapsed")).toBe("false");
    expect(screen.getByRole("button", { name: "Collapse sidebar" })).toBeTruthy();
  });

  it("a hidden current tool gives way to the first visible one", async () => {
    localStorage.setItem("tallowby-last-app", "claude");
    renderApp({ visibleApps: { claude: false }, appOrder: ["gemini", "claude"] });
    await waitFor(() => expect(document.querySelector('nav [aria-current="page"]')?.getAttribute("data-app")).toBe("gemini"));
    expect(document.querySelector('nav [data-app="claude"]')).toBeNull();
  });

  it("takes the language of the settings once they load", async () => {
    renderApp({ language: "zh" });
    await waitFor(() => expect(i18n.language).toBe("zh"));
    expect(document.documentElement.lang).toBe("zh-CN");
    expect(localStorage.getItem("language")).toBe("zh");
    await act(() => syncLanguageFromSettings("en"));
  });

  it("Escape in a text field does not leave settings; elsewhere it does", async () => {
    renderApp();
    fireEvent.keyDown(window, { key: ",", ctrlKey: true });
    // Settings open at General, whose page title is the section's.
    await screen.findByRole("heading", { level: 1, name: "General" });
    const input = document.createElement("input");
    document.body.appendChild(input);
    input.focus();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.getByRole("heading", { level: 1, name: "General" })).toBeTruthy();
    input.blur();
    input.remove();
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("heading", { level: 1, name: "General" })).toBeNull());
  });
});

describe("notices and update dots", () => {
  it("unseen notices show a bar; the dialog marks them read and the bar goes", async () => {
    const bridge = renderApp();
    bridge.answers.get_quillmark_notices = () => [{ id: 7, title: "Maintenance <b>tonight</b>", content: "Details at https://status.example/x", updated_at: "2026-12-01T00:00:00Z", ends_at: null }];
    bridge.answers.open_external = () => null;
    fireEvent.click(await screen.findByTestId("notices-entry"));
    const dialog = await screen.findByTestId("notices-dialog");
    // The feed answered "not built" at start; a refresh reads the notices.
    await waitFor(() => expect(dialog.textContent).toContain("Can't reach the notice service right now."));
    fireEvent.click(screen.getByText("Refresh"));
    await waitFor(() => expect(dialog.textContent).toContain("Maintenance <b>tonight</b>"));
    expect(dialog.querySelector("b")).toBeNull();
    fireEvent.click(screen.getByRole("link", { name: "https://status.example/x" }));
    expect(bridge.named("open_external").map((c) => c.args)).toEqual([{ url: "https://status.example/x" }]);
    expect(screen.getByTestId("notices-bar")).toBeTruthy();
    fireEvent.click(screen.getByText("Mark as read"));
    await waitFor(() => expect(screen.queryByTestId("notices-bar")).toBeNull());
    expect(JSON.parse(localStorage.getItem("quillmark.notices.seen.v1")!)).toEqual(["7/2026-12-01T00:00:00Z"]);
  });

  it("an available application update puts a dot on Settings, which then opens at About", async () => {
    const bridge = renderApp();
    bridge.answers.check_app_update_available = () => "4.1.0";
    await waitFor(() => expect(screen.getByTestId("update-dot")).toBeTruthy(), { timeout: 3000 });
    // With an update waiting, Settings opens at About.
    fireEvent.click(screen.getByText("Settings"));
    expect(await screen.findByRole("heading", { level: 1, name: "About" })).toBeTruthy();
  });

  it("a database damage found while running shows a notice at once that opens the backups", async () => {
    const bridge = renderApp();
    await screen.findByText("Settings");
    await waitFor(() => {
      act(() => bridge.emit("database-damaged", { connection: "main", statement: "INSERT", error: "database disk image is malformed" }));
      expect(screen.getByText("The database file is damaged")).toBeTruthy();
    });
    expect(screen.getByText(/Restore a backup in Settings → Data/)).toBeTruthy();
    fireEvent.click(screen.getByText("Open backups"));
    expect(await screen.findByRole("heading", { level: 1, name: "Data" })).toBeTruthy();
  });

  it("the damage event has the open provider list read again, the settings kept", async () => {
    const bridge = renderApp();
    await waitFor(() => expect(bridge.named("get_providers").length).toBeGreaterThan(0));
    const [lists, settings] = [bridge.named("get_providers").length, bridge.named("get_settings").length];
    // Emitted until the page's subscription has taken it, as the back end sends it once.
    await waitFor(() => {
      act(() => bridge.emit("database-damaged", { connection: "main", statement: "SELECT", error: "database disk image is malformed" }));
      expect(bridge.named("get_providers").length).toBeGreaterThan(lists);
    });
    expect(bridge.named("get_settings")).toHaveLength(settings);
  });

  it("a page that starts after the damage was found shows the notice from the kept report", async () => {
    const damage = { connection: "main", file: "/x/tallowby.db", statement: "INSERT", error: "database disk image is malformed" };
    renderApp({}, 1100, { get_database_damage: () => damage });
    expect(await screen.findByText("The database file is damaged", {}, { timeout: 5000 })).toBeTruthy();
    fireEvent.click(screen.getByText("Open backups"));
    expect(await screen.findByRole("heading", { level: 1, name: "Data" })).toBeTruthy();
  });

  it("no notice when the start-up query answers no damage", async () => {
    const bridge = renderApp();
    await screen.findByText("Settings");
    await waitFor(() => expect(bridge.named("get_database_damage")).toHaveLength(1));
    await act(async () => {});
    expect(screen.queryByText("The database file is damaged")).toBeNull();
  });
});
