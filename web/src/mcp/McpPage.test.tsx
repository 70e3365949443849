// The MCP page against a fake bridge: a column action with one failure and its Undo, hidden
// header values in the form, stored text shown as text.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { Toaster } from "sonner";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { i18nReady, syncLanguageFromSettings } from "../i18n";
import { createQueryClient } from "../lib/api/queries";
import { ConfirmProvider } from "../shell/confirm";
import { installFakeBridge } from "../test/fakeBridge";
import { McpPage } from "./McpPage";

beforeAll(async () => {
  await i18nReady;
  await syncLanguageFromSettings("en");
});
afterEach(cleanup);

function renderPage(servers: Record<string, any>, answers: Record<string, (a: any) => unknown> = {}) {
  const bridge = installFakeBridge({ get_mcp_servers: () => servers, get_unreadable_mcp_servers: () => [], ...answers });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <ConfirmProvider>
        <McpPage visibleApps={["claude", "codex"]} />
        <Toaster />
      </ConfirmProvider>
    </QueryClientProvider>,
  );
  return bridge;
}

const srv = (id: string, apps: Record<string, boolean>, server: any = { type: "stdio", command: "npx" }) => ({ id, name: id, server, apps });

describe("MCP page", () => {
  it("enables the rest of a column, marks the failure and undoes only the successes", async () => {
    const servers = { a: srv("a", {}), b: srv("b", {}), c: srv("c", { claude: true }) };
    const bridge = renderPage(servers, {
      toggle_mcp_app: ({ serverId, app, enabled }) => {
        if (serverId === "b" && enabled) throw "permission denied";
        (servers as any)[serverId].apps[app] = enabled;
        return null;
      },
    });
    fireEvent.click(await screen.findByRole("button", { name: "Claude Code" }));
    fireEvent.click(await screen.findByRole("menuitem", { name: "Enable the other 2" }));
    await screen.findByText(/Enabled 1 MCP servers in Claude Code; 1 could not be written/);
    expect(bridge.named("toggle_mcp_app").map((c) => c.args)).toEqual([
      { serverId: "a", app: "claude", enabled: true },
      { serverId: "b", app: "claude", enabled: true },
    ]);
    await waitFor(() => expect(screen.getByRole("switch", { name: "b · Claude Code" }).dataset.state).toBe("fail"));
    expect(screen.getByText("Couldn't write Claude Code's config")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Undo" }));
    await screen.findByText("Undone");
    expect(bridge.named("toggle_mcp_app").slice(2).map((c) => c.args)).toEqual([{ serverId: "a", app: "claude", enabled: false }]);
  });

  it("rolls a failed single toggle back", async () => {
    renderPage({ a: srv("a", {}) }, { toggle_mcp_app: () => { throw "nope"; } });
    const cell = await screen.findByRole("switch", { name: "a · Codex" });
    fireEvent.click(cell);
    await waitFor(() => expect(screen.getByRole("switch", { name: "a · Codex" }).dataset.state).toBe("fail"));
    expect(screen.getByRole("switch", { name: "a · Codex" }).getAttribute("aria-checked")).toBe("false");
  });

  it("hides header values like environment values until shown", async () => {
    renderPage({ h: srv("h", { claude: true }, { type: "http", url: "https://h/mcp", headers: { Authorization: "Bearer s3cret" } }) });
    fireEvent.click(await screen.findByRole("button", { name: "Edit" }));
    const row = await screen.findByTestId("mcp-headers-row");
    const value = within(row).getByLabelText("Value") as HTMLInputElement;
    expect(value.type).toBe("password");
    fireEvent.click(within(row).getByRole("button", { name: "Show" }));
    expect(value.type).toBe("text");
  });

  it("opens a pasted batch with existing names unticked", async () => {
    renderPage({ a: srv("a", {}) });
    fireEvent.click(await screen.findByRole("button", { name: "Add MCP" }));
    fireEvent.change(screen.getByPlaceholderText(/Paste JSON or TOML/), {
      target: { value: JSON.stringify({ mcpServers: { a: { command: "x" }, web: { url: "https://w/mcp" } } }) },
    });
    const batch = await screen.findByTestId("mcp-batch");
    expect(within(batch).getByText("Found 2 servers (mcpServers format)")).toBeTruthy();
    expect((within(batch).getByLabelText("a") as HTMLInputElement).checked).toBe(false);
    expect((within(batch).getByLabelText("web") as HTMLInputElement).checked).toBe(true);
    expect(within(batch).getByText("Name already exists")).toBeTruthy();
  });

  it("shows names and errors as text", async () => {
    renderPage({ x: { ...srv("x", {}), name: "<img src=x>" } }, { get_unreadable_mcp_servers: () => [{ id: "u", name: "<b>u</b>", error: "<script>x</script>" }] });
    await screen.findByText("<img src=x>");
    expect(document.querySelector("img,b,script")).toBeNull();
  });
});
