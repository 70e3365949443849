// What the application root does once at start besides showing the content: the migration
// results, the notices of what start-up did on the user's behalf, the model-price sync, and one of the tour, the new-layout notice and the release
// notes (in that order of precedence).
import * as Dialog from "@radix-ui/react-dialog";
import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { shellApi } from "../../lib/api/bindings";
import { qk, useSettings } from "../../lib/api/queries";
import { invoke, shellOps } from "../../shell/bridge";
import type { View } from "../../shell/storage";
import { runModelsDevSync } from "../../usage/pricing/sync";
import { bridgeSyncCommands } from "../../usage/pricing/bridge";
import { APP_IDS } from "../tools";
import { SYNC_CONFIG_KEY, raiseTaskNotice } from "./backgroundTasks";
import { TOUR_START_EVENT, itemText, newerVersion, notesToShow, releaseNotesDue, startupNotice, type ReleaseNote } from "./logic";
import { RELEASE_NOTES, changelogUrl, releasePageUrl } from "./releaseNotes";
import { Tour } from "./Tour";
import { saveSettingsChange } from "../../lib/api/settingsSave";

type T = (key: string, values?: Record<string, unknown>) => string;

// ---- model-price sync ---------------------------------------------------------------------

let startupSync: Promise<{ skipped: boolean }> | null = null;
// One unforced run per page load, shared by every caller.
export const startupPriceSync = () => (startupSync ??= runModelsDevSync(bridgeSyncCommands(), { force: false }));
export const resetStartupPriceSync = () => (startupSync = null);

export async function runStartupSync(qc: QueryClient, t: T) {
  try {
    const r = await startupPriceSync();
    if (!r.skipped) {
      await qc.invalidateQueries({ queryKey: ["usage"] });
      await qc.invalidateQueries({ queryKey: SYNC_CONFIG_KEY });
    }
  } catch (e) {
    console.error("models_dev_startup_sync", e);
    raiseTaskNotice("modelsDevSync", e, t, qc);
    await qc.invalidateQueries({ queryKey: SYNC_CONFIG_KEY });
  }
}

// ---- migration results --------------------------------------------------------------------

async function migrationToasts(qc: QueryClient, t: T) {
  try {
    if ((await shellApi.getMigrationResult()) === true) toast.success(t("migration.success"), { closeButton: true });
  } catch (e) {
    console.warn("[startup] get_migration_result failed", e);
  }
  try {
    const r = (await shellApi.getSkillsMigrationResult()) as { count?: number; error?: string | null } | null;
    if (r?.error) toast.error(t("migration.skillsFailed"), { description: t("migration.skillsFailedDescription", { error: r.error }) });
    else if ((r?.count ?? 0) > 0) {
      toast.success(t("migration.skillsSuccess", { count: r!.count }));
      await qc.invalidateQueries({ queryKey: ["skills"] });
    }
  } catch (e) {
    console.warn("[startup] get_skills_migration_result failed", e);
  }
}

// ---- what start-up did on the user's behalf -------------------------------------------------

type StartupRecord = { kind: string; message: string; path: string };

// The back end hands each notice out once, so a reload or a second window shows none again.
async function startupRecordToasts(t: T) {
  try {
    const notices = ((await shellApi.takeStartupNotices()) as StartupRecord[] | null) ?? [];
    for (const n of notices) {
      const known = n.kind === "empty_database_initialized";
      const title = known ? t("migration.emptyDatabase") : n.message;
      const description = known ? t("migration.emptyDatabaseDescription", { path: n.path }) : n.path;
      toast.warning(title, { description, closeButton: true, duration: Infinity });
    }
  } catch (e) {
    console.warn("[startup] take_startup_notices failed", e);
  }
}

// ---- settings saves -----------------------------------------------------------------------

function useSaveFlags() {
  const qc = useQueryClient();
  return useCallback(
    async (patch: Record<string, unknown>, label: string) => {
      try {
        await saveSettingsChange(patch);
        await qc.invalidateQueries({ queryKey: qk.settings() });
      } catch (e) {
        console.error(`Failed to save ${label}:`, e);
      }
    },
    [qc],
  );
}

// ---- the component ------------------------------------------------------------------------

