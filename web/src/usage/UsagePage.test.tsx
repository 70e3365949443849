// The Usage view against a fake bridge: the empty state asks for no chart or table, the all
// range shows the heatmap, and the request log's paging follows new totals and page sizes.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { i18nReady, syncLanguageFromSettings } from "../i18n";
import { createQueryClient } from "../lib/api/queries";
import { ConfirmProvider } from "../shell/confirm";
import { installFakeBridge } from "../test/fakeBridge";
import { UsagePage } from "./UsagePage";

beforeAll(async () => {
  await i18nReady;
  await syncLanguageFromSettings("en");
});
beforeEach(() => localStorage.clear());
afterEach(cleanup);

const summary = { totalRequests: 3, totalCost: "0.5", totalInputTokens: 10, totalOutputTokens: 5, totalCacheCreationTokens: 0, totalCacheReadTokens: 0, successRate: 100 };
const row = (i: number) => ({ requestId: `r${i}`, createdAt: 1_700_000_000 + i, appType: "claude", providerName: "P", model: "m", outputTokens: 1, statusCode: 200, totalCostUsd: "0.1" });

function renderPage(answers: Record<string, (a: any) => unknown>) {
  const bridge = installFakeBridge({
    get_settings: () => ({}),
    get_session_usage_last_sync: () => null,
    get_usage_summary_by_app: () => [{ appType: "claude", summary }],
    get_usage_trends: () => [],
    get_provider_stats: () => [],
    get_model_stats: () => [],
    get_usage_first_date: () => null,
    sync_session_usage: () => ({ imported: 0, filesScanned: 0, errors: [] }),
    ...answers,
  });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <ConfirmProvider>
        <UsagePage />
      </ConfirmProvider>
    </QueryClientProvider>,
  );
  return bridge;
}

describe("usage view", () => {
  it("shows the empty state without asking for charts or tables", async () => {
    const bridge = renderPage({ get_usage_summary: () => ({ ...summary, totalRequests: 0 }) });
    await screen.findByTestId("usage-empty");
    expect(bridge.named("get_usage_trends")).toHaveLength(0);
    expect(bridge.named("get_request_logs")).toHaveLength(0);
    expect(bridge.named("get_usage_summary_by_app")).toHaveLength(0);
  });

  it("replaces the trend chart with the heatmap for all time", async () => {
    renderPage({ get_usage_summary: () => summary, get_request_logs: () => ({ data: [], total: 0 }) });
    await screen.findByTestId("trend-chart");
    fireEvent.click(screen.getByTestId("range-all"));
    await screen.findByTestId("heatmap");
    expect(screen.queryByTestId("trend-chart")).toBeNull();
    expect(localStorage.getItem("tallowby.usage.rangePreset")).toBe("all");
  });

  it("moves to the last page when the total shrinks and keeps the first row when the page size grows", async () => {
    let total = 100;
    const bridge = renderPage({
      get_usage_summary: () => summary,
      get_request_logs: ({ page, pageSize }: any) => ({ data: Array.from({ length: Math.min(pageSize, Math.max(0, total - page * pageSize)) }, (_, i) => row(page * pageSize + i)), total }),
    });
    await screen.findAllByTestId("log-row");
    fireEvent.click(screen.getByText("›"));
    fireEvent.click(await screen.findByText("›"));
    await waitFor(() => expect(screen.getByTestId("log-page").textContent).toBe("3 / 5"));
    fireEvent.change(screen.getByLabelText("Page size"), { target: { value: "50" } });
    await waitFor(() => expect(screen.getByTestId("log-page").textContent).toBe("1 / 2"));
    expect(bridge.named("get_request_logs").at(-1)?.args).toMatchObject({ page: 0, pageSize: 50 });
    fireEvent.change(screen.getByLabelText("Page size"), { target: { value: "10" } });
    fireEvent.click(await screen.findByText("›"));
    await waitFor(() => expect(screen.getByTestId("log-page").textContent).toBe("2 / 10"));
    total = 5;
    fireEvent.click(screen.getByTestId("usage-sync"));
    await waitFor(() => expect(screen.getByTestId("log-page").textContent).toBe("1 / 1"));
  });

  it("refuses a custom range whose start is after its end", async () => {
    renderPage({ get_usage_summary: () => summary, get_request_logs: () => ({ data: [], total: 0 }) });
    await screen.findByTestId("trend-chart");
    fireEvent.click(screen.getByTestId("range-custom"));
    fireEvent.change(screen.getByLabelText("Start"), { target: { value: "2026-01-02T10:00" } });
    fireEvent.change(screen.getByLabelText("End"), { target: { value: "2026-01-01T10:00" } });
    fireEvent.click(screen.getByText("Confirm"));
    expect(screen.getByRole("alert").textContent).toBe("Start time cannot be later than end time");
    fireEvent.change(screen.getByLabelText("End"), { target: { value: "2026-01-03T10:00" } });
    fireEvent.click(screen.getByText("Confirm"));
    expect(screen.queryByTestId("custom-range")).toBeNull();
  });

  it("saves only the request-log columns that differ from their defaults", async () => {
    const bridge = renderPage({ get_usage_summary: () => summary, get_request_logs: () => ({ data: [row(1)], total: 1 }), save_settings: () => true });
    await screen.findAllByTestId("log-row");
    fireEvent.click(screen.getByTestId("log-columns"));
    fireEvent.click(screen.getByLabelText("Cache Write"));
    await waitFor(() => expect(bridge.named("save_settings").at(-1)?.args).toMatchObject({ settings: { usageDisplay: { requestLogColumns: { cacheWrite: true } } } }));
    expect(document.querySelector("[data-col=cacheWrite]")).not.toBeNull();
    fireEvent.click(screen.getByText("Reset to default"));
    await waitFor(() => expect(document.querySelector("[data-col=cacheWrite]")).toBeNull());
  });
});
