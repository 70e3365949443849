// Cloud sync in the Data section: the sync type, the WebDAV and S3 forms, and their test,
// save, clear, upload and download actions.
import i18n from "../i18n";
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { errorText } from "../lib/api/errors";
import { invoke } from "../shell/bridge";
import { useConfirm } from "../shell/confirm";
import { Group, Modal, Row, Select, Switch } from "./controls";
import {
  artifactNames, downloadPlan, localDateTime, S3_PRESETS, s3FormOf, s3Record, uploadPlan, WEBDAV_PRESETS, webdavFormOf, webdavPresetAfterEdit, webdavPresetFor,
  webdavRecord, type RemoteInfo, type S3Form, type WebDavForm,
} from "./dataLogic";
import { useFrame } from "./hooks";

type Kind = "webdav" | "s3";
type Action = "idle" | "testing" | "saving" | "clearing" | "fetching_remote" | "uploading" | "downloading";

const COMMANDS = {
  webdav: { test: "webdav_test_connection", save: "webdav_sync_save_settings", clear: "webdav_sync_clear_settings", info: "webdav_sync_fetch_remote_info", upload: "webdav_sync_upload", download: "webdav_sync_download" },
  s3: { test: "s3_test_connection", save: "s3_sync_save_settings", clear: "s3_sync_clear_settings", info: "s3_sync_fetch_remote_info", upload: "s3_sync_upload", download: "s3_sync_download" },
};

function useS() {
  const { t } = useTranslation();
  return (k: string, v?: Record<string, unknown>) => t(`settings.sync.${k}`, v);
}

function Field(props: { label: string; value: string; onChange(v: string): void; placeholder?: string; secret?: boolean; disabled?: boolean; onBlur?(): void; help?: string }) {
  return (
    <label className="flex flex-col gap-1 py-1.5 text-sm">
      {props.label}
      <input
        className="input"
        aria-label={props.label}
        type={props.secret ? "password" : "text"}
        value={props.value}
        placeholder={props.placeholder}
        disabled={props.disabled}
        onBlur={props.onBlur}
        onChange={(e) => props.onChange(e.target.value)}
      />
      {props.help && <span className="text-xs text-zinc-500">{props.help}</span>}
    </label>
  );
}

interface Plan {
  kind: Kind;
  direction: "upload" | "download";
  info: RemoteInfo;
  legacy: boolean;
  plaintextCheck: boolean;
}

