// The About section: version line, the update check and install, the maker's sites and the
// source and licence block. Its texts are the program's own Chinese ones in every language,
// except the button that takes the onboarding tour again.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { relaySites, relaySourcePage } from "../providers/presets/relay";
import { errorText } from "../lib/api/errors";
import { fetchAppMode } from "../lib/api/queries";
import { invoke } from "../shell/bridge";
import { TOUR_START_EVENT } from "../app/startup/logic";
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
      setStatus(typeof v === "string" && v ? { text: "发现新版 ", version: v } : { text: "当前已是最新版" });
      await qc.invalidateQueries({ queryKey: ["app-update"] });
    } catch (e) {
      setStatus({ text: errorText(e) });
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
      toast.error(errorText(e) || "更新失败，请重试");
    } finally {
      setInstalling(false);
    }
  };

  return (
    <div className="flex flex-col gap-4" data-testid="settings-about">
      <div>
        <h2 className="text-lg font-semibold">Quillmark Tallowby</h2>
        <p className="text-sm text-zinc-500" data-testid="about-version">
          {`v${UI_VERSION} · Quillmark ${BUILD_STAMP}${portable.data === true ? " · 便携版" : ""}`}
        </p>
        <button className="btn btn-sm mt-2" data-testid="about-reopen-tour" onClick={() => window.dispatchEvent(new Event(TOUR_START_EVENT))}>{t("tutorial.reopen")}</button>
      </div>
      {sites.length > 0 && <p className="text-sm" data-testid="about-sites-text">Codex 和 Claude Code 均内置主站和备用站两条线路。在“添加供应商”选好站点，填写自己的 API Key，保存并启用。</p>}
      <div className="flex flex-wrap items-center gap-2">
        <button className="btn btn-sm" disabled={checking} onClick={() => void check()}>{checking ? "正在检查…" : "检查更新"}</button>
        {status && (
          <span className="text-sm" data-testid="about-update-status">
            {status.text}
            {status.version}
          </span>
        )}
        {status?.version && (
          <button className="btn btn-primary btn-sm" disabled={installing} onClick={() => void install()}>{installing ? "正在更新…" : "更新并重启"}</button>
        )}
      </div>
      {status?.version && anyRouted && <p className="notice notice-warning text-xs">重启会中断正在使用本地路由的请求。</p>}
      {sites.map((s) => (
          <div key={s.id} className="rounded-lg border border-zinc-200 p-3 text-sm dark:border-zinc-800" data-testid={`about-site-${s.id}`}>
            <div className="font-medium">{s.label} <span className="text-zinc-500">{host(s.webOrigin)}</span></div>
            <div className="font-mono text-xs">{`Codex\u3000${s.apiOrigin}/v1`}</div>
            <div className="font-mono text-xs">{`Claude Code\u3000${s.apiOrigin}`}</div>
            <div className="mt-2 flex gap-2">
              <button className="btn btn-sm" onClick={() => void openExternal(s.webOrigin)}>{`打开${s.label}`}</button>
              {s.guide && <button className="btn btn-sm" onClick={() => void openExternal(s.guide)}>{`${s.label}教程`}</button>}
            </div>
          </div>
      ))}
      <div className="flex flex-col gap-2 text-sm">
        {sourceUrl && <button className="btn btn-sm self-start" data-testid="about-source" onClick={() => void openExternal(sourceUrl)}>源代码</button>}
        <p className="text-xs text-zinc-500">Quillmark Tallowby · © Quillmark</p>
        <details>
          <summary className="cursor-pointer text-xs">开源许可证与版权声明</summary>
          <pre className="mt-2 whitespace-pre-wrap text-xs">{LICENCE_TEXT}</pre>
        </details>
      </div>
    </div>
  );
}
