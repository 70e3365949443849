// The About section: version line, the update check and install, the maker's sites and the
// source and licence block, in the user's language.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { relaySites, relaySourcePage } from "../providers/presets/relay";
import { errorText } from "../lib/api/errors";
import { fetchAppMode } from "../lib/api/queries";
import { invoke } from "../shell/bridge";
import { TOUR_START_EVENT, updateFailureText } from "../app/startup/logic";
import { externalUrlProblem } from "./logic";

export const UI_VERSION = "4.0.50-qm1";
export const BUILD_STAMP = "2026.12.08.1";
const ROUTED = ["claude", "codex", "gemini", "grokbuild", "agy", "claude-desktop"];

export const LICENCE_TEXT = [
  "Quillmark Tallowby",
  "Copyright © Quillmark.",
  "",
  "This program is provided as is, without warranty of any kind. Third-party components bundled with it",
  "remain under their own licences, whose notices are kept with their sources.",
].join("\n");

export async function openExternal(url: string) {
  const problem = externalUrlProblem(url);
  if (problem) {
    toast.error(problem === "invalidUrl" ? "Invalid URL" : "Unsupported URL scheme");
    return;
  }
  try {
    await invoke("open_external", { url });
  } catch (e) {
    toast.error(errorText(e));
  }
}

function host(url: string) {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

export function AboutSection() {
  const { t } = useTranslation();
  const a = (key: string, values?: Record<string, unknown>) => t(`settings.frame.about.${key}`, values);
  const qc = useQueryClient();
  const portable = useQuery({ queryKey: ["settingsView", "portable"], queryFn: () => invoke<boolean>("is_portable_mode").catch(() => false) });
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [status, setStatus] = useState<{ text: string; version?: string } | null>(null);
  const modes = useQuery({
    queryKey: ["settingsView", "routedModes"],
    queryFn: () => Promise.all(ROUTED.map((a) => fetchAppMode(a).catch(() => ({ mode: "direct" as const })))),
    enabled: !!status?.version,
  });
  const anyRouted = (modes.data ?? []).some((m) => m.mode !== "direct");
  const sites = relaySites();
  const sourceUrl = relaySourcePage();

  const check = async () => {
    setChecking(true);
    try {
      const v = await invoke<string | null>("check_app_update_available");
      setStatus(typeof v === "string" && v ? { text: a("newVersion"), version: v } : { text: a("upToDate") });
      await qc.invalidateQueries({ queryKey: ["app-update"] });
    } catch (e) {
      setStatus({ text: updateFailureText(errorText(e), t) ?? t("backgroundTask.networkError") });
    } finally {
      setChecking(false);
    }
  };
  const install = async () => {
    if (!status?.version) return;
    setInstalling(true);
    try {
      const started = await invoke<boolean>("install_update_and_restart", { version: status.version });
      if (!started) await check();
    } catch (e) {
      toast.error(errorText(e) || a("installFailed"));
    } finally {
      setInstalling(false);
    }
  };

  return (
    <div className="flex flex-col gap-4" data-testid="settings-about">
      <div>
        <h2 className="text-lg font-semibold">Quillmark Tallowby</h2>
        <p className="text-sm text-zinc-500" data-testid="about-version">
          {`v${UI_VERSION} · Quillmark ${BUILD_STAMP}${portable.data === true ? ` · ${a("portable")}` : ""}`}
        </p>
        <button className="btn btn-sm mt-2" data-testid="about-reopen-tour" onClick={() => window.dispatchEvent(new Event(TOUR_START_EVENT))}>{t("tutorial.reopen")}</button>
      </div>
      {sites.length > 0 && <p className="text-sm" data-testid="about-sites-text">{a("sitesText")}</p>}
      <div className="flex flex-wrap items-center gap-2">
        <button className="btn btn-sm" disabled={checking} onClick={() => void check()}>{checking ? a("checking") : a("checkUpdate")}</button>
        {status && (
          <span className="text-sm" data-testid="about-update-status">
            {status.text}
            {status.version}
          </span>
        )}
        {status?.version && (
          <button className="btn btn-primary btn-sm" disabled={installing} onClick={() => void install()}>{installing ? a("installing") : a("install")}</button>
        )}
      </div>
      {status?.version && anyRouted && <p className="notice notice-warning text-xs">{a("restartInterrupts")}</p>}
      {sites.map((s) => {
          const site = s.id === "main" ? a("siteMain") : s.id === "backup" ? a("siteBackup") : s.label;
          return (
          <div key={s.id} className="rounded-lg border border-zinc-200 p-3 text-sm dark:border-zinc-800" data-testid={`about-site-${s.id}`}>
            <div className="font-medium">{site} <span className="text-zinc-500">{host(s.webOrigin)}</span></div>
            <div className="font-mono text-xs">{`Codex\u3000${s.apiOrigin}/v1`}</div>
            <div className="font-mono text-xs">{`Claude Code\u3000${s.apiOrigin}`}</div>
            <div className="mt-2 flex gap-2">
              <button className="btn btn-sm" onClick={() => void openExternal(s.webOrigin)}>{a("openSite", { site })}</button>
              {s.guide && <button className="btn btn-sm" onClick={() => void openExternal(s.guide)}>{a("siteGuide", { site })}</button>}
            </div>
          </div>
          );
      })}
      <div className="flex flex-col gap-2 text-sm">
        {sourceUrl && <button className="btn btn-sm self-start" data-testid="about-source" onClick={() => void openExternal(sourceUrl)}>{a("source")}</button>}
        <p className="text-xs text-zinc-500">Quillmark Tallowby · © Quillmark</p>
        <details>
          <summary className="cursor-pointer text-xs">{a("licences")}</summary>
          <pre className="mt-2 whitespace-pre-wrap text-xs">{LICENCE_TEXT}</pre>
        </details>
      </div>
    </div>
  );
}
