// Texts for notices that outlive a language switch: a toast keeps the node it was given, so it
// is given a node that looks its text up when it renders, in the language shown then.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

function LiveText({ k, values }: { k: string; values?: Record<string, unknown> }) {
  const { t } = useTranslation();
  return <>{t(k, values)}</>;
}

export const liveText = (key: string, values?: Record<string, unknown>): ReactNode => <LiveText k={key} values={values} />;

// The toaster for the notice that must be seen before any other (the database damage): its own
// stack above the others, still below every dialog.
export const URGENT_TOASTER = "urgent";
