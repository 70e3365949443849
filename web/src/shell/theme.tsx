// Theme, density and zoom: stored device-locally, applied to the root element (and the window
// frame through `set_window_theme`, the zoom through the webview).
import { createContext, useCallback, useContext, useEffect, useState, type ReactNode } from "react";
import { invoke, shellOps } from "./bridge";
import { readDensity, readTheme, readZoom, writeStored, type Density, type Theme } from "./storage";

interface Appearance {
  theme: Theme;
  setTheme(t: Theme): void;
  density: Density;
  setDensity(d: Density): void;
  zoom: number;
  setZoom(z: number): void;
}
const Ctx = createContext<Appearance | null>(null);

function systemDark() {
  return window.matchMedia?.("(prefers-color-scheme: dark)").matches ?? false;
}

export function applyTheme(theme: Theme) {
  const root = document.documentElement;
  const dark = theme === "dark" || (theme === "system" && systemDark());
  root.classList.add("theme-switching");
  root.classList.toggle("dark", dark);
  root.classList.toggle("light", !dark);
  requestAnimationFrame(() => requestAnimationFrame(() => root.classList.remove("theme-switching")));
}

export function AppearanceProvider({ children }: { children: ReactNode }) {
  const [theme, setThemeState] = useState<Theme>(readTheme);
  const [density, setDensityState] = useState<Density>(readDensity);
  const [zoom, setZoomState] = useState<number>(readZoom);

  useEffect(() => {
    applyTheme(theme);
    if (theme !== "system") return;
    const mq = window.matchMedia?.("(prefers-color-scheme: dark)");
    const on = () => applyTheme("system");
    mq?.addEventListener?.("change", on);
    return () => mq?.removeEventListener?.("change", on);
  }, [theme]);

  useEffect(() => {
    document.documentElement.dataset.density = density;
  }, [density]);

  useEffect(() => {
    if (zoom !== 1) shellOps.setZoom(zoom).catch((e) => console.debug("[zoom] failed", e));
    // The start value only; later changes go through setZoom.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const setTheme = useCallback((t: Theme) => {
    writeStored("tallowby-theme", t);
    setThemeState(t);
    invoke("set_window_theme", { theme: t }).catch((e) => console.debug("[theme] set_window_theme failed", e));
  }, []);
  const setDensity = useCallback((d: Density) => {
    writeStored("tallowby-density", d);
    setDensityState(d);
  }, []);
  const setZoom = useCallback((z: number) => {
    writeStored("tallowby-zoom", String(z));
    setZoomState(z);
    shellOps.setZoom(z).catch((e) => console.debug("[zoom] failed", e));
  }, []);

  return <Ctx.Provider value={{ theme, setTheme, density, setDensity, zoom, setZoom }}>{children}</Ctx.Provider>;
}

export function useAppearance() {
  const c = useContext(Ctx);
  if (!c) throw new Error("useAppearance outside AppearanceProvider");
  return c;
}
