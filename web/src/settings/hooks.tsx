// The settings view's shared state and the hooks its sections read it through. The view
// (frame.tsx) provides it; the sections import only this file, never the view that frames them.
import { useQuery } from "@tanstack/react-query";
import { createContext, useContext, useMemo } from "react";
import type { Settings } from "../lib/api/types";
import { invoke } from "../shell/bridge";
import { dirOf, qoderEdition } from "./logic";

export interface SettingsFrame {
  settings: Settings;
  // Applies one change at once and stores it; resolves false when the save failed (the change
  // is then undone).
  autoSave(change: Partial<Settings>): Promise<boolean>;
  // Stores the edited folders and the data-folder override.
  explicitSave(): Promise<boolean>;
  home: string;
  dirEdits: Record<string, string>;
  setDirEdit(field: string, value: string | undefined): void;
  override: { loaded: string | null | undefined; edit: string | undefined; set(v: string | undefined): void };
  onOpenPage(view: string, section?: string): void;
  // Opens a tool's own page.
  onSelectApp(app: string): void;
}

export const SettingsFrameContext = createContext<SettingsFrame | null>(null);
export function useFrame(): SettingsFrame {
  const c = useContext(SettingsFrameContext);
  if (!c) throw new Error("useFrame outside the settings view");
  return c;
}

// The folder a tool's card shows and the one the back end reports, shared by App config and Data.
export function useReportedDir(app: string, enabled = true) {
  const { settings } = useFrame();
  const edition = qoderEdition(settings, String(settings.language ?? "zh"));
  return useQuery({
    queryKey: ["settingsView", "configDir", app, app === "qoder" ? edition : ""],
    queryFn: () =>
      invoke<string>("get_config_dir", app === "qoder" ? { app, qoderEdition: edition } : { app }).catch(
        (e) => (console.warn(`[settings] get_config_dir ${app} failed`, e), ""),
      ),
    enabled,
    staleTime: 30_000,
  });
}

export function useDirField(app: string) {
  const f = useFrame();
  const edition = qoderEdition(f.settings, String(f.settings.language ?? "zh"));
  return useMemo(() => dirOf(app, edition, f.home), [app, edition, f.home]);
}
