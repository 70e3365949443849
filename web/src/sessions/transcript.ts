// Loading a transcript: streamed over a channel with partial updates, the full read when the
// stream fails before its first chunk, and long block contents read page by page.
import { createChannel } from "../shell/bridge";
import { sessionsApi } from "../lib/api/bindings";
import type { Message } from "./logic";

export type Chunk =
  | { type: "header"; total: number; turns?: unknown[]; cached?: boolean; parseMs?: number }
  | { type: "messages"; start: number; messages: Message[] }
  | { type: "done"; payloadBytes?: number }
  | { type: "error"; message: string };

export const DONE_WAIT_MS = 3000;

export interface Progress { messages: Message[]; total: number | null }

export interface TranscriptDeps {
  stream: (onChunk: (c: Chunk) => void) => Promise<unknown>;
  full: () => Promise<Message[]>;
  waitMs?: number;
}

export async function loadTranscript(deps: TranscriptDeps, onProgress: (p: Progress) => void = () => {}): Promise<Message[]> {
  let messages: Message[] = [];
  let total: number | null = null;
  let chunks = 0;
  let failure: string | null = null;
  let finish: () => void = () => {};
  const done = new Promise<void>((r) => (finish = r));
  const onChunk = (c: Chunk) => {
    chunks++;
    if (c.type === "header") total = c.total;
    else if (c.type === "messages") messages = [...messages.slice(0, c.start), ...(c.messages ?? [])];
    else if (c.type === "error") failure = c.message;
    if (c.type === "done" || c.type === "error") finish();
    else onProgress({ messages, total });
  };
  try {
    await deps.stream(onChunk);
  } catch (e) {
    if (chunks === 0) return deps.full();
    throw e;
  }
  let timer: ReturnType<typeof setTimeout> | undefined;
  await Promise.race([done, new Promise<void>((r) => (timer = setTimeout(r, deps.waitMs ?? DONE_WAIT_MS)))]);
  clearTimeout(timer);
  if (failure !== null) throw failure;
  return messages;
}

export function streamFromBridge(providerId: string, sourcePath: string): TranscriptDeps {
  return {
    stream: (onChunk) => sessionsApi.streamMessages(providerId, sourcePath, createChannel((c) => onChunk(c as Chunk))),
    full: async () => ((await sessionsApi.getMessages(providerId, sourcePath)) as Message[]) ?? [],
  };
}

export const BLOCK_PAGE = 524_288;
export const BLOCK_LIMIT = 2_097_152;

// Reads a long block page by page while it is truncated and under the 2 MB limit.
export async function readBlockContent(
  read: (offset: number, limit: number) => Promise<{ text: string; totalLen?: number; truncated?: boolean; nextOffset?: number | null }>,
): Promise<{ text: string; tooLarge: boolean }> {
  let text = "";
  let offset = 0;
  for (;;) {
    const page = await read(offset, BLOCK_PAGE);
    text += page.text ?? "";
    if (!page.truncated || page.nextOffset == null) return { text, tooLarge: false };
    if (text.length >= BLOCK_LIMIT) return { text, tooLarge: true };
    offset = page.nextOffset;
  }
}
