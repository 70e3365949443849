// The side sheet of the Skills view's managing panels, closed by its button, Escape or the overlay.
import * as Dialog from "@radix-ui/react-dialog";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

export function Sheet({ title, onClose, children }: { title: string; onClose: () => void; children: ReactNode }) {
  const { t } = useTranslation();
  return (
    <Dialog.Root open onOpenChange={(o) => !o && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-30 bg-black/30" />
        <Dialog.Content aria-describedby={undefined} className="fixed right-0 top-0 z-40 flex h-full w-[520px] flex-col gap-3 overflow-auto bg-white p-4 text-sm shadow-xl dark:bg-zinc-900">
          <Dialog.Title className="text-base font-semibold">{title}</Dialog.Title>
          {children}
          <div className="mt-auto text-right"><button className="btn" onClick={onClose}>{t("skillsPage.close")}</button></div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
