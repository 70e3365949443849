// The project switcher of the tools that keep projects (claude, claude-desktop, codex).
import * as Dialog from "@radix-ui/react-dialog";
import * as Menu from "@radix-ui/react-dropdown-menu";
import { useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { invoke } from "../shell/bridge";
import { errorText } from "../lib/api/errors";
import { qk } from "../lib/api/queries";
import { PROFILE_SCOPES, type AppId } from "../app/tools";
import { useConfirm } from "../shell/confirm";

interface Profile {
  id: string;
  name: string;
  payload?: Record<string, Record<string, unknown> | null>;
}

// Whether a project holds anything (providers, MCP, skills or prompts) for the tool.
export function profileHoldsScope(p: Profile, scope: string): boolean {
  const payload = p.payload;
  if (!payload || typeof payload !== "object") return false;
  return ["providers", "mcp", "skills", "prompts"].some((part) => {
    const v = payload[part]?.[scope];
    return v !== null && v !== undefined;
  });
}

export function ProjectSwitcher({ app }: { app: AppId }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const profiles = useQuery({ queryKey: qk.profiles(), queryFn: () => invoke<any>("list_profiles") });
  const scope = app;
  const currentId = profiles.data?.currentIds?.[PROFILE_SCOPES[app]!] ?? null;
  const list: Profile[] = Array.isArray(profiles.data?.profiles) ? profiles.data.profiles : [];
  const [filter, setFilter] = useState("");
  const [creating, setCreating] = useState<string | null>(null);
  const [managing, setManaging] = useState(false);
  const shown = list.filter((p) => p.name.toLowerCase().includes(filter.trim().toLowerCase()));
  const current = list.find((p) => p.id === currentId);

  const after = async () => {
    await qc.invalidateQueries({ queryKey: qk.profiles() });
    for (const a of ["claude", "claude-desktop", "codex"]) await qc.invalidateQueries({ queryKey: qk.providers(a) });
    await qc.invalidateQueries({ queryKey: ["mcp", "all"] });
    await qc.invalidateQueries({ queryKey: ["skills"] });
    invoke("update_tray_menu").catch(() => {});
  };
  const apply = async (id: string) => {
    try {
      const r = await invoke<any>("apply_profile", { id, scope });
      const warnings: string[] = Array.isArray(r?.warnings) ? r.warnings : [];
      if (warnings.length) toast.warning(t("profiles.appliedWithWarnings", { warningCount: warnings.length }) + "\n" + warnings.join("\n"), { duration: 10_000 });
      else toast.success(t("profiles.applied"));
    } catch (e) {
      toast.error(t("profiles.applyFailed", { detail: errorText(e) || t("common.unknown") }));
    }
    await after();
  };

  const create = async () => {
    const name = (creating ?? "").trim();
    if (!name) return;
    try {
      await invoke("create_profile", { name, scope });
      toast.success(t("profiles.created"));
      setCreating(null);
    } catch (e) {
      toast.error(t("profiles.createFailed", { detail: errorText(e) || t("common.unknown") }));
    }
    await after();
  };

  return (
    <>
    <Menu.Root onOpenChange={(o) => !o && setFilter("")}>
      <Menu.Trigger className="btn btn-sm" data-testid="project-switcher">{current?.name ?? t("profiles.noProject")}</Menu.Trigger>
      <Menu.Portal>
        <Menu.Content className="menu" align="end">
          <input
            className="input mb-1 w-full"
            placeholder={t("profiles.search")}
            aria-label={t("profiles.search")}
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
            onKeyDown={(e) => e.stopPropagation()}
          />
          {list.length === 0 && <div className="px-2 py-1 text-xs text-zinc-500">{t("profiles.empty")}</div>}
          {shown.map((p) => (
            <Menu.Item key={p.id} className="menuitem" onSelect={() => p.id !== currentId && apply(p.id)}>
              {p.id === currentId ? "✓ " : ""}{p.name}
              {!profileHoldsScope(p, scope) && <span className="ml-2 text-xs text-zinc-500">{t("profiles.emptyForApp")}</span>}
            </Menu.Item>
          ))}
          {currentId && (
            <Menu.Item className="menuitem" onSelect={async () => {
              try { await invoke("clear_current_profile", { scope }); } catch (e) { toast.error(errorText(e)); }
              await after();
            }}>{t("profiles.none")}</Menu.Item>
          )}
          <Menu.Separator className="menusep" />
          <Menu.Item className="menuitem" onSelect={() => setCreating("")}>{t("profiles.new")}</Menu.Item>
          <Menu.Item className="menuitem" onSelect={() => setManaging(true)}>{t("profiles.manage")}</Menu.Item>
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
    {creating !== null && (
      <Dialog.Root open onOpenChange={(o) => !o && setCreating(null)}>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-[50] bg-black/40" />
          <Dialog.Content className="fixed left-1/2 top-1/2 z-[51] w-[360px] -translate-x-1/2 -translate-y-1/2 rounded-lg bg-white p-5 shadow-xl dark:bg-zinc-900">
            <Dialog.Title className="text-base font-semibold">{t("profiles.new")}</Dialog.Title>
            <Dialog.Description className="sr-only">{t("profiles.nameLabel")}</Dialog.Description>
            <input
              autoFocus
              className="input mt-3 w-full"
              aria-label={t("profiles.nameLabel")}
              value={creating}
              onChange={(e) => setCreating(e.target.value)}
              onKeyDown={(e) => { if (e.key === "Enter" && !e.nativeEvent.isComposing) void create(); }}
            />
            <div className="mt-4 flex justify-end gap-2">
              <button className="btn" onClick={() => setCreating(null)}>{t("common.cancel")}</button>
              <button className="btn btn-primary" disabled={!creating.trim()} onClick={create}>{t("common.confirm")}</button>
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    )}
    {managing && <ManageProjects list={list} onClose={() => setManaging(false)} after={after} />}
    </>
  );
}

// Renames and deletes projects. Every change refreshes the projects and the tray menu.
function ManageProjects(props: { list: Profile[]; onClose(): void; after(): Promise<void> }) {
  const { t } = useTranslation();
  const confirm = useConfirm();
  const [names, setNames] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState<string | null>(null);
  const rename = async (p: Profile) => {
    const name = (names[p.id] ?? p.name).trim();
    if (!name || name === p.name) return;
    setBusy(p.id);
    try {
      await invoke("update_profile", { id: p.id, name });
      toast.success(t("profiles.renamed"));
      setNames((n) => { const c = { ...n }; delete c[p.id]; return c; });
    } catch (e) {
      toast.error(t("profiles.renameFailed", { detail: errorText(e) || t("common.unknown") }));
    }
    setBusy(null);
    await props.after();
  };
  const remove = async (p: Profile) => {
    const ok = await confirm({ title: t("profiles.deleteTitle"), message: t("profiles.deleteMessage", { name: p.name }), confirmText: t("common.delete") });
    if (!ok) return;
    setBusy(p.id);
    try {
      await invoke("delete_profile", { id: p.id });
      toast.success(t("profiles.deleted"));
    } catch (e) {
      toast.error(t("profiles.deleteFailed", { detail: errorText(e) || t("common.unknown") }));
    }
    setBusy(null);
    await props.after();
  };
  return (
    <Dialog.Root open onOpenChange={(o) => !o && props.onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-[50] bg-black/40" />
        <Dialog.Content className="fixed left-1/2 top-1/2 z-[51] w-[440px] max-w-[92vw] -translate-x-1/2 -translate-y-1/2 rounded-lg bg-white p-5 shadow-xl dark:bg-zinc-900" data-testid="manage-projects">
          <Dialog.Title className="text-base font-semibold">{t("profiles.manage")}</Dialog.Title>
          <Dialog.Description className="sr-only">{t("profiles.manage")}</Dialog.Description>
          {props.list.length === 0 && <p className="mt-3 text-sm text-zinc-500">{t("profiles.empty")}</p>}
          <ul className="mt-3 flex flex-col gap-2">
            {props.list.map((p) => (
              <li key={p.id} className="flex items-center gap-2">
                <input
                  className="input flex-1"
                  aria-label={t("profiles.nameLabel")}
                  value={names[p.id] ?? p.name}
                  disabled={busy === p.id}
                  onChange={(e) => setNames((n) => ({ ...n, [p.id]: e.target.value }))}
                  onKeyDown={(e) => { if (e.key === "Enter" && !e.nativeEvent.isComposing) void rename(p); }}
                />
                <button className="btn btn-sm" disabled={busy === p.id || !(names[p.id] ?? p.name).trim() || (names[p.id] ?? p.name).trim() === p.name} onClick={() => void rename(p)}>{t("profiles.rename")}</button>
                <button className="btn btn-sm btn-danger" disabled={busy === p.id} onClick={() => void remove(p)}>{t("common.delete")}</button>
              </li>
            ))}
          </ul>
          <div className="mt-4 flex justify-end">
            <button className="btn" onClick={props.onClose}>{t("common.close")}</button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
