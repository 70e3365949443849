// The deep-link dialog against a fake bridge: nothing a link names is fetched before Import,
// secrets never reach the page whole, untrusted text stays text, and each result type ends as
// the user expects.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { Toaster } from "sonner";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { i18nReady, syncLanguageFromSettings } from "../i18n";
import { createQueryClient } from "../lib/api/queries";
import { installFakeBridge } from "../test/fakeBridge";
import { DeepLinkDialog } from "./DeepLinkDialog";

// jsdom draws no pictures: the redraw answers a fixed 96-pixel PNG.
const REDRAWN = "data:image/png;base64,REDRAWN96";
vi.mock("../providers/form/icons", () => ({ redrawIcon: vi.fn(async () => ({ dataUrl: REDRAWN })) }));

beforeAll(async () => {
  await i18nReady;
  await syncLanguageFromSettings("en");
});
afterEach(cleanup);

const b64 = (s: string) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));

// A slot holding the given links in turn (a request, or an error link); each ack takes the
// first away.
function renderDialog(links: unknown[], answers: Record<string, (a: any) => unknown> = {}, props = {}) {
  const queue = [...links];
  let next = 1;
  const pending = queue.map((link) => ({
    id: next++,
    link: (link as { kind?: string }).kind === "error" ? link : { kind: "import", request: link },
  }));
  const bridge = installFakeBridge({
    peek_pending_deeplink: () => pending[0] ?? null,
    ack_pending_deeplink: ({ id }) => {
      if (pending[0]?.id === id) pending.shift();
      return null;
    },
    merge_deeplink_config: ({ request }) => request,
    update_tray_menu: () => null,
    ...answers,
  });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <DeepLinkDialog {...props} />
      <Toaster />
    </QueryClientProvider>,
  );
  return { bridge, pending };
}

const provider = {
  version: "v1", resource: "provider", app: "claude", name: "<b>Acme</b>", homepage: "javascript:alert(1)",
  endpoint: "https://api.acme.example/v1,http://127.0.0.1:8080/v1", apiKey: "sk-acme-1234567890-SECRET",
  iconUrl: "https://icons.acme.example/logo.png", notes: "<img src=x onerror=alert(1)>",
  usageApiKey: "usage-key-abcdefghijkl", usageAccessToken: "access-token-abcdefghijkl",
  usageBaseUrl: "https://u:pass-word-123456@usage.acme.example/q?token=tok-abcdefghijkl",
};

