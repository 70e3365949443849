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

export function ProjectSwitcher({ app }: { app: AppId }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const profiles = useQuery({ queryKey: qk.profiles(), queryFn: () => invoke<any>("list_profiles") });
  const scope = app;
  const currentId = profiles.data?.currentIds?.[PROFILE_SCOPES[app]!] ?? null;
  const list: { id: string; name: string }[] = Array.isArray(profiles.data?.profiles) ? profiles.data.profiles : [];
  const [filter, setFilter] = useState("");
  const [creating, setCreating] = useState<string | null>(null);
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
    </>
  );
}
