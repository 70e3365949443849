import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FlowRunner, devicePollDelay, type FlowOps, type FlowStart, type FlowState, type PollResult } from "./flow";

// A poll the test answers by hand.
function deferred<T>() {
  let resolve!: (v: T) => void, reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

function harness(first: Partial<FlowStart> = {}) {
  const polls: { flow: FlowStart; answer: ReturnType<typeof deferred<PollResult<string>>> }[] = [];
  const cancelled: string[] = [];
  const states: FlowState<string>[] = [];
  const accounts: string[] = [];
  let n = 0;
  const ops: FlowOps<string> = {
    start: vi.fn(async () => ({ id: `dc-${++n}`, userCode: "AB-12", interval: 5, ...first })),
    poll: vi.fn((flow) => {
      const answer = deferred<PollResult<string>>();
      polls.push({ flow, answer });
      return answer.promise;
    }),
    cancel: vi.fn(async (flow) => void cancelled.push(flow.id)),
  };
  const runner = new FlowRunner(ops, (s) => states.push(s), (a) => accounts.push(a), (e) => String(e));
  return { runner, ops, polls, cancelled, states, accounts };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

describe("sign-in flow", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    [{ userCode: "C", interval: 2 }, 8000],
    [{ userCode: "C", interval: 10 }, 13000],
    [{ userCode: "C", interval: undefined }, 8000],
    [{ userCode: "C", interval: 0 }, 8000],
    [{ userCode: "", interval: 10 }, 1500],
  ])("a start of %o is polled at once and then every %i ms", async (start, every) => {
    const h = harness(start);
    await h.runner.start();
    await settle();
    expect(h.polls).toHaveLength(1);
    h.polls[0].answer.resolve({ pending: true });
    await vi.advanceTimersByTimeAsync(every - 1);
    expect(h.polls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.polls).toHaveLength(2);
    expect(devicePollDelay(start)).toBe(every);
  });

  it("never starts a poll while the previous one is unanswered", async () => {
    const h = harness({ interval: 2 });
    await h.runner.start();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.polls).toHaveLength(1);
    h.polls[0].answer.resolve({ pending: true });
    await vi.advanceTimersByTimeAsync(8000);
    expect(h.polls).toHaveLength(2);
  });

  it("keeps polling through pending and slow_down errors and ends on any other", async () => {
    const h = harness();
    await h.runner.start();
    await settle();
    h.polls[0].answer.reject("authorization_pending");
    await vi.advanceTimersByTimeAsync(8000);
    h.polls[1].answer.reject("slow_down");
    await vi.advanceTimersByTimeAsync(8000);
    expect(h.runner.state.phase).toBe("polling");
    h.polls[2].answer.reject("access_denied by the user");
    await settle();
    expect(h.runner.state).toMatchObject({ phase: "error", error: { kind: "failed", message: "access_denied by the user" } });
    expect(h.cancelled).toEqual(["dc-1"]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.polls).toHaveLength(3);
  });

  it("a cancelled flow's late account never completes the next flow", async () => {
    const h = harness();
    await h.runner.start();
    await settle();
    await h.runner.cancel();
    expect(h.cancelled).toEqual(["dc-1"]);
    await h.runner.start();
    await settle();
    h.polls[0].answer.resolve({ account: "from-first" });
    await settle();
    expect(h.accounts).toEqual([]);
    expect(h.runner.state).toMatchObject({ phase: "polling", flow: { id: "dc-2" } });
    h.polls[1].answer.resolve({ account: "from-second" });
    await settle();
    expect(h.accounts).toEqual(["from-second"]);
    expect(h.runner.state).toMatchObject({ phase: "success", account: "from-second" });
  });

  it("a flow superseded while starting is cancelled and ignored", async () => {
    const h = harness();
    const gate = deferred<FlowStart>();
    (h.ops.start as any).mockImplementationOnce(() => gate.promise);
    const first = h.runner.start("acct-1");
    await h.runner.start();
    gate.resolve({ id: "dc-old", userCode: "OLD", interval: 5 });
    await first;
    await settle();
    expect(h.cancelled).toContain("dc-old");
    expect(h.runner.state).toMatchObject({ phase: "polling", flow: { id: "dc-1" } });
    expect(h.polls.map((p) => p.flow.id)).toEqual(["dc-1"]);
  });

  it("restarting cancels the running flow first", async () => {
    const h = harness();
    await h.runner.start();
    await settle();
    await h.runner.start("acct-9");
    expect(h.cancelled).toEqual(["dc-1"]);
    expect(h.runner.state).toMatchObject({ phase: "polling", flow: { id: "dc-2" }, target: "acct-9" });
  });

  it("expires after expires_in seconds and cancels the flow", async () => {
    const h = harness({ expiresIn: 20 });
    await h.runner.start();
    await settle();
    h.polls[0].answer.resolve({ pending: true });
    await vi.advanceTimersByTimeAsync(19_999);
    expect(h.runner.state.phase).toBe("polling");
    await vi.advanceTimersByTimeAsync(1);
    expect(h.runner.state).toMatchObject({ phase: "error", error: { kind: "expired" } });
    expect(h.cancelled).toEqual(["dc-1"]);
  });

  it("a start failure is shown and nothing polls", async () => {
    const h = harness();
    (h.ops.start as any).mockRejectedValueOnce("network down");
    await h.runner.start();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(h.runner.state).toMatchObject({ phase: "error", error: { message: "network down" } });
    expect(h.polls).toHaveLength(0);
  });

  it("an address that arrives with a pending answer is kept, and a back end's end is shown", async () => {
    const h = harness({ userCode: undefined });
    await h.runner.start();
    await settle();
    h.polls[0].answer.resolve({ pending: true, url: "https://sign.in/x" });
    await vi.advanceTimersByTimeAsync(1500);
    expect(h.runner.state).toMatchObject({ phase: "polling", flow: { url: "https://sign.in/x" } });
    expect(h.polls[1].flow.url).toBe("https://sign.in/x");
    h.polls[1].answer.resolve({ ended: "denied" });
    await settle();
    expect(h.runner.state).toMatchObject({ phase: "error", error: { message: "denied" } });
  });
});
