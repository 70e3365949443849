// One kind's sign-in in progress: started, polled until an account comes back, an error ends
// it, or it expires; a newer start or a cancel supersedes it, and whatever the superseded flow
// still receives is cancelled and ignored. Polls are chained, so one never overlaps the last.

export interface FlowStart {
  // The back end's handle of the flow (device code or flow id).
  id: string;
  userCode?: string;
  url?: string;
  expiresIn?: number; // seconds
  interval?: number; // seconds
  browserOpened?: boolean;
  surface?: string;
}

export type PollResult<A> =
  | { account: A }
  // Still waiting; `interval` is the pace asked for next, `url` a sign-in address that arrived late.
  | { pending: true; interval?: number; url?: string }
  // The back end ended the flow itself; `message` says why.
  | { ended: string };

export interface FlowOps<A> {
  start(target?: string): Promise<FlowStart>;
  poll(flow: FlowStart): Promise<PollResult<A>>;
  cancel?(flow: FlowStart): Promise<unknown>;
  // Milliseconds before the first poll, and between polls (`asked`: the last pending answer's interval).
  firstDelay?(flow: FlowStart): number;
  nextDelay?(flow: FlowStart, asked?: number): number;
}

export type FlowState<A> =
  | { phase: "idle" }
  | { phase: "starting"; target?: string }
  | { phase: "polling"; flow: FlowStart; target?: string }
  | { phase: "success"; account: A; target?: string }
  | { phase: "error"; error: FlowError; target?: string };

export type FlowError = { kind: "expired" } | { kind: "failed"; message: string };

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
}
const realTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
};

// The device-code pace: the interval plus 3 s, at least 8 s (5 s counts when none came), or
// 1.5 s for a browser flow without a code.
export function devicePollDelay(flow: Pick<FlowStart, "userCode" | "interval">): number {
  if (!flow.userCode) return 1500;
  const interval = typeof flow.interval === "number" && flow.interval > 0 ? flow.interval : 5;
  return Math.max(interval + 3, 8) * 1000;
}

// Poll errors that only mean "not yet".
export const isWaitingError = (message: string) => /pending|slow_down/i.test(message);

export class FlowRunner<A> {
  private generation = 0;
  private current: FlowState<A> = { phase: "idle" };
  private pollTimer: unknown = null;
  private expiryTimer: unknown = null;

  constructor(
    private readonly ops: FlowOps<A>,
    private readonly onChange: (s: FlowState<A>) => void,
    private readonly onAccount: (account: A, target?: string) => void = () => {},
    private readonly errorText: (e: unknown) => string = (e) => String(e),
    private readonly timers: Timers = realTimers,
  ) {}

  get state() {
    return this.current;
  }
  get running() {
    return this.current.phase === "starting" || this.current.phase === "polling";
  }

  // Starts a sign-in (for `target`, a re-sign-in of that account), superseding a running one.
  async start(target?: string) {
    await this.stopRunning();
    const mine = ++this.generation;
    this.set({ phase: "starting", target });
    let flow: FlowStart;
    try {
      flow = await this.ops.start(target);
    } catch (e) {
      if (mine === this.generation) this.set({ phase: "error", error: { kind: "failed", message: this.errorText(e) }, target });
      return;
    }
    if (mine !== this.generation) {
      // Superseded while starting: the back end's flow is not wanted any more.
      void this.ops.cancel?.(flow).catch(() => {});
      return;
    }
    this.set({ phase: "polling", flow, target });
    if (flow.expiresIn && flow.expiresIn > 0) {
      this.expiryTimer = this.timers.setTimeout(() => {
        if (mine !== this.generation) return;
        this.end(mine, flow, { kind: "expired" }, target);
      }, flow.expiresIn * 1000);
    }
    this.schedule(mine, flow, target, this.ops.firstDelay ? this.ops.firstDelay(flow) : 0);
  }

  // Cancels the running sign-in (leaving the page, the Cancel button); an error stays until then.
  async cancel() {
    await this.stopRunning();
    this.generation++;
    this.set({ phase: "idle" });
  }

  // Back to idle after a finished sign-in was shown.
  reset() {
    if (!this.running) this.set({ phase: "idle" });
  }

  dispose() {
    void this.cancel();
  }

  private async stopRunning() {
    const s = this.current;
    this.clearTimers();
    if (s.phase === "polling") {
      this.generation++;
      this.current = { phase: "idle" };
      await this.ops.cancel?.(s.flow).catch(() => {});
    } else if (s.phase === "starting") {
      this.generation++;
    }
  }

  private schedule(mine: number, flow: FlowStart, target: string | undefined, ms: number) {
    const run = () => void this.poll(mine, flow, target);
    if (ms <= 0) run();
    else this.pollTimer = this.timers.setTimeout(run, ms);
  }

  private async poll(mine: number, flow: FlowStart, target: string | undefined) {
    if (mine !== this.generation) return;
    let r: PollResult<A>;
    try {
      r = await this.ops.poll(flow);
    } catch (e) {
      if (mine !== this.generation) return;
      const message = this.errorText(e);
      if (isWaitingError(message)) return this.schedule(mine, flow, target, this.delay(flow));
      return this.end(mine, flow, { kind: "failed", message }, target);
    }
    if (mine !== this.generation) return;
    if ("account" in r) {
      this.clearTimers();
      this.generation++;
      this.set({ phase: "success", account: r.account, target });
      this.onAccount(r.account, target);
      return;
    }
    if ("ended" in r) {
      this.clearTimers();
      this.generation++;
      this.set({ phase: "error", error: { kind: "failed", message: r.ended }, target });
      return;
    }
    if (r.url && r.url !== flow.url) {
      flow = { ...flow, url: r.url };
      this.set({ phase: "polling", flow, target });
    }
    this.schedule(mine, flow, target, this.delay(flow, r.interval));
  }

  private delay(flow: FlowStart, asked?: number) {
    return this.ops.nextDelay ? this.ops.nextDelay(flow, asked) : devicePollDelay(flow);
  }

  private end(mine: number, flow: FlowStart, error: FlowError, target: string | undefined) {
    if (mine !== this.generation) return;
    this.clearTimers();
    this.generation++;
    void this.ops.cancel?.(flow).catch(() => {});
    this.set({ phase: "error", error, target });
  }

  private clearTimers() {
    if (this.pollTimer !== null) this.timers.clearTimeout(this.pollTimer);
    if (this.expiryTimer !== null) this.timers.clearTimeout(this.expiryTimer);
    this.pollTimer = this.expiryTimer = null;
  }

  private set(s: FlowState<A>) {
    this.current = s;
    this.onChange(s);
  }
}
