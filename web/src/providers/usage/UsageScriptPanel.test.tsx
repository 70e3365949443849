// The editor against a fake bridge: the first switch-on asks once, a test goes to the back end
// and lands in the card's query cache, saving checks the script and writes the provider.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { Toaster } from "sonner";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { i18nReady, syncLanguageFromSettings } from "../../i18n";
import { createQueryClient, qk } from "../../lib/api/queries";
import { ConfirmProvider } from "../../shell/confirm";
import { installFakeBridge } from "../../test/fakeBridge";
import { UsageScriptPanel } from "./UsageScriptPanel";

beforeAll(async () => {
  await i18nReady;
  await syncLanguageFromSettings("en");
});
afterEach(cleanup);

const relay = { id: "relay", name: "Relay", settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://relay.example/", ANTHROPIC_AUTH_TOKEN: "sk-relay-0123456789" } }, meta: {} };

function open(provider: any, answers: Record<string, (a: any) => unknown>, settings: Record<string, unknown> = {}) {
  const bridge = installFakeBridge({ get_settings: () => settings, save_settings: () => null, ...answers });
  const qc = createQueryClient();
  let closed = false;
  render(
    <QueryClientProvider client={qc}>
      <ConfirmProvider>
        <UsageScriptPanel app="claude" provider={provider} onClose={() => (closed = true)} />
        <Toaster />
      </ConfirmProvider>
    </QueryClientProvider>,
  );
  return { bridge, qc, closed: () => closed };
}

describe("usage-query editor", () => {
  it("tests a General script through the back end, caches the result, and saves it", async () => {
    const result = { success: true, data: [{ remaining: 12.5, unit: "USD" }] };
    const { bridge, qc, closed } = open(relay, { testUsageScript: () => result, update_provider: () => true }, { usageConfirmed: false });
    expect(screen.getByText("Configure Usage Query - Relay")).toBeTruthy();
    expect(screen.getByRole("radio", { name: "General" }).getAttribute("aria-checked")).toBe("true");
    // Supported variables: the provider's key masked, its address without the trailing slash.
    expect(screen.getByTestId("var-apiKey").textContent).toBe("sk-r************");
    expect(screen.getByTestId("var-baseUrl").textContent).toBe("https://relay.example");

    fireEvent.click(screen.getByRole("switch"));
    fireEvent.click(await screen.findByText("I understand, configure"));
    await waitFor(() => expect(bridge.named("save_settings")[0]?.args?.settings).toMatchObject({ usageConfirmed: true }));
    await waitFor(() => expect((screen.getByRole("switch") as HTMLInputElement).checked).toBe(true));

    fireEvent.click(screen.getByText("Test script"));
    expect(await screen.findByText(/Test successful!/)).toBeTruthy();
    const call = bridge.named("testUsageScript")[0].args!;
    expect(call).toMatchObject({ providerId: "relay", app: "claude", timeout: 10, apiKey: "sk-relay-0123456789", baseUrl: "https://relay.example", templateType: "general" });
    expect(String(call.scriptCode)).toContain("{{baseUrl}}/user/balance");
    expect(qc.getQueryData(qk.usageScript("relay", "claude"))).toEqual(result);

    fireEvent.click(screen.getByText("Save config"));
    await waitFor(() => expect(closed()).toBe(true));
    const saved = bridge.named("update_provider")[0].args as any;
    expect(saved.originalId).toBe("relay");
    expect(saved.provider.meta.usage_script).toMatchObject({ enabled: true, templateType: "general", timeout: 10, autoQueryInterval: 5 });
  });

  it("refuses to save an enabled script without return, and fixes the timeout on leaving it", async () => {
    const provider = { ...relay, meta: { usage_script: { enabled: true, templateType: "custom", code: "({ extractor: function (r) { r; } })" } } };
    const { bridge } = open(provider, { update_provider: () => true });
    const timeout = screen.getByLabelText("Timeout (seconds)") as HTMLInputElement;
    fireEvent.change(timeout, { target: { value: "2.7" } });
    fireEvent.blur(timeout);
    expect(timeout.value).toBe("2");
    expect(await screen.findByText("Timeout must be an integer, decimal part ignored")).toBeTruthy();
    fireEvent.click(screen.getByText("Save config"));
    expect(await screen.findByText("Script must contain return statement")).toBeTruthy();
    expect(bridge.named("update_provider")).toHaveLength(0);
  });

  it("formats the script with double quotes, semicolons and two-space indentation", async () => {
    const provider = { ...relay, meta: { usage_script: { enabled: true, templateType: "custom", code: "({request:{url:'x',method:'GET'},extractor:function(r){return {remaining:r.a}}})" } } };
    open(provider, {});
    fireEvent.click(screen.getByText("Format"));
    expect(await screen.findByText("Format successful")).toBeTruthy();
    const text = document.querySelector(".cm-content")?.textContent ?? "";
    expect(text).toContain('url: "x",');
    expect(text).toContain("return { remaining: r.a };");
  });

  it("a token-plan test reads the coding-plan quota and caches it as plans", async () => {
    const provider = { ...relay, settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://api.kimi.com/coding/", ANTHROPIC_AUTH_TOKEN: "sk-kimi" } }, meta: { usage_script: { enabled: true, templateType: "token_plan", codingPlanProvider: "kimi" } } };
    const { bridge, qc } = open(provider, { get_coding_plan_quota: () => ({ success: true, tiers: [{ name: "five_hour", utilization: 25.4 }] }) });
    fireEvent.click(screen.getByText("Test script"));
    expect(await screen.findByText(/five_hour: 25%/)).toBeTruthy();
    expect(bridge.named("get_coding_plan_quota")[0].args).toMatchObject({ baseUrl: "https://api.kimi.com/coding", apiKey: "sk-kimi", codingPlanProvider: "kimi", accessKeyId: null });
    expect(qc.getQueryData(qk.usageScript("relay", "claude"))).toEqual({ success: true, data: [{ planName: "five_hour", unit: "%", used: 25.4, remaining: 74.6, total: 100 }] });
  });
});
