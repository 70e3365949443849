// The open-terminal dialog against the fake bridge: the notices an Antigravity account card and
// an isolated Copilot card show, and the launch keeping agy's current sign-in.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { i18nReady, syncLanguageFromSettings } from "../i18n";
import { createQueryClient } from "../lib/api/queries";
import { installFakeBridge } from "../test/fakeBridge";
import type { Provider } from "../lib/api/types";
import { TerminalDialog } from "./TerminalDialog";

beforeAll(async () => {
  await i18nReady;
  await syncLanguageFromSettings("en");
});
afterEach(cleanup);

const agyCard = (accountId: string): Provider => ({
  id: "agy-off", name: "Antigravity", category: "official", settingsConfig: { env: {} },
  meta: { authBinding: { source: "managed_account", authProvider: "agy_oauth", accountId } },
});
const accounts = { default_account_id: "a1", accounts: [{ id: "a1", login: "ann@example.com" }, { id: "a2", login: "bob@example.com" }] };

function open(app: string, provider: Provider, isolated = false) {
  localStorage.setItem("tallowby:terminal:recent-dirs", JSON.stringify(["/work/demo"]));
  render(
    <QueryClientProvider client={createQueryClient()}>
      <TerminalDialog app={app} provider={provider} isolated={isolated} onClose={() => {}} />
    </QueryClientProvider>,
  );
}

describe("terminal dialog", () => {
  it.each([
    ["another account than agy's own", "a2", "This switches agy's sign-in to bob@example.com"],
    ["agy's own account", "a1", null],
    ["an account no longer there", "gone", "The Antigravity account bound to this card is no longer in the Auth Center"],
  ])("an agy card bound to %s", async (_n, accountId, notice) => {
    installFakeBridge({ auth_get_status: () => accounts });
    open("agy", agyCard(accountId));
    await screen.findByText("Use agy's current sign-in for this launch");
    if (notice) expect((await screen.findByTestId("terminal-agy-notice")).textContent).toContain(notice);
    else await waitFor(() => expect(screen.queryByTestId("terminal-agy-notice")).toBeNull());
  });

  it("keeping agy's current sign-in says so to the launch and drops the switch notice", async () => {
    const bridge = installFakeBridge({ auth_get_status: () => accounts, open_provider_terminal: () => true });
    open("agy", agyCard("a2"));
    await screen.findByTestId("terminal-agy-notice");
    fireEvent.click(screen.getByLabelText("Use agy's current sign-in for this launch"));
    expect(screen.queryByTestId("terminal-agy-notice")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Open Terminal" }));
    await waitFor(() => expect(bridge.named("open_provider_terminal")).toHaveLength(1));
    expect(bridge.named("open_provider_terminal")[0].args).toMatchObject({ providerId: "agy-off", app: "agy", cwd: "/work/demo", agyUseCurrentLogin: true });
  });

  it("an isolated Copilot card gets Copilot's own isolation notice; a card without an account no agy box", () => {
    installFakeBridge({});
    open("copilot", { id: "c", name: "Gateway", settingsConfig: {} }, true);
    expect(screen.getByTestId("terminal-isolated").textContent).toMatch(/^This terminal is isolated: Copilot CLI starts/);
    expect(screen.queryByText("Use agy's current sign-in for this launch")).toBeNull();
  });
});