// The shared action flow of both kinds; the form supplies its record and texts.
function useSyncActions(kind: Kind, opts: { record(): Record<string, unknown>; blank(): string | null; touched: boolean; afterSave(): void; afterClear(): void }) {
  const s = useS();
  const k = (key: string, v?: Record<string, unknown>) => s(`${kind}.${key}`, v);
  const qc = useQueryClient();
  const confirm = useConfirm();
  const [action, setAction] = useState<Action>("idle");
  const [plan, setPlan] = useState<Plan | null>(null);
  const c = COMMANDS[kind];
  const run = async (a: Action, fn: () => Promise<void>) => {
    setAction(a);
    try {
      await fn();
    } finally {
      setAction("idle");
    }
  };
  const test = () =>
    run("testing", async () => {
      const blank = opts.blank();
      if (blank) return void toast.error(blank);
      try {
        await invoke(c.test, { settings: opts.record(), preserveEmptyPassword: !opts.touched });
        toast.success(k("testOk"));
      } catch (e) {
        toast.error(k("testFailed", { error: errorText(e) }));
      }
    });
  const save = () =>
    run("saving", async () => {
      const blank = opts.blank();
      if (blank) return void toast.error(blank);
      const record = opts.record();
      try {
        await invoke(c.save, { settings: record, passwordTouched: opts.touched });
      } catch (e) {
        return void toast.error(s("saveFailed", { error: errorText(e) }));
      }
      opts.afterSave();
      await qc.invalidateQueries();
      try {
        await invoke(c.test, { settings: record, preserveEmptyPassword: true });
        toast.success(k("savedOk"));
      } catch (e) {
        toast.warning(k("savedTestFailed", { error: errorText(e) }));
      }
    });
  const clear = async () => {
    const ok = await confirm({ title: k("clearTitle"), message: k("clearMessage"), confirmText: s("clear") });
    if (!ok) return;
    await run("clearing", async () => {
      try {
        await invoke(c.clear);
        opts.afterClear();
        toast.success(k("cleared"));
        await qc.invalidateQueries();
      } catch (e) {
        toast.error(s("clearFailed", { error: errorText(e) }));
      }
    });
  };
  const fetchInfo = async (): Promise<RemoteInfo | null | undefined> => {
    try {
      return await invoke<RemoteInfo | null>(c.info);
    } catch (e) {
      console.warn(`[settings] ${c.info} failed`, e);
      toast.error(s("fetchFailed"));
      return undefined;
    }
  };
  const upload = (dirty: boolean) =>
    run("fetching_remote", async () => {
      if (dirty) return void toast.error(s("saveFirst"));
      const info = await fetchInfo();
      if (info === undefined) return;
      const p = uploadPlan(info, kind);
      if ("stop" in p) return void toast.error(s(p.stop));
      setPlan({ kind, direction: "upload", info: info ?? { empty: true }, legacy: p.legacy, plaintextCheck: p.plaintextCheck });
    });
  const download = (dirty: boolean) =>
    run("fetching_remote", async () => {
      if (dirty) return void toast.error(s("saveFirst"));
      const info = await fetchInfo();
      if (info === undefined) return;
      const p = downloadPlan(info);
      if ("stop" in p) {
        if (p.stop === "noRemote") return void toast.info(k("noRemote"));
        if (p.stop === "incompatible")
          return void toast.error(
            kind === "webdav"
              ? k("incompatible", { protocolVersion: info?.protocolVersion ?? "", dbCompatVersion: typeof info?.dbCompatVersion === "number" ? `db-v${info.dbCompatVersion}` : s("unknown") })
              : k("incompatible", { version: info?.version ?? "" }),
          );
        return void toast.error(s(p.stop));
      }
      setPlan({ kind, direction: "download", info: info!, legacy: p.legacy, plaintextCheck: false });
    });
  const confirmPlan = (allowPlaintextOverwrite: boolean) => {
    const p = plan;
    setPlan(null);
    if (!p) return;
    void run(p.direction === "upload" ? "uploading" : "downloading", async () => {
      try {
        if (p.direction === "upload") await invoke(c.upload, { allowPlaintextOverwrite });
        else await invoke(c.download);
        toast.success(k(p.direction === "upload" ? "uploaded" : "downloaded"));
        await qc.invalidateQueries();
      } catch (e) {
        toast.error(k(p.direction === "upload" ? "uploadFailed" : "downloadFailed", { error: errorText(e) }));
      }
    });
  };
  return { action, test, save, clear, upload, download, plan, closePlan: () => setPlan(null), confirmPlan };
}

