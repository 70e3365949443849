// The shared confirmation dialog: one per page, opened with `confirm(options)`, which resolves
// with the checkbox state on confirm and null on cancel. Messages keep their line breaks and are
// always rendered as text.
import * as Dialog from "@radix-ui/react-dialog";
import { createContext, useCallback, useContext, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

export interface ConfirmOptions {
  title: string;
  message: string;
  confirmText?: string;
  cancelText?: string;
  variant?: "destructive" | "info";
  checkbox?: { label: string; defaultChecked?: boolean };
  // A second way forward beside confirm; the answer then has `alt` set.
  altText?: string;
  // Runs before the dialog closes; while it runs both buttons are disabled.
  onConfirm?: (checked: boolean) => Promise<void> | void;
}

type Answer = { checked: boolean; alt?: boolean };
type Confirm = (o: ConfirmOptions) => Promise<Answer | null>;
const Ctx = createContext<Confirm>(async () => null);

export function ConfirmProvider({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const [opts, setOpts] = useState<ConfirmOptions | null>(null);
  const [checked, setChecked] = useState(false);
  const [pending, setPending] = useState(false);
  const resolver = useRef<((v: Answer | null) => void) | null>(null);

  const confirm = useCallback<Confirm>((o) => {
    resolver.current?.(null);
    setChecked(!!o.checkbox?.defaultChecked);
    setOpts(o);
    return new Promise((resolve) => (resolver.current = resolve));
  }, []);

  const finish = (v: Answer | null) => {
    resolver.current?.(v);
    resolver.current = null;
    setOpts(null);
  };

  const onConfirm = async () => {
    if (!opts) return;
    if (opts.onConfirm) {
      setPending(true);
      try {
        await opts.onConfirm(checked);
      } finally {
        setPending(false);
      }
    }
    finish({ checked });
  };

  const destructive = (opts?.variant ?? "destructive") === "destructive";
  return (
    <Ctx.Provider value={confirm}>
      {children}
      <Dialog.Root open={!!opts} onOpenChange={(open) => !open && !pending && finish(null)}>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-[60] bg-black/40" />
          <Dialog.Content
            role="alertdialog"
            className="fixed left-1/2 top-1/2 z-[61] w-[420px] max-w-[90vw] -translate-x-1/2 -translate-y-1/2 rounded-lg bg-white p-5 shadow-xl dark:bg-zinc-900"
          >
            <Dialog.Title className="flex items-center gap-2 text-base font-semibold">
              <span aria-hidden>{destructive ? "⚠" : "ℹ"}</span>
              {opts?.title}
            </Dialog.Title>
            <Dialog.Description className="mt-2 whitespace-pre-line text-sm text-zinc-600 dark:text-zinc-300">
              {opts?.message}
            </Dialog.Description>
            {opts?.checkbox && (
              <label className="mt-3 flex items-center gap-2 text-sm">
                <input type="checkbox" checked={checked} onChange={(e) => setChecked(e.target.checked)} />
                {opts.checkbox.label}
              </label>
            )}
            <div className="mt-5 flex justify-end gap-2">
              <button className="btn" disabled={pending} onClick={() => finish(null)}>
                {opts?.cancelText ?? t("common.cancel")}
              </button>
              {opts?.altText && (
                <button className="btn" disabled={pending} onClick={() => finish({ checked, alt: true })}>
                  {opts.altText}
                </button>
              )}
              <button className={destructive ? "btn btn-danger" : "btn btn-primary"} disabled={pending} onClick={onConfirm}>
                {opts?.confirmText ?? t("common.confirm")}
              </button>
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </Ctx.Provider>
  );
}

export const useConfirm = () => useContext(Ctx);
