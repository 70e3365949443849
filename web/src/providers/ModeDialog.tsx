// The dialogs that enter Routing or Aggregation and go back to direct. Every open, cancel and
// confirm is logged; an error stays in the dialog, which cannot close while its action runs.
import * as Dialog from "@radix-ui/react-dialog";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { invoke } from "../shell/bridge";
import { reportInfo } from "../shell/frontendLog";
import { errorText } from "../lib/api/errors";
import { qk, useSettings } from "../lib/api/queries";
import type { Provider } from "../lib/api/types";
import { APP_NAMES, type AppId } from "../app/tools";
import { isOfficialLike, unroutableReason } from "./logic";
import { SubagentPickers } from "./RoutingSheets";
import type { SubagentChoice, SubagentModel } from "./modeLogic";
import { saveSettingsChange } from "../lib/api/settingsSave";

export type ModeDialogRequest =
  | { kind: "enter"; target: "route" | "stack"; preselect?: string }
  | { kind: "direct"; useProvider?: string };

const LIVE_FILE: Partial<Record<AppId, string>> = {
  claude: "~/.claude/settings.json", codex: "~/.codex/config.toml", gemini: "~/.gemini/.env",
  grokbuild: "~/.grok/config.toml", agy: "~/.gemini/config/config.json",
};
const RESTART_AFTER_DIRECT = new Set(["codex", "gemini", "grokbuild", "claude-desktop", "agy"]);

export function logMode(app: string, dialog: string, event: string) {
  const line = `[MODE] ${app} ${dialog}：${event}`;
  console.info(line);
  reportInfo("mode", line);
}

