// The Local routing and Network sections against a fake bridge.
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { renderSettings } from "./testing";

const routing = (modes: Record<string, string> = {}, extra: Record<string, (a: any) => unknown> = {}) =>
  renderSettings("routing", {}, {
    get_proxy_status: () => ({ running: true, uptime_seconds: 3720, total_requests: 12345, success_rate: 99.25, active_connections: 2 }),
    get_global_proxy_config: () => ({ proxyEnabled: true, listenAddress: "127.0.0.1", listenPort: 15721, enableLogging: true }),
    update_global_proxy_config: () => null,
    get_proxy_client_host: () => "",
    set_proxy_client_host: () => null,
    get_app_mode: ({ appType }) => ({ mode: modes[appType] ?? "direct", routeProviderId: "p1" }),
    get_providers: () => ({ p1: { id: "p1", name: "Relay One" } }),
    get_current_provider: () => "p1",
    get_proxy_config_for_app: () => ({ enabled: true, autoFailoverEnabled: false, maxRetries: 3, circuitErrorRateThreshold: 0.333 }),
    get_rectifier_config: () => ({ enabled: true, requestThinkingSignature: true, requestThinkingBudget: true, requestMediaFallback: true, requestMediaHeuristic: true }),
    get_optimizer_config: () => ({ enabled: false, thinkingOptimizer: true, cacheInjection: true }),
    ...extra,
  });

describe("local routing", () => {
  it("shows the running service and blocks Stop while a tool is routed", async () => {
    routing({ codex: "route" });
    const state = await screen.findByTestId("routing-state");
    await waitFor(() => expect(state.textContent).toBe("Running · up 1 h 2 min"));
    expect(screen.getByTestId("routing-figures").textContent).toContain("99.3%");
    await screen.findByTestId("routed-codex");
    expect((screen.getByRole("button", { name: "Stop" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId("routed-codex").textContent).toContain("Routing to Relay One");
    expect(screen.getByText("Apps using routing · 1")).toBeTruthy();
  });

  it("refuses a bad listen address and port, and sends localhost as loopback", async () => {
    const { bridge } = routing();
    const group = await screen.findByTestId("routing-listen");
    const [address, port] = within(group).getAllByRole("textbox");
    await waitFor(() => expect((port as HTMLInputElement).value).toBe("15721"));
    fireEvent.change(address, { target: { value: "256.1.1.1" } });
    fireEvent.change(port, { target: { value: "80a" } });
    fireEvent.click(within(group).getByRole("button", { name: "Save and restart service" }));
    expect(await within(group).findByText(/Invalid address/)).toBeTruthy();
    expect(within(group).getByText("Invalid port, please enter a number between 1024-65535")).toBeTruthy();
    expect(bridge.named("update_global_proxy_config")).toHaveLength(0);
    fireEvent.change(address, { target: { value: "localhost" } });
    fireEvent.change(port, { target: { value: "20000" } });
    fireEvent.click(within(group).getByRole("button", { name: "Save and restart service" }));
    await waitFor(() => expect(bridge.named("update_global_proxy_config")).toHaveLength(1));
    expect(bridge.named("update_global_proxy_config")[0].args!.config).toMatchObject({ listenAddress: "127.0.0.1", listenPort: 20000, enableLogging: true });
  });

  it("refuses 0.0.0.0 as the connection address and saves an empty one", async () => {
    const { bridge } = routing();
    const group = await screen.findByTestId("routing-client-host");
    const save = within(group).getByRole("button", { name: "Save" }) as HTMLButtonElement;
    await waitFor(() => expect(save.disabled).toBe(false));
    fireEvent.change(within(group).getByRole("textbox"), { target: { value: "0.0.0.0" } });
    fireEvent.click(save);
    expect(await within(group).findByText("Enter an IP address or hostname that clients can reach")).toBeTruthy();
    expect(bridge.named("set_proxy_client_host")).toHaveLength(0);
    fireEvent.change(within(group).getByRole("textbox"), { target: { value: " " } });
    fireEvent.click(save);
    await waitFor(() => expect(bridge.named("set_proxy_client_host").map((c) => c.args)).toEqual([{ host: "" }]));
  });

  it("a failed rectifier switch returns to its state", async () => {
    routing({}, { set_rectifier_config: () => Promise.reject("locked") });
    const sw = (await screen.findByRole("switch", { name: "Enable Rectifier" })) as HTMLInputElement;
    expect(sw.checked).toBe(true);
    fireEvent.click(sw);
    expect(await screen.findByText("locked")).toBeTruthy();
    await waitFor(() => expect(sw.checked).toBe(true));
  });

  it("the failover panel shows a loaded 0.333 error rate as 33", async () => {
    routing();
    const panel = await screen.findByTestId("failover-panel");
    await waitFor(() => expect(within(panel).getByDisplayValue("33")).toBeTruthy());
  });
});

describe("network", () => {
  it("loads the stored URL split, and saves the credentials percent-encoded", async () => {
    const { bridge } = renderSettings("network", {}, {
      get_global_proxy_url: () => "http://127.0.0.1:7890",
      set_global_proxy_url: () => null,
    });
    const address = (await screen.findByRole("textbox", { name: "Proxy address" })) as HTMLInputElement;
    await waitFor(() => expect(address.value).toBe("http://127.0.0.1:7890/"));
    fireEvent.change(screen.getByRole("textbox", { name: "Username (optional)" }), { target: { value: "ann lee" } });
    fireEvent.change(screen.getByLabelText("Password (optional)"), { target: { value: "p@ss" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(bridge.named("set_global_proxy_url").map((c) => c.args)).toEqual([{ url: "http://ann%20lee:p%40ss@127.0.0.1:7890/" }]));
  });

  it("the IP check names its verdict and a bad proxy", async () => {
    renderSettings("network", {}, {
      get_global_proxy_url: () => "",
      diagnose_ip: () => ({ samples: [{ source: "one", ip: "1.2.3.4", latencyMs: 10 }, { source: "two", error: "http" }], locationError: "network" }),
    });
    const check = await screen.findByRole("button", { name: "Check IP" });
    await waitFor(() => expect((check as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(check);
    const result = await screen.findByTestId("ip-result");
    expect(result.textContent).toContain("one 1.2.3.4 (10 ms)");
    expect(result.textContent).toContain("two Service returned an HTTP error");
    expect(result.textContent).toContain("Exit sampling is incomplete.");
    expect(result.textContent).toContain("Location lookup failed: Connection failed or timed out");
  });
});
