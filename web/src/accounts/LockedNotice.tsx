// The notice of saved accounts that cannot be opened in this session (the key that seals their
// sign-ins is out of reach), with what to do and, for a key gone for good, the start-over that
// removes the locked accounts after a confirmation. Shown by every list of those accounts.
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { authApi } from "../lib/api/bindings";
import { errorText } from "../lib/api/errors";
import { qk } from "../lib/api/queries";
import { useConfirm } from "../shell/confirm";
import type { AccountsLocked } from "./adapters";
import { accountsKey } from "./status";
import type { KindId } from "./kinds";

// The kinds whose sign-ins are sealed under the one key: they lock and start over together.
export const SEALED_KINDS: KindId[] = ["agy_oauth", "codebuddy_oauth", "workbuddy_account"];

// The reason's own text; an unknown reason shows the back end's words.
export function lockedReason(t: (k: string) => string, locked: AccountsLocked): string {
  if (locked.key === "accounts.sealKey.keyringUnavailable") return t("authCenter.locked.keyringUnavailable");
  if (locked.key === "accounts.sealKey.missing") return t("authCenter.locked.missing");
  return locked.message;
}

export function LockedNotice({ locked }: { locked: AccountsLocked }) {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const confirm = useConfirm();
  const [busy, setBusy] = useState(false);
  const startOver = async () => {
    const answer = await confirm({
      title: t("authCenter.locked.confirmTitle"),
      message: t("authCenter.locked.confirmNote"),
      confirmText: t("authCenter.locked.remove"),
      variant: "destructive",
    });
    if (!answer) return;
    setBusy(true);
    try {
      const r = await authApi.authRemoveLockedAccounts();
      const count = r?.removed ?? 0;
      if (count > 0) toast.success(t("authCenter.locked.removed", { count }));
      else toast.info(t("authCenter.locked.nothingLocked"));
    } catch (e) {
      toast.error(t("authCenter.error"), { description: errorText(e) });
    } finally {
      setBusy(false);
      for (const kind of SEALED_KINDS) {
        void qc.invalidateQueries({ queryKey: accountsKey(kind) });
        void qc.invalidateQueries({ queryKey: qk.managedAuthStatus(kind) });
      }
    }
  };
  return (
    <div className="notice notice-warning mt-2 text-xs" role="alert" data-testid="accounts-locked">
      <div className="font-medium">{t("authCenter.locked.title")}</div>
      <div>{lockedReason(t, locked)}</div>
      <div className="mt-1">{t("authCenter.locked.startOver")}</div>
      <button className="btn btn-sm btn-danger mt-1" disabled={busy} onClick={() => void startOver()}>{t("authCenter.locked.remove")}</button>
    </div>
  );
}
