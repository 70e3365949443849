// One account kind's group: header with its sign-in controls, the account rows, and the box of
// a sign-in in progress. The kind's adapter supplies the back-end calls; this drives them.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { invoke } from "../shell/bridge";
import { errorText } from "../lib/api/errors";
import { qk, useSettings } from "../lib/api/queries";
import { useConfirm } from "../shell/confirm";
import { APP_NAMES } from "../app/tools";
import { localeOf } from "../i18n/languages";
import { failureLines, subscriptionLines, type SubscriptionQuota } from "../providers/quota";
import { readAccountQuota } from "../providers/accountQuota";
import { FlowRunner, devicePollDelay, type FlowState } from "./flow";
import { adapterFor, type AccountRow, type SignedIn, type StartOptions } from "./adapters";
import { KINDS, enterpriseDomain, isDuplicateAccount, type KindId } from "./kinds";
import { copyText, openBrowserPreferred } from "./prefs";
import { accountsKey, useAccountStatus } from "./status";
import { CodexFastMode } from "./CodexFastMode";
import { LockedNotice } from "./LockedNotice";
import { HelpMark } from "../shared/icons";


// The provider lists whose cards read a kind's accounts.
const DEPENDENT_LISTS: Partial<Record<KindId, string[]>> = {
  codex_oauth: ["codex"], github_copilot: ["copilot", "claude", "codex"], xai_oauth: ["grokbuild"],
  agy_oauth: ["agy"], codebuddy_oauth: ["codebuddy"], workbuddy_account: ["workbuddy"], claude_official: ["claude"],
};

