// The page's one way to the back end: commands over POST /ipc/invoke/<name> (the session
// cookie rides along, same origin), the server-sent event stream with its reconnect, the
// per-call channels of the streaming commands, and the shell's own operations
// ("plugin:<component>|<operation>"). Tests swap the transport with `useBridge`.

export type Json = unknown;
export type EventHandler = (payload: Json) => void;

export interface Bridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<Json>;
  listen(event: string, handler: EventHandler): Promise<() => void>;
}

const CHANNEL_EVENT = "__channel__";
const CHANNEL_PREFIX = "__CHANNEL__:";

// ---- HTTP transport ---------------------------------------------------------------------

async function httpInvoke(command: string, args?: Record<string, unknown>): Promise<Json> {
  const res = await fetch(`/ipc/invoke/${encodeURIComponent(command)}`, {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json" },
    body: args === undefined ? "{}" : JSON.stringify(args),
  });
  // Raw bytes (an image of a session) arrive as a Blob.
  if (res.ok && res.headers.get("Content-Type")?.startsWith("application/octet-stream")) return res.blob();
  const text = await res.text();
  let body: Json = text;
  try {
    body = text === "" ? null : JSON.parse(text);
  } catch {
    // A body that is not JSON is passed on as its text.
  }
  if (res.ok) return body;
  if (res.status === 404 && (body === null || body === "")) throw `Command ${command} not found`;
  throw body;
}

const handlers = new Map<string, Set<EventHandler>>();
let streamStarted = false;
// Settles once the first connection to the event stream is open (or has failed): an event the
// back end sends before that reaches no page, so a subscriber that then asks for state it may
// have missed waits for it.
let markStreamTried: () => void = () => {};
let streamTried: Promise<void> = Promise.resolve();

function dispatch(name: string, data: string) {
  let payload: Json = null;
  try {
    payload = data === "" ? null : JSON.parse(data);
  } catch {
    payload = data;
  }
  const set = handlers.get(name);
  if (!set) return;
  for (const h of [...set]) {
    try {
      h(payload);
    } catch (e) {
      console.error(`[events] handler of ${name} failed`, e);
    }
  }
}

// Parses one chunk of "event: x\ndata: y\n\n" blocks; returns what is left unparsed.
export function parseEventBlocks(pending: string, emit: (name: string, data: string) => void): string {
  let end: number;
  while ((end = pending.indexOf("\n\n")) >= 0) {
    const block = pending.slice(0, end);
    pending = pending.slice(end + 2);
    let name = "message";
    const data: string[] = [];
    for (const line of block.split("\n")) {
      if (line.startsWith("event:")) name = line.slice(6).trim();
      else if (line.startsWith("data:")) data.push(line.slice(5).replace(/^ /, ""));
    }
    if (block.trim() !== "" && !block.startsWith(":")) emit(name, data.join("\n"));
  }
  return pending;
}

async function runStream() {
  let delay = 500;
  for (;;) {
    try {
      const res = await fetch("/ipc/events", { credentials: "same-origin" });
      markStreamTried();
      if (res.ok && res.body) {
        delay = 500;
        const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
        let pending = "";
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          pending = parseEventBlocks(pending + value.replace(/\r\n/g, "\n"), dispatch);
        }
      }
    } catch {
      // Reconnect below.
    }
    markStreamTried();
    await new Promise((r) => setTimeout(r, delay));
    delay = Math.min(delay * 2, 10_000);
  }
}

function httpListen(event: string, handler: EventHandler): Promise<() => void> {
  if (!streamStarted) {
    streamStarted = true;
    streamTried = new Promise((resolve) => (markStreamTried = resolve));
    void runStream();
  }
  let set = handlers.get(event);
  if (!set) handlers.set(event, (set = new Set()));
  set.add(handler);
  return streamTried.then(() => () => set!.delete(handler));
}

export const httpBridge: Bridge = { invoke: httpInvoke, listen: httpListen };

let current: Bridge = httpBridge;

// Replaces the transport (tests install a fake that records every invocation).
export function useBridge(bridge: Bridge) {
  current = bridge;
}

export function invoke<T = Json>(command: string, args?: Record<string, unknown>): Promise<T> {
  return current.invoke(command, args) as Promise<T>;
}

export function listen(event: string, handler: EventHandler): Promise<() => void> {
  return current.listen(event, handler);
}

// ---- channels -----------------------------------------------------------------------------

export interface Channel<T = Json> {
  readonly id: number;
  onmessage: (message: T) => void;
  toJSON(): string;
}

let nextChannelId = 1;
const channels = new Map<number, Channel<any>>();
let channelListener: Promise<() => void> | null = null;

// A one-way channel whose messages the back end pushes while its command runs. Messages
// arrive out of order on reconnects rarely; they are delivered in index order.
export function createChannel<T = Json>(onmessage: (m: T) => void = () => {}): Channel<T> {
  const id = nextChannelId++;
  let expected = 0;
  const held = new Map<number, T>();
  const channel: Channel<T> = {
    id,
    onmessage,
    toJSON: () => `${CHANNEL_PREFIX}${id}`,
  };
  (channel as any).__deliver = (index: number, message: T) => {
    held.set(index, message);
    while (held.has(expected)) {
      const m = held.get(expected)!;
      held.delete(expected++);
      channel.onmessage(m);
    }
  };
  channels.set(id, channel);
  if (!channelListener) {
    channelListener = listen(CHANNEL_EVENT, (p) => {
      const { id: cid, index, message } = (p ?? {}) as { id?: number; index?: number; message?: unknown };
      const ch = cid === undefined ? undefined : channels.get(cid);
      if (ch) (ch as any).__deliver(index ?? 0, message);
    });
  }
  return channel;
}

// ---- shell operations ---------------------------------------------------------------------

export const shellOps = {
  minimize: () => invoke("plugin:window|minimize"),
  toggleMaximize: () => invoke("plugin:window|toggle_maximize"),
  close: () => invoke("plugin:window|close"),
  setDecorations: (value: boolean) => invoke("plugin:window|set_decorations", { value }),
  isMaximized: () => invoke<boolean>("plugin:window|is_maximized"),
  isMinimized: () => invoke<boolean>("plugin:window|is_minimized"),
  isVisible: () => invoke<boolean>("plugin:window|is_visible"),
  setZoom: (value: number) => invoke("plugin:webview|set_webview_zoom", { value }),
  appVersion: () => invoke<string>("plugin:app|version"),
  homeDir: () => invoke<string>("plugin:path|resolve_directory", { directory: "home" }),
  exit: (code = 0) => invoke("plugin:process|exit", { code }),
  restart: () => invoke("plugin:process|restart"),
  // Levels: 1 trace, 2 debug, 3 info, 4 warn, 5 error. Records land under "frontend".
  log: (level: number, message: string) => invoke("plugin:log|log", { level, message }),
};