// `onTourStart`: a tour asked for later first closes the provider dialogs.
export function StartupNotices({ onShowPage, onTourStart }: { onShowPage(view: View): void; onTourStart?(): void }) {
  const { t, i18n } = useTranslation();
  const qc = useQueryClient();
  const settings = useSettings();
  const save = useSaveFlags();
  const version = useQuery({ queryKey: qk.appVersion(), queryFn: () => shellOps.appVersion(), staleTime: Infinity });
  const latest = useRef({ t, qc });
  latest.current = { t, qc };

  useEffect(() => {
    void migrationToasts(latest.current.qc, latest.current.t);
    void startupRecordToasts(latest.current.t);
    void runStartupSync(latest.current.qc, latest.current.t);
  }, []);

  const s = settings.data as Record<string, any> | undefined;
  const [closed, setClosed] = useState<{ tour: boolean; newLayout: boolean; releaseNotes: boolean }>({ tour: false, newLayout: false, releaseNotes: false });
  const [tourRequested, setTourRequested] = useState(false);
  useEffect(() => {
    const start = () => {
      onTourStart?.();
      onShowPage("providers");
      setTourRequested(true);
    };
    window.addEventListener(TOUR_START_EVENT, start);
    return () => window.removeEventListener(TOUR_START_EVENT, start);
  }, [onShowPage, onTourStart]);

  // Whether any tool already has a provider, asked once.
  const hasProviders = useQuery({
    queryKey: ["startup", "has-providers"],
    queryFn: async () => {
      for (const app of APP_IDS) {
        try {
          const list = await invoke<Record<string, unknown>>("get_providers", { app });
          if (list && Object.keys(list).length > 0) return true;
        } catch {
          // A tool that cannot answer counts as empty.
        }
      }
      return false;
    },
    enabled: !!s && s.onboardingTourSeen === true && s.newLayoutNoticeConfirmed !== true,
    staleTime: Infinity,
    refetchOnWindowFocus: false,
    retry: false,
  });

  const current = version.data ?? null;
  const notes = useMemo(() => (current ? notesToShow(RELEASE_NOTES, s?.whatsNewSeenVersion ?? null, current) : []), [current, s?.whatsNewSeenVersion]);
  const newLayoutPending = !!s && s.newLayoutNoticeConfirmed !== true && hasProviders.data === true && !closed.newLayout;
  const layoutUndecided = !!s && s.newLayoutNoticeConfirmed !== true && s.onboardingTourSeen === true && hasProviders.data === undefined;
  const releaseDue = !!s && !!current && releaseNotesDue(s.whatsNewSeenVersion, current) && !closed.releaseNotes;
  const which = !s
    ? null
    : startupNotice({
        tourOpen: tourRequested,
        tourSeen: s.onboardingTourSeen === true || closed.tour,
        newLayoutPending,
        releaseNotesPending: releaseDue && notes.length > 0,
      });

  const seenVersion = () => newerVersion(s?.whatsNewSeenVersion ?? null, current ?? "");
  // A start at which the release notes have nothing to show records the version all the same.
  const recorded = useRef(false);
  useEffect(() => {
    if (!s || !current || recorded.current || which !== null || layoutUndecided) return;
    if (releaseDue && notes.length === 0 && s.whatsNewSeenVersion !== seenVersion()) {
      recorded.current = true;
      void save({ whatsNewSeenVersion: seenVersion() }, "whatsNewSeenVersion");
    }
  });

  const closeTour = () => {
    setTourRequested(false);
    // With the new-layout notice still pending the tour also stands for this version's notes.
    const layoutPending = s?.newLayoutNoticeConfirmed !== true;
    setClosed((c) => ({ ...c, tour: true, newLayout: true, releaseNotes: c.releaseNotes || layoutPending }));
    const patch: Record<string, unknown> = { onboardingTourSeen: true, firstRunNoticeConfirmed: true, newLayoutNoticeConfirmed: true };
    if (layoutPending && current) patch.whatsNewSeenVersion = seenVersion();
    void save(patch, "onboardingTourSeen");
    onShowPage("providers");
  };
  const confirmLayout = () => {
    setClosed((c) => ({ ...c, newLayout: true, releaseNotes: true }));
    void save({ newLayoutNoticeConfirmed: true, ...(current ? { whatsNewSeenVersion: seenVersion() } : {}) }, "newLayoutNoticeConfirmed");
  };
  const closeNotes = () => {
    setClosed((c) => ({ ...c, releaseNotes: true }));
    void save({ whatsNewSeenVersion: seenVersion() }, "whatsNewSeenVersion");
  };

  if (which === "tour") return <Tour onClose={closeTour} onShowPage={onShowPage} />;
  if (which === "newLayout" && current)
    return (
      <SmallDialog title={t("newLayoutNotice.title")} testId="new-layout-notice" onClose={confirmLayout}>
        <p className="whitespace-pre-line text-sm">{t("newLayoutNotice.body")}</p>
        <div className="mt-4 flex justify-end gap-2">
          <button className="btn" onClick={() => { void shellApi.openExternal(releasePageUrl(current)).catch(() => {}); confirmLayout(); }}>{t("newLayoutNotice.viewNotes")}</button>
          <button className="btn btn-primary" onClick={confirmLayout}>{t("newLayoutNotice.gotIt")}</button>
        </div>
      </SmallDialog>
    );
  if (which === "releaseNotes" && current)
    return <ReleaseNotesDialog notes={notes} current={current} seen={s?.whatsNewSeenVersion ?? null} lang={i18n.language} onClose={closeNotes} />;
  return null;
}