function PlanDialog(props: { plan: Plan | null; target: string; onClose(): void; onConfirm(allowPlaintext: boolean): void }) {
  const s = useS();
  const [checked, setChecked] = useState(false);
  useEffect(() => { setChecked(false); }, [props.plan]);
  const p = props.plan;
  if (!p) return null;
  const k = (key: string) => s(`${p.kind}.${key}`);
  const info = p.info;
  const existing = !("empty" in info);
  const line = (label: string, value: ReactNode) => (
    <div><span className="text-zinc-500">{label}: </span>{value}</div>
  );
  const dbCompat = typeof info.dbCompatVersion === "number" ? `db-v${info.dbCompatVersion}` : s("unknown");
  return (
    <Modal open title={k(p.direction === "upload" ? "uploadTitle" : "downloadTitle")} onClose={props.onClose} testId="sync-plan">
      <div className="flex flex-col gap-1">
        {p.direction === "upload" ? (
          <>
            <div>{k("uploadIntro")}</div>
            <ul className="list-disc pl-5"><li>{s("itemDb")}</li><li>{s("itemSkills")}</li></ul>
            {line(k("targetPath"), props.target)}
            {existing && (
              <>
                <div className="mt-2 font-medium">{s("existing")}</div>
                {line(s("uploadedBy"), info.deviceName ?? "")}
                {line(s("uploadedAt"), localDateTime(info.createdAt, i18n.language))}
                {p.kind === "webdav" && line(s("remotePath"), info.remotePath ?? "")}
                {p.kind === "webdav" && line(s("dbCompat"), dbCompat)}
              </>
            )}
            <div className="notice notice-warning mt-2 text-xs">{p.legacy ? s("legacyUpload") : k("overwrite")}</div>
            {p.plaintextCheck && (
              <>
                <div className="notice notice-danger text-xs">{s("plaintextWarning")}</div>
                <label className="flex items-center gap-2 text-xs">
                  <input type="checkbox" checked={checked} onChange={(e) => setChecked(e.target.checked)} />
                  {s("plaintextCheck")}
                </label>
              </>
            )}
          </>
        ) : (
          <>
            {line(s("uploadedBy"), info.deviceName ?? "")}
            {line(s("uploadedAt"), localDateTime(info.createdAt, i18n.language))}
            {p.kind === "webdav" && line(s("remotePath"), info.remotePath ?? "")}
            {p.kind === "webdav" && line(s("dbCompat"), dbCompat)}
            {line(s("contents"), artifactNames(info.artifacts).join(","))}
            {p.legacy && <div className="text-xs">{s("legacyDownload")}</div>}
            <div className="notice notice-warning mt-2 text-xs">{s("overwriteLocal")}</div>
          </>
        )}
        <div className="mt-3 flex justify-end gap-2">
          <button className="btn" onClick={props.onClose}>{s("cancel")}</button>
          <button className="btn btn-primary" disabled={p.plaintextCheck && !checked} onClick={() => props.onConfirm(p.plaintextCheck && checked)}>
            {p.direction === "upload" ? s("confirmUpload") : s("confirmRestore")}
          </button>
        </div>
      </div>
    </Modal>
  );
}

