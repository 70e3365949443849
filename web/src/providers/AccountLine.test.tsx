// A card's account line takes its plan from the card's quota result, and keeps the plan of the
// last successful result while the newest one failed.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createQueryClient } from "../lib/api/queries";
import { installFakeBridge } from "../test/fakeBridge";
import { AccountLine } from "./AccountLine";
import { accountQuotaSource } from "./accountQuota";

afterEach(cleanup);

describe("account line plan", () => {
  it("keeps the last successful plan while the newest quota result failed", async () => {
    installFakeBridge({ auth_get_status: () => ({ accounts: [{ id: "gh-1", login: "octo" }] }) });
    const qc = createQueryClient();
    const card = { id: "c1", name: "Copilot", settingsConfig: {}, meta: { providerType: "github_copilot", githubAccountId: "gh-1" } } as any;
    const key = accountQuotaSource("claude", card)!.key;
    const line = () => screen.getByTestId("account-line").textContent;
    const mount = () =>
      render(
        <QueryClientProvider client={qc}>
          <AccountLine app="claude" provider={card} kind="github_copilot" onChoose={() => {}} t={(k) => k} />
        </QueryClientProvider>,
      );
    let view = mount();
    await screen.findByText("octo");
    act(() => void qc.setQueryData(key, { success: true, tiers: [], planName: "Pro+" }));
    await waitFor(() => expect(line()).toBe("octo · Pro+"));
    // A failed answer replaces the cached result; a line drawn from it keeps the plan.
    act(() => void qc.setQueryData(key, { success: false, error: "HTTP 401" }));
    view.unmount();
    view = mount();
    expect(line()).toBe("octo · Pro+");
    act(() => void qc.setQueryData(key, { success: true, tiers: [], planName: "Business" }));
    await waitFor(() => expect(line()).toBe("octo · Business"));
    act(() => void qc.setQueryData(key, { success: true, tiers: [], planName: null }));
    await waitFor(() => expect(line()).toBe("octo"));
  });
});
