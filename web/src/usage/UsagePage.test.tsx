// The Usage view against a fake bridge: the empty state asks for no chart or table, the all
// range shows the heatmap, and the request log's paging follows new totals and page sizes.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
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
    fireEvent.click(screen.getByTestId("range-button"));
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

  it("the detail tabs under \"Details\" carry their row counts; the log's follows its status filter from any tab", async () => {
    renderPage({
      get_usage_summary: () => summary,
      get_request_logs: ({ filters }: any) => (filters.statusCode === 500 ? { data: [{ ...row(9), statusCode: 500 }], total: 1 } : { data: [row(1), row(2)], total: 42 }),
      get_provider_stats: () => [{ providerName: "A", requestCount: 2 }, { providerName: "B", requestCount: 1 }],
      get_model_stats: () => [{ model: "m", requestCount: 3 }],
    });
    const tabs = await screen.findByRole("tablist", { name: "Details" });
    const counts = () => within(tabs).getAllByRole("tab").map((b) => b.textContent);
    await waitFor(() => expect(counts()).toEqual(["Request Logs42", "Providers2", "Models1"]));
    fireEvent.change(screen.getByLabelText("Status code"), { target: { value: "500" } });
    await waitFor(() => expect(counts()[0]).toBe("Request Logs1"));
    fireEvent.click(screen.getByTestId("tab-providers"));
    expect(screen.queryByLabelText("Status code")).toBeNull();
    expect(counts()[0]).toBe("Request Logs1");
    fireEvent.click(screen.getByTestId("tab-logs"));
    expect((screen.getByLabelText("Status code") as HTMLSelectElement).value).toBe("500");
  });

  it("refuses a custom range whose start is after its end", async () => {
    renderPage({ get_usage_summary: () => summary, get_request_logs: () => ({ data: [], total: 0 }) });
    await screen.findByTestId("trend-chart");
    fireEvent.click(screen.getByTestId("range-button"));
    await waitFor(() => expect((screen.getByText("Confirm") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.change(screen.getByLabelText("Start"), { target: { value: "2026-01-02T10:00" } });
    fireEvent.change(screen.getByLabelText("End"), { target: { value: "2026-01-01T10:00" } });
    fireEvent.click(screen.getByText("Confirm"));
    expect(screen.getByRole("alert").textContent).toBe("Start time cannot be later than end time");
    fireEvent.change(screen.getByLabelText("End"), { target: { value: "2026-01-03T10:00" } });
    fireEvent.click(screen.getByText("Confirm"));
    expect(screen.queryByTestId("custom-range")).toBeNull();
    expect(screen.getByTestId("range-button").textContent).toContain(" - ");
  });

  it("the provider menu's model submenu applies both filters", async () => {
    const bridge = renderPage({
      get_usage_summary: () => summary,
      get_request_logs: () => ({ data: [], total: 0 }),
      get_provider_stats: () => [{ providerName: "Small", requestCount: 1 }, { providerName: "Big", requestCount: 9 }],
      get_model_stats: ({ providerName }: any) => (providerName === "Big" ? [{ model: "m-1", requestCount: 2 }, { model: "m-2", requestCount: 7 }] : []),
    });
    await screen.findByTestId("trend-chart");
    fireEvent.click(screen.getByTestId("provider-menu"));
    await waitFor(() => expect(screen.getAllByTestId("provider-entry").map((e) => e.textContent)).toEqual(["✓ All providers", "Big (9)", "Small (1)"]));
    fireEvent.click(screen.getAllByTestId("provider-submenu")[1]);
    await waitFor(() => expect(screen.getAllByTestId("model-entry").map((e) => e.textContent)).toEqual(["m-2 (7)", "m-1 (2)"]));
    fireEvent.click(screen.getAllByTestId("model-entry")[0]);
    expect(screen.getByTestId("provider-menu").textContent).toBe("Big / m-2");
    await waitFor(() => expect(bridge.named("get_usage_trends").at(-1)?.args).toMatchObject({ providerName: "Big", model: "m-2" }));
  });

  it("more metrics read N/A for cache writes of an app that never reports them", async () => {
    renderPage({
      get_usage_summary: () => summary,
      get_request_logs: () => ({ data: [], total: 0 }),
      get_usage_summary_by_app: () => [{ appType: "gemini", summary }],
    });
    await screen.findByTestId("trend-chart");
    expect(screen.queryByTestId("more-metrics")).toBeNull();
    fireEvent.click(screen.getByTestId("more-metrics-toggle"));
    await waitFor(() => expect(within(screen.getByTestId("figure-cacheWrite")).getByTestId("figure-value").textContent).toBe("N/A"));
  });

  it("a heatmap day older than 30 days shows its figures and the rollup notice instead of a chart", async () => {
    const old = new Date(Date.now() - 40 * 86_400_000);
    const day = `${old.getFullYear()}-${String(old.getMonth() + 1).padStart(2, "0")}-${String(old.getDate()).padStart(2, "0")}`;
    renderPage({
      get_usage_summary: () => summary,
      get_request_logs: () => ({ data: [], total: 0 }),
      get_usage_first_date: () => day,
      get_usage_trends: () => [{ date: day, requestCount: 4, totalCost: "0.005", totalInputTokens: 60, totalOutputTokens: 10, totalCacheCreationTokens: 0, totalCacheReadTokens: 40 }],
    });
    await screen.findByTestId("trend-chart");
    fireEvent.click(screen.getByTestId("range-button"));
    fireEvent.click(screen.getByTestId("range-all"));
    const cell = await waitFor(() => { const c = document.querySelector(`[data-day="${day}"][data-level="1"]`); expect(c).not.toBeNull(); return c!; });
    fireEvent.click(cell);
    expect(screen.getByTestId("drawer-requests").textContent).toBe("4");
    expect(screen.getByTestId("drawer-cost").textContent).toBe("$0.0050");
    expect(screen.getByTestId("drawer-hitRate").textContent).toBe("40.0%");
    expect(screen.getByTestId("rollup-notice")).toBeTruthy();
    expect(screen.getAllByTestId("month-labels")[0].textContent).not.toBe("");
  });

  it("saves only the request-log columns that differ from their defaults", async () => {
    let stored: unknown = {};
    const bridge = renderPage({
      get_settings: () => stored,
      get_usage_summary: () => summary,
      get_request_logs: () => ({ data: [row(1)], total: 1 }),
      save_settings: ({ settings }: any) => ((stored = settings), true),
    });
    await screen.findAllByTestId("log-row");
    fireEvent.click(screen.getByTestId("log-columns"));
    fireEvent.click(screen.getByLabelText("Cache Write"));
    await waitFor(() => expect(bridge.named("save_settings").at(-1)?.args).toMatchObject({ settings: { usageDisplay: { requestLogColumns: { cacheWrite: true } } } }));
    expect(document.querySelector("[data-col=cacheWrite]")).not.toBeNull();
    fireEvent.click(screen.getByText("Reset to default"));
    await waitFor(() => expect(document.querySelector("[data-col=cacheWrite]")).toBeNull());
  });

  // Another window changes the record after the page has read it; a save of the page must keep
  // that change and alter only its own key.
  it.each([
    ["the scan switch", () => fireEvent.click(screen.getByLabelText("Scan session logs automatically")), { sessionAutoSyncEnabled: false }],
    ["the chart type", () => fireEvent.change(screen.getByLabelText("Trend chart"), { target: { value: "area" } }), { usageDisplay: { trendChartType: "area" } }],
    ["a request-log column", () => { fireEvent.click(screen.getByTestId("log-columns")); fireEvent.click(screen.getByLabelText("Cache Write")); }, { usageDisplay: { requestLogColumns: { cacheWrite: true } } }],
  ] as const)("%s saves into the record as stored now", async (_name, act, change) => {
    let stored: Record<string, any> = { sessionAutoSyncEnabled: true, usageDisplay: { currency: "USD" } };
    const bridge = renderPage({
      get_settings: () => stored,
      get_usage_summary: () => summary,
      get_request_logs: () => ({ data: [row(1)], total: 1 }),
      get_global_proxy_config: () => ({ enableLogging: true }),
      save_settings: ({ settings }: any) => ((stored = settings), true),
    });
    await screen.findAllByTestId("log-row");
    fireEvent.click(screen.getByTestId("usage-settings"));
    await screen.findByTestId("display-settings");
    stored = { ...stored, language: "de", usageDisplay: { ...stored.usageDisplay, sidebarTodayItems: ["tokens"] } };
    act();
    await waitFor(() => expect(bridge.named("save_settings")).toHaveLength(1));
    const display = "usageDisplay" in change ? change.usageDisplay : {};
    expect(bridge.named("save_settings")[0].args!.settings).toMatchObject({ ...change, language: "de", usageDisplay: { currency: "USD", sidebarTodayItems: ["tokens"], ...display } });
  });

  it("fetches a stale automatic rate once on opening; the sheet says where the rate comes from", async () => {
    let stored: unknown = { usageDisplay: { currency: "EUR", rateSource: "auto", sidebarTodayItems: [] } };
    const bridge = renderPage({
      get_settings: () => stored,
      get_usage_summary: () => summary,
      get_request_logs: () => ({ data: [], total: 0 }),
      get_global_proxy_config: () => ({ enableLogging: false }),
      fetch_exchange_rates: () => ({ rates: { EUR: 0.9 }, fetchedAt: Date.now(), source: "Example Rates" }),
      save_settings: ({ settings }: any) => ((stored = settings), true),
    });
    await waitFor(() => expect(bridge.named("save_settings").at(-1)?.args).toMatchObject({ settings: { usageDisplay: { autoExchangeRates: { EUR: 0.9 }, rateProvider: "Example Rates" } } }));
    expect(bridge.named("fetch_exchange_rates")).toHaveLength(1);
    fireEvent.click(screen.getByTestId("usage-settings"));
    await waitFor(() => expect(screen.getByTestId("rate-note").textContent).toBe(
      "Last updated: Just now. Fetched automatically once a day and used only for display; costs are still recorded in USD. Rates by Example Rates.",
    ));
    expect(screen.getByTestId("today-summary").textContent).toBe("Hidden");
    await waitFor(() => expect(screen.getByTestId("record-usage").textContent).toContain("Off"));
    expect(bridge.named("fetch_exchange_rates")).toHaveLength(1);
  });

  it("the models table shows measured and estimated speed and first-token times", async () => {
    renderPage({
      get_usage_summary: () => summary,
      get_request_logs: () => ({ data: [], total: 0 }),
      get_model_stats: () => [
        { model: "routed", requestCount: 5, totalCost: "1", speedOutputTokens: 1000, speedGenerationMs: 10_000, firstTokenMedianMs: 1200 },
        { model: "logged", requestCount: 2, totalCost: "0", estSpeedOutputTokens: 300, estSpeedDurationMs: 10_000, estFirstTokenMedianMs: 2500 },
      ],
    });
    await screen.findByTestId("trend-chart");
    fireEvent.click(screen.getByRole("tab", { name: "Models" }));
    const table = await screen.findByTestId("models-table");
    const cells = (col: string) => [...table.querySelectorAll(`[data-col=${col}]`)].map((c) => c.textContent);
    expect(cells("speed")).toEqual(["100 tok/s", "≈30 tok/s"]);
    expect(cells("firstToken")).toEqual(["1.2s", "≈2.5s"]);
  });
});
