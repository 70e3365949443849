// The quick panel against a fake bridge: shows ordered by their number, the spinner until the
// first state, the sub-menu card's search, and Escape's three steps.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge } from "../test/fakeBridge";
import { TrayPanel } from "./TrayPanel";

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  document.documentElement.classList.remove("dark", "light");
});

const texts = {
  settings: "Settings", configTab: "Config", usageTab: "Usage", lightweightMode: "Lightweight", openMain: "Open", quit: "Quit",
  switchProvider: "Switch provider", searchPlaceholder: "Search", noMatch: "No match", inUse: "In use", resetCredits: "{count} resets",
  resetsIn: "in {when}", durationDays: "{n}d", durationHours: "{n}h", durationMinutes: "{n}m", durationSep: " ",
};
const placement = (seq: number) => ({ seq, platform: "windows", scaleFactor: 1, side: "right", edge: "top", boundsTop: 0, boundsBottom: 700, mainWidth: 300, subWidth: 260, gap: 0, texts });
const rows = (n: number) => [
  ...Array.from({ length: n }, (_, i) => ({ id: `p${i}`, kind: "provider", text: `Provider ${i}`, enabled: true, checked: i === 0, provider: { name: `Provider ${i}` } })),
  { id: "p0:quota", kind: "provider", text: "hidden quota row", enabled: true, provider: { name: "q" } },
];
const state = {
  apps: [
    { app: "claude", name: "Claude Code", current: "Provider 0", mode: "Direct", modeKind: "direct", rows: rows(5) },
    { app: "codex", name: "Codex", current: "Relay", mode: "Routing", modeKind: "route", rows: rows(4) },
  ],
  problems: [],
  feedback: null,
  lightweight: false,
};

function setup(answerState: () => unknown) {
  const bridge = installFakeBridge({
    tray_panel_placement: () => null,
    tray_panel_state: answerState,
    tray_panel_layout: () => null,
    tray_panel_hide: () => null,
    tray_panel_action: () => null,
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(<QueryClientProvider client={client}><TrayPanel /></QueryClientProvider>);
  return bridge;
}

describe("tray quick panel", () => {
  it("a tool without a current provider shows its mode alone, no dot before it", async () => {
    const bridge = setup(() => ({ ...state, apps: [{ ...state.apps[0], current: "" }, state.apps[1]] }));
    await act(async () => bridge.emit("tray-panel-show", placement(1)));
    const row = (await screen.findByText("Claude Code")).closest("button")!;
    expect(row.textContent).not.toContain("·");
    expect(row.textContent).toContain("Direct");
    expect(screen.getByText("Codex").closest("button")!.textContent).toContain("Relay · Routing");
  });

  it("applies only newer shows and shows a spinner until the first state", async () => {
    let release!: (v: unknown) => void;
    const bridge = setup(() => new Promise((r) => (release = r)));
    await act(async () => bridge.emit("tray-panel-show", placement(2)));
    // The placement is applied after at most 100 ms even though the state is late.
    await screen.findByTestId("tray-spinner", {}, { timeout: 1000 });
    await act(async () => bridge.emit("tray-panel-show", placement(1)));
    expect(bridge.named("tray_panel_state")).toHaveLength(1);
    await act(async () => release(state));
    await screen.findByText("Claude Code");
    await waitFor(() => expect(bridge.named("tray_panel_layout").length).toBeGreaterThan(0));
    expect(bridge.named("tray_panel_layout")[0].args).toMatchObject({ layout: { seq: 2, width: 560 } });
  });

  it("a tool with five provider rows gets a search field, one with four does not; Escape steps back", async () => {
    const bridge = setup(() => state);
    await act(async () => bridge.emit("tray-panel-show", placement(1)));
    fireEvent.click(await screen.findByText("Codex"));
    let sub = await screen.findByTestId("tray-sub");
    expect(within(sub).queryByPlaceholderText("Search")).toBeNull();
    expect(within(sub).queryByText("hidden quota row")).toBeNull();
    fireEvent.click(screen.getByText("Claude Code"));
    sub = await screen.findByTestId("tray-sub");
    const field = within(sub).getByPlaceholderText("Search");
    fireEvent.change(field, { target: { value: "provider 3" } });
    expect(within(sub).getAllByRole("button").map((b) => b.textContent)).toEqual(["PProvider 3"]);
    fireEvent.keyDown(field, { key: "Escape" });
    expect((field as HTMLInputElement).value).toBe("");
    expect(screen.getByTestId("tray-sub")).toBeTruthy();
    fireEvent.keyDown(field, { key: "Escape" });
    await waitFor(() => expect(screen.queryByTestId("tray-sub")).toBeNull());
    // The focused field went away with the card: Escape on the page itself hides the panel.
    fireEvent.keyDown(document.body, { key: "Escape" });
    await waitFor(() => expect(bridge.named("tray_panel_hide")).toHaveLength(1));
    fireEvent.click(screen.getByText("Open"));
    expect(bridge.named("tray_panel_action").map((c) => c.args)).toEqual([{ id: "show_main" }]);
  });

  it("reports the stored theme choice and marks the root element with it", async () => {
    window.localStorage.setItem("tallowby-theme", "dark");
    const bridge = setup(() => state);
    await act(async () => bridge.emit("tray-panel-show", placement(1)));
    await waitFor(() => expect(bridge.named("tray_panel_layout").length).toBeGreaterThan(0));
    expect(bridge.named("tray_panel_layout")[0].args).toMatchObject({ layout: { dark: true } });
    expect(document.documentElement.classList.contains("dark")).toBe(true);
  });

  it("a show missed before the page was ready is picked up through tray_panel_placement", async () => {
    const bridge = installFakeBridge({
      tray_panel_placement: () => placement(4),
      tray_panel_state: () => state,
      tray_panel_layout: () => null,
    });
    const client = new QueryClient();
    render(<QueryClientProvider client={client}><TrayPanel /></QueryClientProvider>);
    await screen.findByText("Claude Code");
    await waitFor(() => expect(bridge.named("tray_panel_layout").length).toBeGreaterThan(0));
    expect(bridge.named("tray_panel_layout")[0].args).toMatchObject({ layout: { seq: 4 } });
  });
});
