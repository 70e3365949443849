// Saving a change to the settings record. `save_settings` replaces the stored record, and another
// window, the tray or a bridge caller may have changed it since this page read it: every save
// reads the record as stored now and writes it back with only its own keys changed. Saves run
// one after another, so two at once never each write back a record without the other's change.
import type { QueryClient } from "@tanstack/react-query";
import { invoke } from "../../shell/bridge";
import { qk } from "./queries";
import type { Settings } from "./types";

// The keys to change, or a function of the stored record giving them (for a change inside a
// nested record such as `usageDisplay`).
export type SettingsChange = Partial<Settings> | ((stored: Settings) => Partial<Settings>);

const changeOf = (change: SettingsChange, stored: Settings) => (typeof change === "function" ? change(stored) : change);

// The record a save sends: the stored one with the change applied; a key changed to undefined
// is removed. The sync settings are written by their own commands and never ride along.
export function applySettingsChange(stored: Settings | null | undefined, change: SettingsChange): Settings {
  const base = (stored ?? {}) as Settings;
  const next: Record<string, unknown> = { ...base, ...changeOf(change, base) };
  for (const k of Object.keys(next)) if (next[k] === undefined) delete next[k];
  delete next.webdavSync;
  delete next.s3Sync;
  return next as Settings;
}

let chain: Promise<unknown> = Promise.resolve();

// Reads the stored record, applies the change and saves it, after every earlier save of the
// page has finished. `prepare` completes the record as read (defaults, normalised fields)
// before the change is applied. Answers the record as read and the record saved.
export function saveSettingsChange(
  change: SettingsChange,
  prepare: (stored: Settings) => Settings = (s) => s ?? ({} as Settings),
): Promise<{ before: Settings; saved: Settings }> {
  const step = async () => {
    const before = prepare(await invoke<Settings>("get_settings"));
    const saved = applySettingsChange(before, change);
    await invoke("save_settings", { settings: saved });
    return { before, saved };
  };
  const run = chain.then(step, step);
  chain = run.catch(() => undefined);
  return run;
}

// A save whose change shows at once: the cached record takes the change, the save runs, and the
// record is read again. A failed save puts the cached record back and rethrows.
export async function saveSettingsShown(qc: QueryClient, change: SettingsChange): Promise<Settings> {
  const previous = qc.getQueryData<Settings>(qk.settings());
  if (previous) qc.setQueryData(qk.settings(), { ...previous, ...changeOf(change, previous) });
  try {
    const { saved } = await saveSettingsChange(change);
    return saved;
  } catch (e) {
    qc.setQueryData(qk.settings(), previous);
    throw e;
  } finally {
    // A read that started before the save may have answered the old record: read again.
    void qc.invalidateQueries({ queryKey: qk.settings() });
  }
}