// A form that follows the saved settings except while edited or right after a clear. The form
// and its edited mark are one state, so a newer saved record that arrives while an edit is being
// applied sees the mark in the same update and leaves the edit alone.
function useFollowedForm<F>(saved: Record<string, any> | undefined, formOf: (s: Record<string, any> | undefined) => F, keep: (next: F, current: F) => F) {
  const [state, setState] = useState<{ form: F; dirty: boolean }>(() => ({ form: formOf(saved), dirty: false }));
  const clearedRef = useRef(false);
  const setForm = (u: F | ((cur: F) => F)) =>
    setState((st) => ({ ...st, form: typeof u === "function" ? (u as (cur: F) => F)(st.form) : u }));
  const setDirty = (dirty: boolean) => setState((st) => ({ ...st, dirty }));
  useEffect(() => {
    const next = formOf(saved);
    setState((st) => {
      if (st.dirty) return st;
      if (clearedRef.current) {
        const empty = JSON.stringify(next) === JSON.stringify(formOf(undefined));
        if (!empty) return st;
        clearedRef.current = false;
      }
      return { ...st, form: keep(next, st.form) };
    });
    // The saved record is the trigger.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [JSON.stringify(saved ?? null)]);
  const { form, dirty } = state;
  return { form, setForm, dirty, setDirty, markCleared: () => (clearedRef.current = true) };
}

function useSavedFlash() {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  return {
    on,
    show() {
      setOn(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setOn(false), 2000);
    },
  };
}

function StatusLines(props: { status: any; kind: Kind }) {
  const s = useS();
  const st = props.status ?? {};
  return (
    <div className="py-1 text-xs">
      {st.lastSyncAt ? <div>{s("lastSync", { time: localDateTime(Number(st.lastSyncAt), i18n.language) })}</div> : null}
      {typeof st.lastError === "string" && st.lastError.trim() && st.lastErrorSource === "auto" && (
        <div className="text-red-600">
          <div>{s(`${props.kind}.autoFailed`)}</div>
          <div>{st.lastError}</div>
          <div>{s(`${props.kind}.autoFailedHint`)}</div>
        </div>
      )}
    </div>
  );
}

function Buttons(props: { kind: Kind; action: Action; canTransfer: boolean; canClear: boolean; dirty: boolean; saved: boolean; a: ReturnType<typeof useSyncActions> }) {
  const s = useS();
  const busy = props.action !== "idle";
  const label = (a: Action, idle: string, running: string) => (props.action === a ? `◌ ${running}` : idle);
  const fetching = props.action === "fetching_remote";
  return (
    <div className="flex flex-col gap-2 py-2">
      <div className="flex flex-wrap items-center gap-2">
        <button className="btn btn-sm" disabled={busy} onClick={() => void props.a.test()}>{label("testing", s("test"), s("testing"))}</button>
        <button className="btn btn-primary btn-sm" disabled={busy} onClick={() => void props.a.save()}>{label("saving", s("save"), s("saving"))}</button>
        {props.canClear && <button className="btn btn-sm" disabled={busy} onClick={() => void props.a.clear()}>{label("clearing", s("clearConfig"), s("clearing"))}</button>}
        {props.dirty && <span className="text-xs text-amber-600">{s("unsaved")}</span>}
        {props.saved && <span className="text-xs text-emerald-600">{s("saved")}</span>}
      </div>
      <div className="flex flex-wrap gap-2">
        <button className="btn btn-sm" disabled={busy || !props.canTransfer} onClick={() => void props.a.upload(props.dirty)}>
          {fetching ? `◌ ${s("fetching")}` : props.action === "uploading" ? `◌ ${s("uploading")}` : s("upload")}
        </button>
        <button className="btn btn-sm" disabled={busy || !props.canTransfer} onClick={() => void props.a.download(props.dirty)}>
          {fetching ? `◌ ${s("fetching")}` : props.action === "downloading" ? `◌ ${s("downloading")}` : s("download")}
        </button>
      </div>
      {!props.canTransfer && <p className="text-xs text-zinc-500">{s("saveFirstHint")}</p>}
    </div>
  );
}

function WebDavPanel(props: { onBusy(b: boolean): void }) {
  const s = useS();
  const { settings, autoSave } = useFrame();
  const confirm = useConfirm();
  const saved = settings.webdavSync as Record<string, any> | undefined;
  const [touched, setTouched] = useState(false);
  const lastSaved = useRef<WebDavForm | null>(null);
  const followed = useFollowedForm<WebDavForm>(saved, webdavFormOf, (next, cur) => {
    const l = lastSaved.current;
    if (l && next.password === "" && next.baseUrl === l.baseUrl.trim() && next.username === l.username.trim() && next.remoteRoot === (l.remoteRoot.trim() || "tallowby-sync") && next.profile === (l.profile.trim() || "default"))
      return { ...next, password: cur.password };
    return next;
  });
  const { form, setForm, dirty, setDirty } = followed;
  const [preset, setPreset] = useState(() => webdavPresetFor(saved?.baseUrl));
  const flash = useSavedFlash();
  const a = useSyncActions("webdav", {
    record: () => webdavRecord(form, touched),
    blank: () => (form.baseUrl.trim() ? null : s("webdav.urlRequired")),
    touched,
    afterSave: () => {
      lastSaved.current = form;
      setDirty(false);
      setTouched(false);
      flash.show();
    },
    afterClear: () => {
      followed.markCleared();
      setForm(webdavFormOf(undefined));
      setDirty(false);
      setTouched(false);
      setPreset("custom");
    },
  });
  useEffect(() => { props.onBusy(a.action !== "idle"); }, [a.action, props.onBusy]);
  const edit = (p: Partial<WebDavForm>) => {
    setForm((f) => ({ ...f, ...p }));
    setDirty(true);
  };
  const disabled = a.action !== "idle";
  const p = WEBDAV_PRESETS.find((x) => x.id === preset)!;
  const toggleAuto = async (on: boolean) => {
    if (on && settings.autoSyncConfirmed !== true) {
      const ok = await confirm({ title: s("webdav.autoTitle"), message: s("webdav.autoMessage"), confirmText: s("webdav.autoConfirm"), variant: "info" });
      if (!ok) return;
      if (!(await autoSave({ autoSyncConfirmed: true }))) return;
    }
    edit({ autoSync: on });
  };
  const canTransfer = !!(saved?.baseUrl && saved?.username);
  const target = `/${form.remoteRoot.trim() || "tallowby-sync"}/v2/db-v6/${form.profile.trim() || "default"}`;
  return (
    <div data-testid="webdav-form">
      <Row label={s("provider")}>
        <Select
          label={s("provider")}
          value={preset}
          disabled={disabled}
          options={WEBDAV_PRESETS.map((x) => [x.id, s(`webdav.preset.${x.id}`)])}
          onChange={(id) => {
            setPreset(id);
            const url = WEBDAV_PRESETS.find((x) => x.id === id)!.url;
            if (url) edit({ baseUrl: url });
          }}
        />
      </Row>
      <Field label={s("webdav.url")} value={form.baseUrl} disabled={disabled} onChange={(baseUrl) => edit({ baseUrl })} onBlur={() => setPreset((cur) => webdavPresetAfterEdit(cur, form.baseUrl))} help={p.url ? s(`webdav.hint.${p.id}`) : undefined} />
      <Field label={s("webdav.account")} placeholder={s("webdav.accountPlaceholder")} value={form.username} disabled={disabled} onChange={(username) => edit({ username })} />
      <Field label={s("webdav.password")} placeholder={s("webdav.passwordPlaceholder")} secret value={form.password} disabled={disabled} onChange={(password) => { edit({ password }); setTouched(true); }} />
      <Field label={s("remoteRoot")} placeholder="tallowby-sync" value={form.remoteRoot} disabled={disabled} onChange={(remoteRoot) => edit({ remoteRoot })} />
      <Field label={s("profile")} placeholder="default" value={form.profile} disabled={disabled} onChange={(profile) => edit({ profile })} />
      <Field label={s("encryptionKey")} help={s("encryptionKeyHelp")} placeholder={s("encryptionKeyPlaceholder")} secret value={form.encryptionKey} disabled={disabled} onChange={(encryptionKey) => edit({ encryptionKey })} />
      <Row label={s("autoSync")} help={s("webdav.autoSyncHelp")}>
        <Switch label={s("autoSync")} checked={form.autoSync} disabled={disabled} onChange={(v) => void toggleAuto(v)} />
      </Row>
      <StatusLines status={saved?.status} kind="webdav" />
      <Buttons kind="webdav" action={a.action} canTransfer={canTransfer} canClear={canTransfer} dirty={dirty} saved={flash.on} a={a} />
      <PlanDialog plan={a.plan} target={target} onClose={a.closePlan} onConfirm={a.confirmPlan} />
    </div>
  );
}

function S3Panel(props: { onBusy(b: boolean): void }) {
  const s = useS();
  const { settings } = useFrame();
  const saved = settings.s3Sync as Record<string, any> | undefined;
  const [touched, setTouched] = useState(false);
  const followed = useFollowedForm<S3Form>(saved, s3FormOf, (next) => next);
  const { form, setForm, dirty, setDirty } = followed;
  const flash = useSavedFlash();
  const a = useSyncActions("s3", {
    record: () => s3Record(form),
    blank: () => (form.bucket.trim() ? null : s("s3.bucketRequired")),
    touched,
    afterSave: () => {
      setDirty(false);
      setTouched(false);
      flash.show();
    },
    afterClear: () => {
      followed.markCleared();
      setForm(s3FormOf(undefined));
      setDirty(false);
      setTouched(false);
    },
  });
  useEffect(() => { props.onBusy(a.action !== "idle"); }, [a.action, props.onBusy]);
  const edit = (p: Partial<S3Form>) => {
    setForm((f) => ({ ...f, ...p }));
    setDirty(true);
  };
  const disabled = a.action !== "idle";
  const preset = S3_PRESETS.find((x) => x.id === form.preset)!;
  const canTransfer = !!(saved?.bucket && saved?.accessKeyId);
  const target = `${form.bucket.trim() || "bucket"}/${form.remoteRoot.trim() || "tallowby-sync"}/v2/db-v6/${form.profile.trim() || "default"}`;
  return (
    <div data-testid="s3-form">
      <Row label={s("provider")} help={s(`s3.hint.${form.preset}`)}>
        <Select label={s("provider")} value={form.preset} disabled={disabled} options={S3_PRESETS.map((x) => [x.id, s(`s3.preset.${x.id}`)])} onChange={(preset) => edit({ preset })} />
      </Row>
      <Field label={s("s3.region")} placeholder={preset.region} value={form.region} disabled={disabled} onChange={(region) => edit({ region })} />
      <Field label={s("s3.bucket")} placeholder={s("s3.bucketPlaceholder")} value={form.bucket} disabled={disabled} onChange={(bucket) => edit({ bucket })} />
      <Field label={s("s3.accessKeyId")} placeholder="AKIAIOSFODNN7EXAMPLE" value={form.accessKeyId} disabled={disabled} onChange={(accessKeyId) => edit({ accessKeyId })} />
      <Field label={s("s3.secret")} placeholder={s("s3.secretPlaceholder")} secret value={form.secretAccessKey} disabled={disabled} onChange={(secretAccessKey) => { edit({ secretAccessKey }); setTouched(true); }} />
      <Field label={s("s3.endpoint")} help={s("s3.endpointHelp")} value={form.endpoint} disabled={disabled} onChange={(endpoint) => edit({ endpoint })} />
      <Field label={s("remoteRoot")} placeholder="tallowby-sync" value={form.remoteRoot} disabled={disabled} onChange={(remoteRoot) => edit({ remoteRoot })} />
      <Field label={s("profile")} placeholder="default" value={form.profile} disabled={disabled} onChange={(profile) => edit({ profile })} />
      <Field label={s("encryptionKey")} help={s("encryptionKeyHelp")} placeholder={s("encryptionKeyPlaceholder")} secret value={form.encryptionKey} disabled={disabled} onChange={(encryptionKey) => edit({ encryptionKey })} />
      <Row label={s("autoSync")} help={s("s3.autoSyncHelp")}>
        <Switch label={s("autoSync")} checked={form.autoSync} disabled={disabled} onChange={(autoSync) => edit({ autoSync })} />
      </Row>
      <Row label={s("s3.enable")} help={s("s3.enableHelp")}>
        <Switch label={s("s3.enable")} checked={form.enabled} disabled={disabled} onChange={(enabled) => edit({ enabled })} />
      </Row>
      <StatusLines status={saved?.status} kind="s3" />
      <Buttons kind="s3" action={a.action} canTransfer={canTransfer} canClear={canTransfer} dirty={dirty} saved={flash.on} a={a} />
      <PlanDialog plan={a.plan} target={target} onClose={a.closePlan} onConfirm={a.confirmPlan} />
    </div>
  );
}

export function CloudSync() {
  const s = useS();
  const qc = useQueryClient();
  const confirm = useConfirm();
  const { settings } = useFrame();
  const webdav = settings.webdavSync as Record<string, any> | undefined;
  const s3 = settings.s3Sync as Record<string, any> | undefined;
  const [type, setType] = useState<Kind>(() => (s3?.enabled === true ? "s3" : "webdav"));
  const [busyW, setBusyW] = useState(false);
  const [busyS, setBusyS] = useState(false);
  const choose = async (next: Kind) => {
    if (next === type) return;
    const leaving = type;
    const needs = next === "s3" ? !!webdav && webdav.enabled !== false && String(webdav.baseUrl ?? "").trim() !== "" : s3?.enabled === true;
    if (!needs) return setType(next);
    const ok = await confirm({ title: s("switchTitle"), message: s(next === "s3" ? "switchToS3" : "switchToWebdav"), confirmText: s("confirm"), cancelText: s("cancel"), variant: "info" });
    if (!ok) return;
    try {
      if (leaving === "webdav") await invoke(COMMANDS.webdav.save, { settings: { ...webdavRecord(webdavFormOf(webdav), false), enabled: false, autoSync: false }, passwordTouched: false });
      else await invoke(COMMANDS.s3.save, { settings: { ...s3Record(s3FormOf(s3)), enabled: false, autoSync: false }, passwordTouched: false });
      await qc.invalidateQueries();
      setType(next);
    } catch (e) {
      toast.error(s("switchFailed", { error: errorText(e) }));
    }
  };
  return (
    <Group title={s("title")} help={s("help")} testId="data-sync">
      <Row label={s("type")}>
        <Select<Kind> label={s("type")} value={type} disabled={busyW || busyS} options={[["webdav", "WebDAV"], ["s3", s("typeS3")]]} onChange={(v) => void choose(v)} />
      </Row>
      {/* Both forms stay mounted so switching keeps what each holds. */}
      <div hidden={type !== "webdav"}><WebDavPanel onBusy={setBusyW} /></div>
      <div hidden={type !== "s3"}><S3Panel onBusy={setBusyS} /></div>
    </Group>
  );
}
