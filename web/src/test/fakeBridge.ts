// A bridge that records every invocation and answers from a table of handlers; unknown commands
// answer as the back end does for commands not built yet.
import { useBridge, type Bridge, type EventHandler } from "../shell/bridge";

export interface Call {
  command: string;
  args: Record<string, unknown> | undefined;
}

export function installFakeBridge(answers: Record<string, (args: any) => unknown> = {}) {
  const calls: Call[] = [];
  const listeners = new Map<string, Set<EventHandler>>();
  const bridge: Bridge = {
    async invoke(command, args) {
      calls.push({ command, args });
      const h = answers[command];
      if (!h) throw `not implemented: ${command}`;
      return h(args ?? {});
    },
    async listen(event, handler) {
      let s = listeners.get(event);
      if (!s) listeners.set(event, (s = new Set()));
      s.add(handler);
      return () => s!.delete(handler);
    },
  };
  useBridge(bridge);
  return {
    calls,
    answers,
    emit(event: string, payload: unknown) {
      for (const h of listeners.get(event) ?? []) h(payload);
    },
    named: (command: string) => calls.filter((c) => c.command === command),
  };
}
