// The sign-in centre: the account groups of the tools in the sidebar, with the two sign-in
// preferences above them. Opened for one kind, that group is brought into view and kept there
// while the groups above it load, until the user scrolls or interacts.
import * as Dialog from "@radix-ui/react-dialog";
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { errorText } from "../lib/api/errors";
import { qk, useSettings } from "../lib/api/queries";
import { WindowControls } from "../shell/WindowControls";
import type { AppId } from "../app/tools";
import { GroupCard } from "./GroupCard";
import { shownKinds, type KindId } from "./kinds";
import { openBrowserPreferred, setOpenBrowserPreferred } from "./prefs";
import { saveSettingsChange } from "../lib/api/settingsSave";

export function AccountsPage({ sidebar, openedFor }: { sidebar: AppId[]; openedFor?: KindId | null }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const settings = useSettings();
  const [openBrowser, setOpenBrowser] = useState(openBrowserPreferred);
  const scroller = useRef<HTMLDivElement>(null);
  const kinds = shownKinds(sidebar, openedFor);

  useEffect(() => {
    const area = scroller.current;
    if (!openedFor || !area) return;
    let pinned = true;
    const pin = () => {
      if (!pinned) return;
      const group = area.querySelector<HTMLElement>(`[data-kind="${openedFor}"]`);
      if (group) area.scrollTop = group.getBoundingClientRect().top - area.getBoundingClientRect().top + area.scrollTop - 16;
    };
    const release = () => (pinned = false);
    const events = ["wheel", "touchstart", "pointerdown", "keydown"] as const;
    events.forEach((e) => area.addEventListener(e, release, { passive: true }));
    pin();
    const grows = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(pin);
    if (grows) for (const child of Array.from(area.children)) grows.observe(child);
    return () => {
      events.forEach((e) => area.removeEventListener(e, release));
      grows?.disconnect();
    };
  }, [openedFor]);

  const toggleBrowser = (on: boolean) => {
    setOpenBrowserPreferred(on);
    setOpenBrowser(on);
  };
  const toggleQuota = async (on: boolean) => {
    try {
      await saveSettingsChange({ officialQuotaManualOnly: !on });
      await qc.invalidateQueries({ queryKey: qk.settings() });
    } catch (e) {
      toast.error(t("authCenter.error"), { description: errorText(e) });
    }
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="accounts-page">
      <header className="flex h-[52px] shrink-0 items-center gap-2 border-b border-zinc-200 px-4 dark:border-zinc-800">
        <h1 className="text-base font-semibold">{t("authCenter.title")}</h1>
        <div className="flex-1" />
        <WindowControls />
      </header>
      <div ref={scroller} className="min-h-0 flex-1 overflow-y-auto p-4">
        <div className="mb-3 space-y-2 text-sm">
          <p className="text-zinc-600 dark:text-zinc-400">{t("authCenter.intro")}</p>
          <label className="flex items-start gap-2">
            <input type="checkbox" role="switch" checked={openBrowser} onChange={(e) => toggleBrowser(e.target.checked)} />
            <span>
              {t("authCenter.openBrowser")}
              <span className="block text-xs text-zinc-500">{t("authCenter.openBrowserHelp")}</span>
            </span>
          </label>
          <label className="flex items-center gap-2">
            <input type="checkbox" role="switch" checked={settings.data?.officialQuotaManualOnly !== true} disabled={!settings.data} onChange={(e) => void toggleQuota(e.target.checked)} />
            <span>{t("authCenter.autoQuota")}</span>
          </label>
        </div>
        <div className="space-y-3">
          {kinds.map((k) => <GroupCard key={k} kind={k} />)}
        </div>
      </div>
    </div>
  );
}

// The centre as a side panel over a provider form: the group of the kind the form manages,
// the form staying open beneath. Leaving it cancels a sign-in like leaving the page does.
export function AccountsPanel({ kind, onClose }: { kind: KindId; onClose(): void }) {
  const { t } = useTranslation();
  return (
    <Dialog.Root open onOpenChange={(o) => !o && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-[60] bg-black/30" />
        <Dialog.Content className="fixed bottom-0 right-0 top-0 z-[61] flex w-[560px] max-w-[94vw] flex-col bg-white shadow-xl dark:bg-zinc-900" data-testid="accounts-panel" aria-describedby={undefined}>
          <div className="flex h-[52px] shrink-0 items-center gap-2 border-b border-zinc-200 px-4 dark:border-zinc-800">
            <Dialog.Title className="text-base font-semibold">{t("authCenter.title")}</Dialog.Title>
            <div className="flex-1" />
            <Dialog.Close className="btn btn-sm">{t("authCenter.close")}</Dialog.Close>
          </div>
          <div className="min-h-0 flex-1 overflow-y-auto p-4">
            <GroupCard kind={kind} />
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
