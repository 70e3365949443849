// The quick panel's usage tab against a fake bridge: the stored range and metric, the "all"
// range's start from the first usage day, the 60 s refresh moving the range's end only while
// the panel is visible, and the bars merged down to 31.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../test/fakeBridge";
import UsageTab from "./UsageTab";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  window.localStorage.clear();
});

const summary = { totalRequests: 3, totalCost: "1.5", totalInputTokens: 100, totalOutputTokens: 50, totalCacheCreationTokens: 0, totalCacheReadTokens: 50 };
const days = (n: number) =>
  Array.from({ length: n }, (_, i) => ({ date: `2026-01-${String(i + 1).padStart(2, "0")}`, requestCount: 1, totalCost: "0.1", totalInputTokens: 1, totalOutputTokens: 1, totalCacheCreationTokens: 0, totalCacheReadTokens: 0 }));

function setup(answers: Record<string, (a: any) => unknown>, active = true) {
  const bridge = installFakeBridge({ get_settings: () => ({}), get_usage_summary: () => summary, get_usage_trends: () => days(3), ...answers });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const view = (on: boolean) => <QueryClientProvider client={client}><UsageTab active={on} refresh={1} /></QueryClientProvider>;
  const r = render(view(active));
  return { bridge, setActive: (on: boolean) => r.rerender(view(on)) };
}

describe("tray usage tab", () => {
  it("reads its range and metric from their keys and stores the ones chosen", async () => {
    window.localStorage.setItem("tallowby-tray-usage-range", "30d");
    window.localStorage.setItem("tallowby-tray-usage-metric", "bogus");
    const { bridge } = setup({});
    await screen.findByTestId("tray-usage-requests");
    expect(screen.getByRole("button", { name: "Last 30 days", pressed: true })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Tokens", pressed: true })).toBeTruthy();
    const [{ args }] = bridge.named("get_usage_summary");
    const midnight = new Date();
    midnight.setHours(0, 0, 0, 0);
    midnight.setDate(midnight.getDate() - 29);
    expect(args).toMatchObject({ startDate: midnight.getTime() / 1000, appType: null, providerName: null, model: null });
    fireEvent.click(screen.getByRole("button", { name: "Cost" }));
    fireEvent.click(screen.getByRole("button", { name: "Last 7 days" }));
    expect([window.localStorage.getItem("tallowby-tray-usage-range"), window.localStorage.getItem("tallowby-tray-usage-metric")]).toEqual(["7d", "cost"]);
  });

  it("the all range starts at the first usage day and shows no data without one", async () => {
    window.localStorage.setItem("tallowby-tray-usage-range", "all");
    const first = { day: null as string | null };
    const { bridge } = setup({ get_usage_first_date: () => first.day });
    await screen.findByTestId("tray-usage-empty");
    expect(bridge.named("get_usage_summary")).toHaveLength(0);
    cleanup();
    first.day = "2025-03-04";
    const again = setup({ get_usage_first_date: () => first.day });
    await screen.findByTestId("tray-usage-requests");
    expect(again.bridge.named("get_usage_summary")[0].args).toMatchObject({ startDate: new Date(2025, 2, 4).getTime() / 1000 });
  });

  it("refreshes every 60 s with the end moved to now, only while the panel is visible", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { bridge, setActive } = setup({});
    await screen.findByTestId("tray-usage-requests");
    const asked = () => bridge.named("get_usage_summary").map((c) => c.args!.endDate as number);
    expect(asked()).toHaveLength(1);
    await act(async () => { await vi.advanceTimersByTimeAsync(60_000); });
    await waitFor(() => expect(asked()).toHaveLength(2));
    expect(asked()[1] - asked()[0]).toBeGreaterThanOrEqual(60);
    expect(bridge.named("get_usage_trends")).toHaveLength(2);
    setActive(false);
    await act(async () => { await vi.advanceTimersByTimeAsync(180_000); });
    expect(asked()).toHaveLength(2);
  });

  it("merges more than 31 points into groups of ceil(n / 31)", async () => {
    setup({ get_usage_trends: () => days(62).concat(days(1)) });
    const trend = await screen.findByTestId("tray-usage-trend");
    // 63 points in groups of 3.
    expect(trend.dataset.bars).toBe("21");
  });
});
