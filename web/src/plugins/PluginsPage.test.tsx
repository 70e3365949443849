// The plugins page against a fake bridge: install confirmations per tool, a second toggle
// refused while the first runs, the installed list started from the local cache, the tool
// chooser's forms, and the marketplaces with the add dialog that may close while it runs.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { Toaster } from "sonner";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { i18nReady, syncLanguageFromSettings } from "../i18n";
import { createQueryClient } from "../lib/api/queries";
import { ConfirmProvider } from "../shell/confirm";
import { installFakeBridge } from "../test/fakeBridge";
import { PluginsPage } from "./PluginsPage";

beforeAll(async () => {
  await i18nReady;
  await syncLanguageFromSettings("en");
});
beforeEach(() => localStorage.clear());
afterEach(cleanup);

function renderPage(app: string, answers: Record<string, (a: any) => unknown>, visible: string[] = [app]) {
  const bridge = installFakeBridge(answers);
  render(
    <QueryClientProvider client={createQueryClient()}>
      <ConfirmProvider>
        <PluginsPage visibleApps={visible} currentApp={app} />
        <Toaster />
      </ConfirmProvider>
    </QueryClientProvider>,
  );
  return bridge;
}

describe("plugins page", () => {
  it.each([["pi", true], ["claude", false]])("installing on %s asks first: %s", async (app, asks) => {
    const bridge = renderPage(app, {
      list_installed_plugins: () => [],
      list_plugin_catalog: () => [{ id: "fmt", name: "fmt", installable: true }],
      install_plugin: () => ({ needsConfiguration: false }),
    });
    fireEvent.click(await screen.findByRole("tab", { name: /Discover · 1/ }));
    fireEvent.click(await screen.findByRole("button", { name: "Install" }));
    if (asks) {
      expect(await screen.findByText("Install fmt?")).toBeTruthy();
      expect(bridge.named("install_plugin")).toHaveLength(0);
      fireEvent.click(screen.getByRole("alertdialog").querySelector("button.btn-primary, button.btn-danger") as HTMLElement);
    }
    await waitFor(() => expect(bridge.named("install_plugin")).toHaveLength(1));
    if (!asks) expect(screen.queryByText("Install fmt?")).toBeNull();
  });

  it("refuses a second toggle while the first runs", async () => {
    let release!: () => void;
    const bridge = renderPage("claude", {
      list_installed_plugins: () => [{ id: "p", name: "p", installed: true, enabled: false, manageable: true, removable: true, scope: "user" }],
      list_plugin_catalog: () => [],
      set_plugin_enabled: () => new Promise<null>((r) => (release = () => r(null))),
    });
    const sw = await screen.findByRole("switch", { name: "Enable p" });
    fireEvent.click(sw);
    await waitFor(() => expect(bridge.named("set_plugin_enabled")).toHaveLength(1));
    fireEvent.click(screen.getByRole("switch", { name: "Enable p" }));
    expect(bridge.named("set_plugin_enabled")).toHaveLength(1);
    await act(async () => release());
    await screen.findByText("Enabled p");
  });

  it("starts from the cached installed list and caches the fetched one", async () => {
    localStorage.setItem("tallowby-cache:plugins:claude:installed", JSON.stringify([{ id: "old@m", name: "old", installed: true, manageable: true, removable: true }]));
    let answer!: (v: unknown) => void;
    renderPage("claude", { list_installed_plugins: () => new Promise((r) => (answer = r)), list_plugin_catalog: () => [] });
    expect(await screen.findByText("old")).toBeTruthy();
    await act(async () => answer([{ id: "new@m", name: "new", installed: true, manageable: true, removable: true }]));
    await screen.findByText("new");
    expect(JSON.parse(localStorage.getItem("tallowby-cache:plugins:claude:installed")!)[0].id).toBe("new@m");
  });

  it.each([
    [["claude"], null],
    [["claude", "codex"], "radiogroup"],
    [["claude", "codex", "pi", "agy"], "listbox"],
  ])("offers %j through %s", async (visible, form) => {
    renderPage("claude", { list_installed_plugins: () => [], list_plugin_catalog: () => [] }, visible as string[]);
    await screen.findByText("No plugins installed");
    expect(!!screen.queryByRole("radiogroup")).toBe(form === "radiogroup");
    if (form === "radiogroup") {
      fireEvent.click(screen.getByRole("radio", { name: "Codex" }));
      await waitFor(() => expect(screen.getByRole("radio", { name: "Codex" }).getAttribute("aria-checked")).toBe("true"));
    } else if (form === "listbox") {
      fireEvent.click(screen.getByRole("button", { name: /^App: Claude Code/ }));
      fireEvent.click(within(screen.getByRole("listbox")).getByRole("option", { name: "Pi" }));
      await screen.findByRole("button", { name: /^App: Pi/ });
    } else {
      expect(screen.queryByRole("button", { name: /^App:/ })).toBeNull();
    }
  });

  it("adds a marketplace through a dialog that may close while it runs, and removes one after asking", async () => {
    let finish!: () => void;
    const markets = [{ name: "official", source: "acme/official", removable: false }];
    const bridge = renderPage("claude", {
      list_installed_plugins: () => [],
      list_plugin_catalog: () => [],
      list_plugin_marketplaces: () => [...markets],
      add_plugin_marketplace: ({ source }) => new Promise((r) => (finish = () => { markets.push({ name: "team", source, removable: true }); r(null); })),
      remove_plugin_marketplace: () => null,
    });
    fireEvent.click(await screen.findByRole("tab", { name: "Marketplaces" }));
    expect(await screen.findByText("acme/official")).toBeTruthy();
    expect(within(screen.getByTestId("marketplace-row-official")).getByText("Built-in")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Add marketplace" }));
    const dialog = screen.getByRole("dialog", { name: "Add a Claude Code marketplace" });
    const add = within(dialog).getByRole("button", { name: "Add" });
    expect((add as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(within(dialog).getByPlaceholderText("owner/repo"), { target: { value: "  acme/team " } });
    fireEvent.click(add);
    await waitFor(() => expect(bridge.named("add_plugin_marketplace")[0]?.args).toMatchObject({ source: "acme/team" }));
    expect(within(dialog).getByText(/You can close this window/)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(async () => finish());
    await screen.findByText("Added marketplace acme/team");
    const row = await screen.findByTestId("marketplace-row-team");

    fireEvent.click(within(row).getByRole("button", { name: "Remove" }));
    expect(await screen.findByText("Remove marketplace team?")).toBeTruthy();
    fireEvent.click(screen.getByRole("alertdialog").querySelector("button.btn-danger, button.btn-primary") as HTMLElement);
    await waitFor(() => expect(bridge.named("remove_plugin_marketplace")[0]?.args).toMatchObject({ name: "team" }));
    await screen.findByText("Removed marketplace team");
  });
});
