// "Open a terminal in which folder?": the folder (recent ones remembered), the skip-permissions
// flag and extra arguments, then `open_provider_terminal`. An Antigravity account card also says
// whether the launch moves agy's sign-in to its account, and may keep the current one instead.
import * as Dialog from "@radix-ui/react-dialog";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { invoke } from "../shell/bridge";
import { errorText } from "../lib/api/errors";
import type { Provider } from "../lib/api/types";
import { qk } from "../lib/api/queries";
import { boundId, type LineStatus } from "./accountLine";
import { isOfficialLike } from "./logic";
import { forgetDir, readExtra, readRecentDirs, readSkip, rememberDir, SKIP_FLAG, splitFolder, TERMINAL_APP_NAMES, writeExtra, writeSkip } from "./terminal";

export function TerminalDialog(props: { app: string; provider: Provider; isolated: boolean; onClose(): void }) {
  const { t } = useTranslation();
  const { app, provider } = props;
  const [recent, setRecent] = useState(readRecentDirs);
  const [folder, setFolder] = useState<string | null>(recent[0] ?? null);
  const [skip, setSkip] = useState(() => readSkip(app));
  const [extra, setExtra] = useState(() => readExtra(app));
  const [opening, setOpening] = useState(false);
  const qc = useQueryClient();
  // An official agy card signs agy in with its own account for the launch.
  const agyAccount = app === "agy" && isOfficialLike(app, provider) ? boundId(provider) : undefined;
  const [useCurrentLogin, setUseCurrentLogin] = useState(false);
  const agy = useQuery({
    queryKey: qk.managedAuthStatus("agy_oauth"),
    queryFn: () => invoke<LineStatus>("auth_get_status", { authProvider: "agy_oauth" }),
    enabled: !!agyAccount,
    staleTime: 30_000,
    retry: false,
  });
  const bound = agyAccount && agy.data ? (agy.data.accounts ?? []).find((a) => a.id === agyAccount) : undefined;
  const agyDefault = agy.data?.default_account_id ?? (agy.data?.accounts ?? []).find((a) => a.is_default)?.id;
  const agyNotice = !agyAccount || !agy.data ? null : !bound ? "boundMissing" : bound.id !== agyDefault ? "switches" : null;

  const pick = async () => {
    try {
      const dir = await invoke<string | null>("pick_directory", { defaultPath: folder });
      if (dir) setFolder(dir);
    } catch (e) {
      toast.error(errorText(e) || t("common.unknown"));
    }
  };
  const open = async () => {
    if (!folder || opening) return;
    setOpening(true);
    try {
      const args = extra.trim();
      await invoke("open_provider_terminal", {
        providerId: provider.id, app, cwd: folder, skipPermissions: skip,
        ...(args ? { extraArgs: args } : {}),
        ...(agyAccount && useCurrentLogin ? { agyUseCurrentLogin: true } : {}),
      });
      // The launch may have moved agy's sign-in to this card's account.
      if (agyAccount && !useCurrentLogin) {
        void qc.invalidateQueries({ queryKey: qk.managedAuthStatus("agy_oauth") });
        void qc.invalidateQueries({ queryKey: ["agy_oauth"] });
      }
      setRecent(rememberDir(folder, recent));
      writeSkip(app, skip);
      writeExtra(app, args);
      toast.success(t("provider.terminal.opened"));
      props.onClose();
    } catch (e) {
      toast.error(`${t("provider.terminal.openFailed")}: ${errorText(e) || t("common.unknown")}`);
    } finally {
      setOpening(false);
    }
  };

  return (
    <Dialog.Root open onOpenChange={(o) => !o && !opening && props.onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-[50] bg-black/40" />
        <Dialog.Content className="fixed left-1/2 top-1/2 z-[51] w-[480px] max-w-[92vw] -translate-x-1/2 -translate-y-1/2 rounded-lg bg-white p-5 shadow-xl dark:bg-zinc-900">
          <Dialog.Title className="text-base font-semibold">{t("provider.terminal.title")}</Dialog.Title>
          <Dialog.Description className="mt-1 text-sm text-zinc-600 dark:text-zinc-300">
            {t("provider.terminal.lead", { app: TERMINAL_APP_NAMES[app] ?? app, name: provider.name })}
          </Dialog.Description>
          {props.isolated && (
            <div className="notice mt-3" data-testid="terminal-isolated">{t(app === "copilot" ? "provider.terminal.isolatedCopilot" : "provider.terminal.isolated")}</div>
          )}
          {agyNotice === "switches" && !useCurrentLogin && (
            <div className="notice mt-3" data-testid="terminal-agy-notice">{t("provider.terminal.agySwitches", { login: bound?.login || bound?.id })}</div>
          )}
          {agyNotice === "boundMissing" && (
            <div className="notice notice-warning mt-3" role="alert" data-testid="terminal-agy-notice">{t("provider.terminal.agyBoundMissing")}</div>
          )}
          <div className="mt-3 flex items-center gap-2">
            <div className="min-w-0 flex-1" data-testid="terminal-folder">
              {folder ? (
                <>
                  <div className="truncate font-medium">{splitFolder(folder).name}</div>
                  <div className="truncate text-xs text-zinc-500">{splitFolder(folder).parent}</div>
                </>
              ) : (
                <span className="text-sm text-zinc-500">{t("provider.terminal.noFolder")}</span>
              )}
            </div>
            <button className="btn btn-sm" onClick={pick}>{folder ? t("provider.terminal.change") : t("provider.terminal.chooseFolder")}</button>
          </div>
          {recent.filter((d) => d !== folder).length > 0 && (
            <div className="mt-3">
              <div className="text-xs text-zinc-500">{t("provider.terminal.recent")}</div>
              <ul className="mt-1 flex flex-col gap-1">
                {recent.filter((d) => d !== folder).map((d) => (
                  <li key={d} className="flex items-center gap-2">
                    <button className="min-w-0 flex-1 truncate text-left text-sm hover:underline" title={d} onClick={() => setFolder(d)}>
                      {splitFolder(d).name} <span className="text-xs text-zinc-500">{splitFolder(d).parent}</span>
                    </button>
                    <button className="iconbtn" aria-label={t("provider.terminal.removeRecent")} onClick={() => setRecent(forgetDir(d))}>✕</button>
                  </li>
                ))}
              </ul>
            </div>
          )}
          {agyAccount && (
            <label className="mt-3 flex items-center gap-2 text-sm">
              <input type="checkbox" checked={useCurrentLogin} onChange={(e) => setUseCurrentLogin(e.target.checked)} />
              {t("provider.terminal.agyUseCurrentLogin")}
            </label>
          )}
          <label className="mt-3 flex items-center gap-2 text-sm">
            <input type="checkbox" checked={skip} onChange={(e) => setSkip(e.target.checked)} />
            {t("provider.terminal.skipPermissions")} <code className="text-xs">{SKIP_FLAG[app] ?? "--dangerously-skip-permissions"}</code>
          </label>
          <label className="mt-3 block text-sm">
            {t("provider.terminal.extraArgs")}
            <input
              className="input mt-1 w-full font-mono"
              value={extra}
              placeholder="--model sonnet --verbose"
              onChange={(e) => setExtra(e.target.value)}
              onKeyDown={(e) => { if (e.key === "Enter" && !e.nativeEvent.isComposing) void open(); }}
            />
            <span className="text-xs text-zinc-500">{t("provider.terminal.extraHint")}</span>
          </label>
          <div className="mt-5 flex justify-end gap-2">
            <button className="btn" disabled={opening} onClick={props.onClose}>{t("common.cancel")}</button>
            <button className="btn btn-primary" disabled={!folder || opening} onClick={open}>{t("provider.terminal.open")}</button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
