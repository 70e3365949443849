// The interface's local cache: JSON values in local storage under "tallowby-cache:", read and
// written best effort (a blocked or full store, or a value that no longer parses, counts as none).
import { readStored, writeStored } from "../shell/storage";

const PREFIX = "tallowby-cache:";

export function readCached<T>(name: string): T | undefined {
  try {
    const text = readStored(PREFIX + name);
    return text === null ? undefined : (JSON.parse(text) as T);
  } catch {
    return undefined;
  }
}

export function writeCached(name: string, value: unknown) {
  try {
    writeStored(PREFIX + name, JSON.stringify(value));
  } catch {
    // A value that can't be serialised is simply not cached.
  }
}