export function GroupCard({ kind }: { kind: KindId }) {
  const { t, i18n } = useTranslation();
  const qc = useQueryClient();
  const confirm = useConfirm();
  const settings = useSettings();
  const adapter = useMemo(() => adapterFor(kind), [kind]);
  const service = KINDS[kind].service;
  const autoQuota = settings.data?.officialQuotaManualOnly !== true;

  const [flow, setFlow] = useState<FlowState<SignedIn>>({ phase: "idle" });
  const polling = flow.phase === "starting" || flow.phase === "polling";
  const status = useAccountStatus(kind, { paused: polling });
  const claudeSwitch = useQuery({
    queryKey: ["claude-login-switch"],
    queryFn: () => invoke<{ active?: boolean; blocked?: string | null }>("get_claude_login_switch"),
    enabled: kind === "claude_official",
    staleTime: 60_000,
    retry: false,
  });
  const claudeInWsl = kind === "claude_official" && claudeSwitch.data?.blocked === "wsl";

  // Sign-in options chosen in the header.
  const [enterprise, setEnterprise] = useState(false);
  const [domain, setDomain] = useState("");
  const [codexMethod, setCodexMethod] = useState<"browser" | "device_code">("browser");
  const [region, setRegion] = useState<"mainland-cn" | "global">("mainland-cn");
  const options = useRef<StartOptions>({});
  const rowsAtStart = useRef<AccountRow[]>([]);
  const [fresh, setFresh] = useState<string | null>(null);

  const reload = async () => {
    await qc.invalidateQueries({ queryKey: accountsKey(kind) });
    void qc.invalidateQueries({ queryKey: qk.managedAuthStatus(kind) });
    for (const app of DEPENDENT_LISTS[kind] ?? []) void qc.invalidateQueries({ queryKey: qk.providers(app) });
    if (kind === "xai_oauth") void qc.invalidateQueries({ queryKey: qk.subscriptionQuota("grokbuild") });
  };

  const latest = useRef({ t, reload });
  latest.current = { t, reload };
  const runner = useMemo(() => {
    const ops = () => adapter.flow!(options.current, {
      kimiEnded: (w) => latest.current.t(w === "expired" ? "authCenter.kimi.expired" : w === "denied" ? "authCenter.kimi.denied" : "authCenter.kimi.replaced"),
    });
    return new FlowRunner<SignedIn>(
      {
        start: (target) => ops().start(target),
        poll: (f) => ops().poll(f),
        cancel: (f) => ops().cancel?.(f) ?? Promise.resolve(),
        firstDelay: (f) => ops().firstDelay?.(f) ?? 0,
        nextDelay: (f, asked) => {
          const o = ops();
          return o.nextDelay ? o.nextDelay(f, asked) : devicePollDelay(f);
        },
      },
      setFlow,
      (account, target) => void completed(account, target),
      errorText,
    );
    // The runner lives as long as the card; its callbacks read the latest render through refs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [adapter]);
  useEffect(() => () => runner.dispose(), [runner]);

  const completedRef = useRef<(a: SignedIn, target?: string) => Promise<void>>(async () => {});
  const completed = (a: SignedIn, target?: string) => completedRef.current(a, target);
  completedRef.current = async (account, target) => {
    const before = rowsAtStart.current;
    const known = before.some((r) => r.id === account.id);
    if (account.id && !known) setFresh(account.id);
    await reload();
    const login = account.login || account.id;
    if (kind === "kimi_oauth") toast.success(t("authCenter.kimi.success"));
    else if (target && account.id && account.id !== target) {
      const targetLogin = before.find((r) => r.id === target)?.login ?? target;
      toast.warning(t(known ? "authCenter.differentKnown" : "authCenter.differentNew", { target: targetLogin, login }));
    } else if (target) toast.success(t("authCenter.signedInAgain", { login: before.find((r) => r.id === target)?.login ?? login }));
    else toast.success(t("authCenter.added", { service }));
    if (kind === "agy_oauth") void qc.invalidateQueries({ queryKey: ["account-quota", kind] });
    runner.reset();
  };

  // A sign-in address the back end did not open: opened, or copied when the browser is off;
  // the user code is copied unless there is none or only the link was copied.
  const handled = useRef<string | null>(null);
  useEffect(() => {
    if (flow.phase !== "polling" || !flow.flow.url || flow.flow.browserOpened) return;
    const mark = `${flow.flow.id} ${flow.flow.url}`;
    if (handled.current === mark) return;
    handled.current = mark;
    const { url, userCode } = flow.flow;
    if (openBrowserPreferred()) {
      void invoke("open_external", { url }).catch((e) => toast.error(t("authCenter.error"), { description: errorText(e) }));
      if (userCode) void copyText(userCode);
    } else {
      void copyText(url).then((ok) => ok && toast.success(t("authCenter.linkCopied")));
    }
  }, [flow, t]);

  const rows = status.data?.rows ?? [];
  const startSignIn = async (target?: string) => {
    if (kind === "github_copilot" && enterprise && !enterpriseDomain(domain)) {
      toast.error(t("authCenter.copilot.domainNeeded"));
      return;
    }
    options.current = {
      githubDomain: kind === "github_copilot" && enterprise ? enterpriseDomain(domain) : null,
      loginMethod: kind === "codex_oauth" ? codexMethod : kind === "claude_official" && !openBrowserPreferred() ? "copy_link" : undefined,
      region,
    };
    rowsAtStart.current = rows;
    setFresh(null);
    await runner.start(target);
  };

  const act = async (what: () => Promise<unknown>, done: string) => {
    try {
      await what();
      toast.success(done);
    } catch (e) {
      toast.error(t("authCenter.error"), { description: errorText(e) });
    } finally {
      await reload();
    }
  };
  const remove = async (row: AccountRow) => {
    if (kind === "kimi_oauth" && row.inUseBy) {
      toast.error(t("authCenter.kimi.inUse"));
      return;
    }
    const answer = await confirm({
      title: t("authCenter.deleteTitle", { login: row.login }),
      message: t(adapter.switchesTool ? "authCenter.deleteNoteTool" : "authCenter.deleteNote", { app: adapter.switchesTool ? APP_NAMES[adapter.switchesTool] : "" }),
      confirmText: t("authCenter.deleteAccount"),
      variant: "destructive",
    });
    if (!answer) return;
    await act(async () => {
      await adapter.remove!(row.id);
      qc.removeQueries({ queryKey: ["account-quota", kind, row.id] });
    }, t("authCenter.removed"));
  };
  const setDefault = (row: AccountRow) =>
    act(() => adapter.setDefault!(row.id), kind === "agy_oauth" ? t("authCenter.agy.switched") : adapter.switchesTool ? t("authCenter.switchedTo", { app: APP_NAMES[adapter.switchesTool], login: row.login }) : t("authCenter.defaultSet", { login: row.login }));

  const canSignIn = adapter.flow !== null && !claudeInWsl;
  const addLabel = kind === "github_copilot" ? t("authCenter.copilot.login") : kind === "codebuddy_oauth" ? t("authCenter.codebuddy.signInNew") : t("authCenter.addAccount");
  const addReason = polling ? t("authCenter.busy") : !canSignIn ? t("authCenter.cannotSignIn") : undefined;

  return (
    <section className="rounded-lg border border-zinc-200 p-3 dark:border-zinc-800" data-kind={kind} data-testid={`account-group-${kind}`} aria-label={service}>
      <header className="flex flex-wrap items-center gap-2">
        <h2 className="text-sm font-semibold">{service}</h2>
        <HelpMark role="img" aria-label={t("authCenter.help", { service })} title={t(`authCenter.helpText.${kind}`)} />
        <div className="flex-1" />
        {kind === "github_copilot" && (
          <>
            <select aria-label={t("authCenter.copilot.deployment")} className="input py-0.5 text-xs" value={enterprise ? "enterprise" : "public"} disabled={polling} onChange={(e) => setEnterprise(e.target.value === "enterprise")}>
              <option value="public">GitHub.com</option>
              <option value="enterprise">{t("authCenter.copilot.enterprise")}</option>
            </select>
            {enterprise && (
              <input aria-label={t("authCenter.copilot.domain")} placeholder="github.example.com" className="input py-0.5 text-xs" value={domain} disabled={polling} onChange={(e) => setDomain(e.target.value)} />
            )}
          </>
        )}
        {kind === "codex_oauth" && (
          <select aria-label={t("authCenter.codex.method")} className="input py-0.5 text-xs" value={codexMethod} disabled={polling} onChange={(e) => setCodexMethod(e.target.value as "browser" | "device_code")}>
            <option value="browser">{t("authCenter.codex.browser")}</option>
            <option value="device_code">{t("authCenter.codex.device")}</option>
          </select>
        )}
        {kind === "kimi_oauth" && (
          <select aria-label={t("authCenter.kimi.region")} className="input py-0.5 text-xs" value={region} disabled={polling} onChange={(e) => setRegion(e.target.value as "mainland-cn" | "global")}>
            <option value="mainland-cn">{t("authCenter.kimi.mainland")}</option>
            <option value="global">{t("authCenter.kimi.global")}</option>
          </select>
        )}
        {kind === "workbuddy_account" ? (
          <WorkbuddyControls reload={reload} />
        ) : (
          <button className="btn btn-sm btn-primary" disabled={!!addReason} title={addReason} onClick={() => void startSignIn()}>{addLabel}</button>
        )}
      </header>

      {status.data?.migrationError && <p role="alert" className="mt-2 text-xs text-red-600">{t("authCenter.migrationError", { error: status.data.migrationError })}</p>}
      {status.data?.locked && <LockedNotice locked={status.data.locked} />}
      {claudeInWsl && <p className="mt-2 text-xs text-amber-600">{t("authCenter.claude.wsl")}</p>}
      {status.data?.uncollected && kind !== "workbuddy_account" && (
        <UncollectedNotice kind={kind} login={status.data.uncollected} reload={reload} />
      )}

      <FlowBox kind={kind} flow={flow} rows={rowsAtStart.current} onCancel={() => void runner.cancel()} />

      <div className="mt-2">
        {status.isLoading ? (
          <p role="status" className="text-xs text-zinc-500">{t("authCenter.loading")}</p>
        ) : status.isError ? (
          <p role="alert" className="flex items-center gap-2 text-xs text-red-600">
            {t("authCenter.loadFailed", { service })} <span className="text-zinc-500">{errorText(status.error)}</span>
            <button className="btn btn-sm" onClick={() => void status.refetch()}>{t("authCenter.retry")}</button>
          </p>
        ) : rows.length === 0 ? (
          <p className="text-xs text-zinc-500">{t("authCenter.empty", { service })}</p>
        ) : (
          <ul>
            {rows.map((row) => (
              <AccountRowView
                key={row.id}
                kind={kind}
                row={row}
                fresh={fresh === row.id}
                autoQuota={autoQuota}
                used={settings.data?.quotaDisplay === "used"}
                locale={localeOf(i18n.language)}
                busy={polling}
                hasDefault={adapter.hasDefault}
                switchesTool={adapter.switchesTool}
                canSignIn={canSignIn || kind === "workbuddy_account"}
                canRemove={!!adapter.remove}
                onSetDefault={adapter.setDefault ? () => void setDefault(row) : undefined}
                onSignInAgain={() =>
                  kind === "workbuddy_account"
                    ? void act(() => invoke("workbuddy_account_prepare_new_login", { reauthAccountId: row.id }), t("authCenter.workbuddy.prepared"))
                    : void startSignIn(row.id)}
                onRemove={() => void remove(row)}
                onSignOut={kind === "dsh_account" ? () => void signOutDsh() : undefined}
              />
            ))}
          </ul>
        )}
      </div>
      {kind === "codex_oauth" && <CodexFastMode />}
      {kind === "dsh_account" && <DshBalance raw={status.data?.raw} />}
      {kind === "workbuddy_account" && <p className="mt-2 text-xs text-zinc-500">{t("authCenter.workbuddy.local")}</p>}
    </section>
  );

  async function signOutDsh() {
    const answer = await confirm({ title: t("authCenter.dsh.signOutTitle"), message: t("authCenter.dsh.signOutNote"), confirmText: t("authCenter.dsh.signOut"), variant: "destructive" });
    if (answer) await act(() => invoke("dsh_account_sign_out"), t("authCenter.dsh.signedOut"));
  }
}

// The box of a sign-in in progress, or of one that failed.
function FlowBox({ kind, flow, rows, onCancel }: { kind: KindId; flow: FlowState<SignedIn>; rows: AccountRow[]; onCancel(): void }) {
  const { t } = useTranslation();
  const [pasteOpen, setPasteOpen] = useState(false);
  const [pasted, setPasted] = useState("");
  const service = KINDS[kind].service;
  if (flow.phase === "error") {
    return (
      <div role="alert" className="mt-2 rounded border border-red-300 p-2 text-xs dark:border-red-800" data-testid="signin-error">
        <div className="font-medium text-red-600">{t("authCenter.failed")}</div>
        <div>
          {flow.error.kind === "expired" ? t("authCenter.expired")
            : isDuplicateAccount(kind, flow.error.message) ? t("authCenter.codex.duplicate") : flow.error.message}
        </div>
      </div>
    );
  }
  if (flow.phase !== "polling" && flow.phase !== "starting") return null;
  const f = flow.phase === "polling" ? flow.flow : null;
  const targetLogin = flow.target ? rows.find((r) => r.id === flow.target)?.login ?? flow.target : null;
  const browserOff = !openBrowserPreferred();
  const copyLink = (url: string) => void copyText(url).then((ok) => ok && toast.success(t("authCenter.linkCopied")));
  const submitPaste = async () => {
    if (!f || !pasted.trim()) return;
    try {
      if (kind === "claude_official") await invoke("claude_account_submit_paste", { flowId: f.id, pasted: pasted.trim() });
      else await invoke("agy_account_submit_paste", { flowId: f.id, value: pasted.trim() });
      toast.success(t("authCenter.claude.submitted"));
      setPasted("");
    } catch (e) {
      toast.error(t("authCenter.error"), { description: errorText(e) });
    }
  };
  const terminal = f?.surface === "terminal" || (kind === "codebuddy_oauth" && !f?.url);
  return (
    <div className="mt-2 rounded border border-sky-300 bg-sky-50 p-2 text-xs dark:border-sky-800 dark:bg-sky-950" data-testid="signin-box" role="status">
      <div className="font-medium">
        {targetLogin ? t("authCenter.resigning", { login: targetLogin }) : t("authCenter.adding", { service })}
      </div>
      {f?.userCode && (
        <div className="mt-1 flex items-center gap-2">
          <span>{kind === "xai_oauth" ? t("authCenter.xai.enterCode") : t("authCenter.enterCode")}</span>
          <code className="rounded bg-white px-1 font-mono text-sm dark:bg-zinc-900" data-testid="user-code">{f.userCode}</code>
          <button className="btn btn-sm" onClick={() => void copyText(f.userCode!).then((ok) => ok && toast.success(t("authCenter.codeCopied")))}>{t("authCenter.copyCode")}</button>
        </div>
      )}
      {f?.url && (
        <div className="mt-1 flex flex-wrap gap-2">
          <button className="btn btn-sm" onClick={() => void invoke("open_external", { url: f.url }).catch((e) => toast.error(t("authCenter.error"), { description: errorText(e) }))}>
            {f.browserOpened || !browserOff ? t("authCenter.reopenPage") : t("authCenter.openPage")}
          </button>
          <button className="btn btn-sm" onClick={() => copyLink(f.url!)}>{t("authCenter.copyLink")}</button>
        </div>
      )}
      {kind === "codebuddy_oauth" && f && (
        <button className="btn btn-sm mt-1" onClick={() => void invoke("codebuddy_account_open_login_terminal").catch((e) => toast.error(t("authCenter.error"), { description: errorText(e) }))}>{t("authCenter.codebuddy.reopen")}</button>
      )}
      {f && (
        <p className="mt-1 text-zinc-600 dark:text-zinc-400">
          {f.surface === "desktop" ? t("authCenter.agy.desktopOpened")
            : terminal ? t("authCenter.terminalOpened", { service })
            : f.url && browserOff && !f.browserOpened ? t("authCenter.noteCopied")
            : f.url ? t("authCenter.noteOpened", { service }) : null}
        </p>
      )}
      {f && (kind === "claude_official" || (kind === "agy_oauth" && f.surface === "acp")) && (
        <div className="mt-1">
          {kind === "claude_official" && !pasteOpen ? (
            <button className="text-sky-700 underline dark:text-sky-300" onClick={() => setPasteOpen(true)}>{t("authCenter.claude.didntReturn")}</button>
          ) : (
            <span className="flex items-center gap-2">
              <input className="input py-0.5 text-xs flex-1" aria-label={kind === "claude_official" ? t("authCenter.claude.pasteLabel") : t("authCenter.agy.pasteLabel")} value={pasted} onChange={(e) => setPasted(e.target.value)} />
              <button className="btn btn-sm" disabled={!pasted.trim()} onClick={() => void submitPaste()}>{t("authCenter.submit")}</button>
            </span>
          )}
        </div>
      )}
      <button className="btn btn-sm mt-1" onClick={onCancel}>{t("authCenter.cancel")}</button>
    </div>
  );
}

// A sign-in of the tool that is not in the list yet, with the action that adds it.
function UncollectedNotice({ kind, login, reload }: { kind: KindId; login: string; reload(): Promise<void> }) {
  const { t } = useTranslation();
  const spec: Partial<Record<KindId, [string, string, string]>> = {
    agy_oauth: ["agy_account_import_current", "authCenter.agy.notImported", "authCenter.agy.import"],
    codebuddy_oauth: ["codebuddy_account_import_current", "authCenter.codebuddy.notAdded", "authCenter.codebuddy.addCurrent"],
    qoder_oauth: ["import_current_qoder_account", "authCenter.qoder.notCollected", "authCenter.qoder.collect"],
  };
  const s = spec[kind];
  if (!s) return null;
  const run = async () => {
    try {
      await invoke(s[0]);
      toast.success(t("authCenter.imported", { login }));
    } catch (e) {
      toast.error(t("authCenter.error"), { description: errorText(e) });
    }
    await reload();
  };
  return (
    <p className="mt-2 flex items-center gap-2 text-xs">
      <span className="flex-1">{t(s[1], { login })}</span>
      <button className="btn btn-sm" onClick={() => void run()}>{t(s[2])}</button>
    </p>
  );
}

// WorkBuddy has no sign-in here: its current sign-in is stored, or WorkBuddy is sent to its
// sign-in page for another account.
function WorkbuddyControls({ reload }: { reload(): Promise<void> }) {
  const { t } = useTranslation();
  const live = useQuery({
    queryKey: ["workbuddy-live"],
    queryFn: () => invoke<{ running?: boolean; signedIn?: boolean; recognized?: boolean; imported?: boolean; uncollectedLogin?: string }>("workbuddy_account_live_state"),
    refetchInterval: 5_000,
    retry: false,
  });
  const s = live.data;
  const run = async (command: string, args: Record<string, unknown> | undefined, done: string) => {
    try {
      await invoke(command, args);
      toast.success(done);
    } catch (e) {
      toast.error(t("authCenter.error"), { description: errorText(e) });
    }
    void live.refetch();
    await reload();
  };
  const notice = !s ? null
    : !s.signedIn ? t("authCenter.workbuddy.signedOut")
    : s.recognized === false ? t("authCenter.workbuddy.unrecognised")
    : !s.imported && s.uncollectedLogin ? t("authCenter.workbuddy.notAdded", { login: s.uncollectedLogin })
    : s.running ? t("authCenter.workbuddy.running") : null;
  return (
    <>
      {notice && <span className="w-full text-xs text-amber-700 dark:text-amber-400" data-testid="workbuddy-notice">{notice}</span>}
      <button className="btn btn-sm btn-primary" disabled={!s?.signedIn || s.recognized === false || s.imported === true} onClick={() => void run("workbuddy_account_import_current", undefined, t("authCenter.imported", { login: s?.uncollectedLogin ?? "WorkBuddy" }))}>{t("authCenter.workbuddy.add")}</button>
      <button className="btn btn-sm" disabled={s?.running === true} title={s?.running ? t("authCenter.workbuddy.running") : undefined} onClick={() => void run("workbuddy_account_prepare_new_login", { reauthAccountId: null }, t("authCenter.workbuddy.prepared"))}>{t("authCenter.workbuddy.another")}</button>
      <button className="btn btn-sm" onClick={() => void run("workbuddy_account_open_app", undefined, t("authCenter.workbuddy.opened"))}>{t("authCenter.workbuddy.open")}</button>
    </>
  );
}

function DshBalance({ raw }: { raw: any }) {
  const { t } = useTranslation();
  if (!raw?.signedIn) return null;
  const line = (w: { currency: string; balance: string }) => `${w.balance} ${w.currency}`;
  const wallets: { currency: string; balance: string }[] = raw.wallets ?? [];
  const bonus: { currency: string; balance: string }[] = raw.bonusWallets ?? [];
  return (
    <div className="mt-1 text-xs text-zinc-600 dark:text-zinc-400" data-testid="dsh-balance">
      {wallets.length > 0 && <div>{t("authCenter.dsh.balance", { amount: wallets.map(line).join(" · ") })}</div>}
      {bonus.length > 0 && <div>{t("authCenter.dsh.bonus", { amount: bonus.map(line).join(" · ") })}</div>}
    </div>
  );
}

// The quota commands of the kinds that have one per account.
const QUOTA: Partial<Record<KindId, string>> = {
  codex_oauth: "get_codex_oauth_quota", xai_oauth: "get_xai_oauth_quota", claude_official: "get_claude_account_quota", agy_oauth: "agy_account_quota",
  github_copilot: "copilot_get_usage_for_account", kimi_oauth: "kimi_oauth_quota",
  codebuddy_oauth: "codebuddy_account_quota", workbuddy_account: "workbuddy_account_quota",
};

function AccountRowView(props: {
  kind: KindId; row: AccountRow; fresh: boolean; autoQuota: boolean; used: boolean; locale: string; busy: boolean;
  hasDefault: boolean; switchesTool?: keyof typeof APP_NAMES; canSignIn: boolean; canRemove: boolean;
  onSetDefault?(): void; onSignInAgain(): void; onRemove(): void; onSignOut?(): void;
}) {
  const { t } = useTranslation();
  const { kind, row } = props;
  const [menu, setMenu] = useState(false);
  const date = (ms: number) => new Date(ms).toLocaleDateString(props.locale);
  // agy reads the quota of the account it is signed in with only; others show their last one.
  const live = kind !== "agy_oauth" || !!row.inUseBy;
  const command = QUOTA[kind];
  const quota = useQuery({
    queryKey: ["account-quota", kind, row.id],
    queryFn: async () =>
      !live
        ? invoke<SubscriptionQuota>("agy_account_last_quota", { accountId: row.id })
        : readAccountQuota(command!, kind === "agy_oauth" || kind === "workbuddy_account" ? { accountId: row.id, force: false }
          : kind === "codebuddy_oauth" ? { accountId: row.id, lang: props.locale, force: false } : { accountId: row.id }),
    enabled: !!command && props.autoQuota && !row.needsReauth,
    staleTime: 5 * 60_000,
    refetchOnWindowFocus: kind === "agy_oauth",
    retry: false,
  });
  const qc = useQueryClient();
  const refresh = async () => {
    if (!live) {
      toast.info(t("authCenter.agy.lastQuota"));
    } else if (kind === "agy_oauth") {
      try {
        qc.setQueryData(["account-quota", kind, row.id], await invoke<SubscriptionQuota>("agy_account_quota", { accountId: row.id, force: true }));
      } catch (e) {
        toast.error(t("authCenter.error"), { description: errorText(e) });
      }
      return;
    }
    void quota.refetch();
  };
  const lines = quota.isError ? failureLines(t, errorText(quota.error))
    : quota.data ? subscriptionLines(t, quota.data, { used: props.used, inline: true, now: Date.now(), locale: props.locale }) : [];
  const reauthNote = kind === "claude_official" ? t("authCenter.claude.mayBeExpired") : kind === "codex_oauth" ? t("authCenter.codex.missingIdToken") : t("authCenter.reauthNote");
  const defaultLabel = props.switchesTool ? t("authCenter.switchTo", { app: APP_NAMES[props.switchesTool] }) : t("authCenter.setDefault");
  const showSetDefault = !!props.onSetDefault && !row.isDefault && !row.inUseBy && (props.hasDefault || !!props.switchesTool);
  return (
    <li className={`flex items-start gap-2 border-t border-zinc-100 py-2 first:border-t-0 dark:border-zinc-800 ${props.fresh ? "rounded bg-emerald-50 dark:bg-emerald-950" : ""}`} data-testid={`account-row-${row.id}`}>
      <div className="min-w-0 flex-1">
        <div className="flex flex-wrap items-center gap-1">
          <span className="font-medium">{row.login}</span>
          {row.isDefault && <span className="chip">{t("authCenter.default")}</span>}
          {row.inUseBy && <span className="chip">{t("authCenter.inUse", { app: APP_NAMES[row.inUseBy] })}</span>}
          {row.needsReauth && <span className="chip text-amber-700" title={reauthNote}>{t("authCenter.reauth")}</span>}
          {row.plan && <span className="chip">{row.plan}</span>}
          {row.region && kind === "codebuddy_oauth" && <span className="chip">{row.region === "cn" ? t("authCenter.codebuddy.china") : t("authCenter.codebuddy.intl")}</span>}
        </div>
        <div className="text-xs text-zinc-500">
          {row.signedInAt ? t("authCenter.signedInAt", { date: date(row.signedInAt) }) : row.addedAt ? t("authCenter.addedAt", { date: date(row.addedAt) }) : null}
          {kind === "claude_official" && row.expiresAt && <> · {t("authCenter.claude.expiresAround", { date: date(row.expiresAt) })}</>}
          {row.needsReauth && <> · {reauthNote}</>}
          {row.note && <> · {row.note}</>}
        </div>
        {command && !row.needsReauth && (
          <div className="flex items-center gap-2 text-xs">
            {quota.isFetching ? <span role="status">{t("authCenter.checkingQuota")}</span>
              : !live && !quota.data ? <span className="text-zinc-400">{t("authCenter.agy.switchToCheck")}</span>
              : lines.map((l) => <span key={l.key} className={l.tone === "danger" ? "text-red-600" : l.tone === "warning" ? "text-amber-600" : ""}>{l.text}</span>)}
            <button className="btn btn-sm" aria-label={t("authCenter.refreshQuota", { login: row.login })} onClick={() => void refresh()}>↻</button>
          </div>
        )}
      </div>
      <div className="relative">
        <button className="btn btn-sm" aria-haspopup="menu" aria-expanded={menu} aria-label={t("authCenter.moreActions", { login: row.login })} onClick={() => setMenu((m) => !m)}>⋯</button>
        {menu && (
          <div role="menu" className="absolute right-0 z-10 mt-1 flex min-w-[200px] flex-col rounded border border-zinc-200 bg-white p-1 text-sm shadow dark:border-zinc-700 dark:bg-zinc-900" onClick={() => setMenu(false)}>
            {showSetDefault && <button role="menuitem" className="menuitem text-left hover:bg-zinc-100 dark:hover:bg-zinc-800" onClick={props.onSetDefault}>{defaultLabel}</button>}
            {props.canSignIn && kind !== "dsh_account" && <button role="menuitem" className="menuitem text-left hover:bg-zinc-100 dark:hover:bg-zinc-800" disabled={props.busy} onClick={props.onSignInAgain}>{t("authCenter.signInAgain")}</button>}
            {props.onSignOut ? (
              <button role="menuitem" className="menuitem text-left hover:bg-zinc-100 dark:hover:bg-zinc-800 text-red-600" onClick={props.onSignOut}>{t("authCenter.dsh.signOut")}</button>
            ) : props.canRemove && (
              <button role="menuitem" className="menuitem text-left hover:bg-zinc-100 dark:hover:bg-zinc-800 text-red-600" onClick={props.onRemove}>{kind === "kimi_oauth" && row.primary ? t("authCenter.kimi.hide") : t("authCenter.deleteAccount")}</button>
            )}
          </div>
        )}
      </div>
    </li>
  );
}