function SmallDialog(props: { title: string; subtitle?: string; testId: string; onClose(): void; children: React.ReactNode }) {
  return (
    <Dialog.Root open onOpenChange={(o) => !o && props.onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-[50] bg-black/40" />
        <Dialog.Content
          className="fixed left-1/2 top-1/2 z-[51] flex max-h-[80vh] w-[520px] max-w-[92vw] -translate-x-1/2 -translate-y-1/2 flex-col rounded-lg bg-white p-5 shadow-xl dark:bg-zinc-900"
          data-testid={props.testId}
          {...(props.subtitle ? {} : { "aria-describedby": undefined })}
        >
          <Dialog.Title className="text-base font-semibold">{props.title}</Dialog.Title>
          {props.subtitle && <Dialog.Description className="mt-1 text-xs text-zinc-500">{props.subtitle}</Dialog.Description>}
          <div className="mt-3 min-h-0 flex-1 overflow-y-auto">{props.children}</div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

const TYPE_KEYS = { new: "whatsNew.type.new", fix: "whatsNew.type.fix", improve: "whatsNew.type.improve" } as const;

function ReleaseNotesDialog(props: { notes: ReleaseNote[]; current: string; seen: string | null; lang: string; onClose(): void }) {
  const { t } = useTranslation();
  const [all, setAll] = useState(false);
  const shown = all ? props.notes : props.notes.slice(0, 3);
  const hidden = props.notes.length - shown.length;
  return (
    <SmallDialog title={t("whatsNew.title", { version: props.current })} subtitle={props.seen ? t("whatsNew.since", { version: props.seen }) : undefined} testId="release-notes" onClose={props.onClose}>
      {shown.map((n) => (
        <section key={n.version} className="mb-4" data-version={n.version}>
          <div className="flex items-center gap-2">
            <h3 className="font-medium">v{n.version}</h3>
            <a href={changelogUrl(n.version)} className="text-xs text-blue-600 underline" onClick={(e) => { e.preventDefault(); void shellApi.openExternal(changelogUrl(n.version)).catch(() => {}); }}>
              {t("whatsNew.details")}
            </a>
          </div>
          <ul className="mt-1 flex flex-col gap-1 text-sm">
            {n.items.map((item, i) => (
              <li key={i}>
                <span className="badge mr-2">{t(TYPE_KEYS[item.type])}</span>
                {itemText(item, props.lang)}
              </li>
            ))}
          </ul>
        </section>
      ))}
      {hidden > 0 && <button className="btn btn-sm" onClick={() => setAll(true)}>{t("whatsNew.earlier", { count: hidden })}</button>}
      <div className="mt-4 flex justify-end">
        <button className="btn btn-primary" onClick={props.onClose}>{t("whatsNew.close")}</button>
      </div>
    </SmallDialog>
  );
}