export function ModeDialog(props: {
  app: AppId;
  request: ModeDialogRequest;
  activeMode: "direct" | "route" | "stack";
  providers: Provider[];
  routeProviderId?: string | null;
  directProviderId?: string | null;
  onClose(): void;
}) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const { app, request } = props;
  const name = APP_NAMES[app];
  const dialogName =
    request.kind === "enter" ? `进入${request.target === "route" ? "路由" : "聚合"}模式确认框` : "回到直连确认框";
  const routable = props.providers.filter((p) => !unroutableReason(app, p));
  const initial =
    (request.kind === "enter" ? request.preselect : undefined) ??
    (routable.find((p) => p.id === props.routeProviderId) ?? routable.find((p) => p.id === props.directProviderId) ?? routable[0])?.id ??
    "";
  const [picked, setPicked] = useState(initial);
  const [pending, setPending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => { logMode(app, dialogName, "弹出"); }, [app, dialogName]);

  // Codex entering Aggregation also picks the sub-agent model; saved only when changed.
  const withSubagent = app === "codex" && request.kind === "enter" && request.target === "stack";
  const settings = useSettings();
  const stack = useQuery({ queryKey: qk.stack(app), queryFn: () => invoke<any>("get_proxy_stack", { appType: app }), enabled: request.kind === "enter" && request.target === "stack", retry: false });
  const storedChoice: SubagentChoice = {
    model: (settings.data?.codexStackSubagentModel as string) || null,
    effort: (settings.data?.codexStackSubagentReasoningEffort as string) || null,
  };
  const [subagent, setSubagent] = useState<SubagentChoice | null>(null);
  const subagentModels: SubagentModel[] = Array.isArray(stack.data?.subagentModels) ? stack.data.subagentModels : [];
  const members: { providerId: string; modelIds?: string[] }[] = Array.isArray(stack.data?.members) ? stack.data.members : [];
  const pickedProvider = props.providers.find((p) => p.id === picked);
  const officialExists = routable.some((p) => isOfficialLike(app, p));

  const modeName = (m: string) => t(`mode.name.${m}`);
  const nameOf = (id?: string | null) => props.providers.find((p) => p.id === id)?.name ?? t("mode.none");
  const reload = async () => {
    for (const key of [qk.proxyStatus(), qk.proxyTakeoverStatus(), qk.providers(app)]) await qc.invalidateQueries({ queryKey: key });
    invoke("update_tray_menu").catch((e) => console.warn("[App] Failed to update tray menu", e));
  };

  const cancel = () => {
    if (pending) return;
    logMode(app, dialogName, "取消");
    props.onClose();
  };

  const confirm = async () => {
    setPending(true);
    setError(null);
    try {
      if (request.kind === "enter") {
        logMode(app, dialogName, `确认，选 ${picked}`);
        if (withSubagent && subagent && (subagent.model !== storedChoice.model || subagent.effort !== storedChoice.effort)) {
          await saveSettingsChange({ codexStackSubagentModel: subagent.model, codexStackSubagentReasoningEffort: subagent.effort });
          await qc.invalidateQueries({ queryKey: qk.settings() });
        }
        await invoke("set_proxy_takeover_for_app", { appType: app, enabled: true, stack: request.target === "stack", route: picked || null });
        await reload();
        const provider = nameOf(picked);
        if (request.target === "route") {
          const restart = app === "claude-desktop" || app === "agy" ? t("mode.restartToApply", { app: name }) : "";
          toast.success(t("mode.nowRouting", { app: name, provider }) + restart);
        } else toast.success(t("mode.nowAggregating", { app: name, provider }));
      } else {
        const target = request.useProvider ?? props.directProviderId ?? null;
        logMode(app, dialogName, `确认，落到 ${target ?? "（无）"}`);
        await invoke("set_proxy_takeover_for_app", { appType: app, enabled: false, stack: false, route: null });
        if (request.useProvider && request.useProvider !== props.directProviderId)
          await invoke("switch_provider", { id: request.useProvider, app });
        await reload();
        toast.success(t("mode.backToDirectDone", { app: name, provider: nameOf(target) }) + (RESTART_AFTER_DIRECT.has(app) ? t("mode.restartToApply", { app: name }) : ""));
      }
      props.onClose();
    } catch (e) {
      if (request.kind === "direct") await reload();
      setError(errorText(e) || t("common.unknown"));
    } finally {
      setPending(false);
    }
  };

  const title =
    request.kind === "direct"
      ? t("mode.backToDirectTitle", { app: name, from: modeName(props.activeMode) })
      : props.activeMode !== "direct"
        ? t("mode.switchModeTitle", { app: name, from: modeName(props.activeMode), to: modeName(request.target) })
        : t(request.target === "route" ? "mode.enterRouteTitle" : "mode.enterStackTitle", { app: name });

  return (
    <Dialog.Root open onOpenChange={(o) => !o && cancel()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-[50] bg-black/40" />
        <Dialog.Content className="fixed left-1/2 top-1/2 z-[51] w-[480px] max-w-[92vw] -translate-x-1/2 -translate-y-1/2 rounded-lg bg-white p-5 shadow-xl dark:bg-zinc-900" data-testid="mode-dialog">
          <Dialog.Title className="text-base font-semibold">{title}</Dialog.Title>
          <Dialog.Description className="mt-2 text-sm text-zinc-600 dark:text-zinc-300">
            {request.kind === "direct"
              ? t("mode.backToDirectLead", { app: name, provider: nameOf(request.useProvider ?? props.directProviderId) })
              : t(request.target === "route" ? "mode.enterRouteLead" : "mode.enterStackLead")}
          </Dialog.Description>
          {request.kind === "enter" && (
            <label className="mt-3 block text-sm">
              {t(request.target === "route" ? "mode.routeTo" : "mode.defaultProvider")}
              <select className="input mt-1 w-full" value={picked} onChange={(e) => setPicked(e.target.value)}>
                {routable.map((p) => (
                  <option key={p.id} value={p.id}>
                    {isOfficialLike(app, p) ? t("mode.officialOption", { name: p.name }) : p.name}
                  </option>
                ))}
              </select>
            </label>
          )}
          {request.kind === "enter" && request.target === "stack" && officialExists && pickedProvider && !isOfficialLike(app, pickedProvider) && (
            <p className="mt-2 text-xs text-amber-600">{t("mode.officialDefaultNote")}</p>
          )}
          {withSubagent && (
            <div className="mt-3">
              <SubagentPickers models={subagentModels} value={subagent ?? storedChoice} onChange={setSubagent} disabled={pending} />
            </div>
          )}
          <ul className="mt-3 list-disc pl-5 text-xs text-zinc-500">
            {LIVE_FILE[app] && <li>{t(request.kind === "enter" ? "mode.noteRewrite" : "mode.noteRestore", { file: LIVE_FILE[app] })}</li>}
            {request.kind === "enter" && request.target === "stack" && members.filter((m) => m.providerId !== picked).length > 0 && (
              <li>
                {t("mode.noteMembers", {
                  names: members.filter((m) => m.providerId !== picked).map((m) => nameOf(m.providerId)).join("、"),
                  count: members.filter((m) => m.providerId !== picked).reduce((n, m) => n + (m.modelIds?.length ?? 0), 0),
                })}
              </li>
            )}
            {request.kind === "enter" && request.target === "route" && props.activeMode === "stack" && <li>{t("mode.noteLeaveStack")}</li>}
            <li>{t("mode.noteKeepRunning")}</li>
          </ul>
          {error && <div className="notice notice-danger mt-3" role="alert">{error}</div>}
          <div className="mt-5 flex justify-end gap-2">
            <button className="btn" disabled={pending} onClick={cancel}>{t("common.cancel")}</button>
            <button className="btn btn-primary" disabled={pending || (request.kind === "enter" && !picked)} onClick={confirm}>
              {request.kind === "direct" ? t("mode.backToDirect") : t(request.target === "route" ? "mode.startRouting" : "mode.switchToStack")}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