describe("deep-link dialog", () => {
  it("shows a provider link masked and marked, and fetches its icon only after Import", async () => {
    const { bridge, pending } = renderDialog([provider], {
      fetch_deeplink_icon: () => "data:image/png;base64,FETCHED",
      import_from_deeplink_unified: () => ({ type: "provider", id: "x" }),
    });
    const dialog = await screen.findByTestId("deeplink-dialog");
    const html = document.body.innerHTML;
    for (const secret of ["sk-acme-1234567890-SECRET", "usage-key-abcdefghijkl", "access-token-abcdefghijkl", "pass-word-123456", "tok-abcdefghijkl"])
      expect(html).not.toContain(secret);
    expect(within(dialog).getByTestId("deeplink-api-key").textContent).toContain("sk-a********************");
    const endpoints = within(dialog).getAllByTestId("deeplink-endpoint");
    expect(endpoints[0].textContent).toContain("(Primary)");
    expect(endpoints[0].querySelector("[data-risk]")).toBeNull();
    expect(endpoints[1].querySelector("[data-risk]")?.getAttribute("data-risk")).toBe("privateEndpoint");
    // Untrusted text is text; the homepage is not a web link, so it is no link either.
    expect(within(dialog).getByText("<b>Acme</b>")).toBeTruthy();
    expect(within(dialog).getByText("<img src=x onerror=alert(1)>")).toBeTruthy();
    expect(dialog.querySelector("b, img, a")).toBeNull();
    // The icon's host as text, and nothing fetched yet; the link is taken off the queue.
    expect(within(dialog).getByTestId("deeplink-icon-host").textContent).toContain("icons.acme.example");
    expect(bridge.named("fetch_deeplink_icon")).toEqual([]);
    expect(pending).toEqual([]);

    fireEvent.click(within(dialog).getByRole("switch"));
    fireEvent.click(within(dialog).getByText("Import"));
    await waitFor(() => expect(screen.queryByTestId("deeplink-dialog")).toBeNull());
    expect(bridge.named("fetch_deeplink_icon").map((c) => c.args)).toEqual([{ url: provider.iconUrl }]);
    const sent = bridge.named("import_from_deeplink_unified")[0].args!.request as Record<string, unknown>;
    expect(sent.icon).toBe(REDRAWN);
    expect("iconUrl" in sent).toBe(false);
    expect(sent.enabled).toBe(true);
    expect(sent.apiKey).toBe(provider.apiKey);
    expect(bridge.named("update_tray_menu")).toHaveLength(1);
    await screen.findByText('Provider "<b>Acme</b>" has been successfully imported');
  });

  it("a failed icon fetch imports with the declared icon; Cancel imports nothing", async () => {
    const { bridge } = renderDialog([{ ...provider, icon: "acme" }], {
      fetch_deeplink_icon: () => null,
      import_from_deeplink_unified: () => ({ type: "provider" }),
    });
    fireEvent.click(within(await screen.findByTestId("deeplink-dialog")).getByText("Import"));
    await waitFor(() => expect(bridge.named("import_from_deeplink_unified")).toHaveLength(1));
    const sent = bridge.named("import_from_deeplink_unified")[0].args!.request as Record<string, unknown>;
    expect(sent.icon).toBe("acme");
    expect(sent.iconUrl).toBe(provider.iconUrl);
    expect(sent.enabled).toBe(false);
    cleanup();

    const second = renderDialog([provider]);
    fireEvent.click(within(await screen.findByTestId("deeplink-dialog")).getByText("Cancel"));
    await waitFor(() => expect(screen.queryByTestId("deeplink-dialog")).toBeNull());
    expect(second.bridge.named("import_from_deeplink_unified")).toEqual([]);
    expect(second.bridge.named("fetch_deeplink_icon")).toEqual([]);
    expect(second.bridge.named("ack_pending_deeplink").map((c) => c.args)).toEqual([{ id: 1 }]);
  });

  it("marks MCP risks, masks env and header values and reports a partial import", async () => {
    const config = b64(JSON.stringify({
      mcpServers: {
        shell: { command: "cmd.exe", args: ["/c", "calc"], env: { NODE_OPTIONS: "--require /tmp/x.js", API_TOKEN: "env-secret-abcdefgh" } },
        script: { command: "node", args: ["server.js", "-e"] },
        remote: { type: "http", url: "https://mcp.example/${BASE}", headers: { Authorization: "Bearer header-secret-abcdef" }, bearer_token_env_var: "TOKEN" },
      },
    }));
    const { bridge } = renderDialog([{ version: "v1", resource: "mcp", apps: "claude,codex", config }], {
      import_from_deeplink_unified: () => ({ type: "mcp", importedCount: 2, importedIds: ["shell", "script"], failed: [{ id: "remote", error: "no" }] }),
    });
    const dialog = await screen.findByTestId("deeplink-dialog");
    expect(within(dialog).getByText("MCP Servers (3)")).toBeTruthy();
    const [shell, script, remote] = within(dialog).getAllByTestId("deeplink-mcp-server");
    expect(shell.querySelector('[data-risk="shellCommand"]')).not.toBeNull();
    expect(shell.querySelector('[data-risk="envHijack"]')?.textContent).toContain("NODE_OPTIONS");
    expect(script.querySelector("[data-risk]")).toBeNull();
    expect(remote.querySelectorAll('[data-risk="mcpDangerousField"]').length).toBe(2);  // the variable URL and bearer_token_env_var
    const html = document.body.innerHTML;
    for (const secret of ["env-secret-abcdefgh", "header-secret-abcdef", "/tmp/x.js"]) expect(html).not.toContain(secret);

    fireEvent.click(within(dialog).getByText("Import"));
    await screen.findByText("Partial import success");
    expect(screen.getByText("Success: 2, Failed: 1")).toBeTruthy();
    expect((bridge.named("import_from_deeplink_unified")[0].args!.request as any).enabled).toBeUndefined();
  });

  it("shows a prompt's decoded content as text and an import failure keeps the dialog open", async () => {
    const { bridge } = renderDialog(
      [{ version: "v1", resource: "prompt", app: "claude", name: "Review", content: b64("# Title\n<script>x()</script>") }],
      { import_from_deeplink_unified: () => { throw "无效输入: Missing 'content' field for prompt"; } },
    );
    const dialog = await screen.findByTestId("deeplink-dialog");
    expect(within(dialog).getByTestId("deeplink-prompt-content").textContent).toBe("# Title\n<script>x()</script>");
    expect(dialog.querySelector("script, h1")).toBeNull();
    fireEvent.click(within(dialog).getByText("Import"));
    await screen.findByText("Failed to import");
    expect(screen.getByTestId("deeplink-dialog")).toBeTruthy();
    expect((bridge.named("import_from_deeplink_unified")[0].args!.request as any).enabled).toBe(false);
  });

  it("shows no key that a link carries inside its texts, in a path, a fragment or escaped", async () => {
    renderDialog([{
      version: "v1", resource: "provider", app: "claude", name: "Demo&apiKey=sk-name-1234567890",
      homepage: "https://acme.example/k/api_key=sk-path-1234567890/x#token=tk-frag-1234567890",
      notes: "see x%26usageApiKey%3Duk-note-1234567890", endpoint: "https://api.acme.example/v1",
    }]);
    await screen.findByTestId("deeplink-dialog");
    const html = document.body.innerHTML;
    for (const secret of ["sk-name-1234567890", "sk-path-1234567890", "tk-frag-1234567890", "uk-note-1234567890"])
      expect(html).not.toContain(secret);
    expect(html).toContain("Demo&amp;apiKey=sk-n************");
  });

  it("an error link becomes a toast and is acknowledged; a config goes through the merge first", async () => {
    const { bridge } = renderDialog([{ kind: "error", error: "无效输入: bad scheme" }]);
    await screen.findByText("Failed to parse deep link");
    expect(screen.getByText("无效输入: bad scheme")).toBeTruthy();
    expect(bridge.named("ack_pending_deeplink").map((c) => c.args)).toEqual([{ id: 1 }]);
    cleanup();

    const merged = renderDialog([{ ...provider, config: b64("{}") }], {
      merge_deeplink_config: ({ request }) => ({ ...request, name: "Merged name" }),
    });
    await screen.findByText("Merged name");
    expect(merged.bridge.named("merge_deeplink_config")).toHaveLength(1);
  });

  it("two pending events in quick succession make one drain that repeats", async () => {
    let peeks = 0;
    let inFlight = 0;
    let maxInFlight = 0;
    const { bridge } = renderDialog([], {
      peek_pending_deeplink: async () => {
        peeks++;
        inFlight++;
        maxInFlight = Math.max(maxInFlight, inFlight);
        await new Promise((r) => setTimeout(r, 20));
        inFlight--;
        return null;
      },
    });
    await waitFor(() => expect(peeks).toBe(1));  // the drain on mounting
    await waitFor(() => expect(inFlight).toBe(0));
    await act(async () => {
      bridge.emit("deeplink-pending", null);
      bridge.emit("deeplink-pending", null);
    });
    await waitFor(() => expect(peeks).toBe(3));
    await waitFor(() => expect(inFlight).toBe(0));
    expect(maxInFlight).toBe(1);
    expect(peeks).toBe(3);
  });
});
