// The small building blocks of the settings sections: groups, rows, switches, segmented
// controls, and a back-end configuration edited switch by switch.
import * as Dialog from "@radix-ui/react-dialog";
import { useEffect, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { errorText } from "../lib/api/errors";
import { invoke } from "../shell/bridge";

export function Group(props: { title: string; help?: string; action?: ReactNode; children: ReactNode; testId?: string }) {
  return (
    <section className="mb-6" data-testid={props.testId}>
      <div className="mb-2 flex items-center gap-2">
        <h2 className="text-sm font-semibold">{props.title}</h2>
        {props.action && <div className="ml-auto">{props.action}</div>}
      </div>
      {props.help && <p className="mb-2 text-xs text-zinc-500">{props.help}</p>}
      <div className="flex flex-col divide-y divide-zinc-200 rounded-lg border border-zinc-200 bg-white px-3 dark:divide-zinc-800 dark:border-zinc-800 dark:bg-zinc-900">
        {props.children}
      </div>
    </section>
  );
}

export function Row(props: { label: string; help?: string; children?: ReactNode; testId?: string }) {
  return (
    <div className="flex flex-wrap items-center gap-3 py-2.5" data-testid={props.testId}>
      <div className="min-w-0 flex-1">
        <div className="text-sm">{props.label}</div>
        {props.help && <div className="text-xs text-zinc-500">{props.help}</div>}
      </div>
      <div className="flex items-center gap-2">{props.children}</div>
    </div>
  );
}

export function Switch(props: { label: string; checked: boolean; disabled?: boolean; onChange(v: boolean): void }) {
  return (
    <input
      type="checkbox"
      role="switch"
      aria-label={props.label}
      checked={props.checked}
      disabled={props.disabled}
      onChange={(e) => props.onChange(e.target.checked)}
    />
  );
}

export function SwitchRow(props: { label: string; help?: string; checked: boolean; disabled?: boolean; onChange(v: boolean): void }) {
  return (
    <Row label={props.label} help={props.help}>
      <Switch label={props.label} checked={props.checked} disabled={props.disabled} onChange={props.onChange} />
    </Row>
  );
}

export function Segmented<T extends string | number>(props: { label: string; value: T; options: [T, string][]; disabled?: boolean; onChange(v: T): void }) {
  return (
    <div role="radiogroup" aria-label={props.label} className="inline-flex overflow-hidden rounded-md border border-zinc-300 dark:border-zinc-700">
      {props.options.map(([v, text]) => (
        <button
          key={String(v)}
          role="radio"
          aria-checked={props.value === v}
          disabled={props.disabled}
          className={`px-2.5 py-1 text-xs ${props.value === v ? "bg-sky-600 text-white" : "hover:bg-zinc-100 dark:hover:bg-zinc-800"}`}
          onClick={() => props.value !== v && props.onChange(v)}
        >
          {text}
        </button>
      ))}
    </div>
  );
}

export function Select<T extends string | number>(props: { label: string; value: T; options: [T, string][]; disabled?: boolean; onChange(v: T): void }) {
  return (
    <select
      className="input"
      aria-label={props.label}
      value={String(props.value)}
      disabled={props.disabled}
      onChange={(e) => {
        const hit = props.options.find(([v]) => String(v) === e.target.value);
        if (hit) props.onChange(hit[0]);
      }}
    >
      {props.options.map(([v, text]) => (
        <option key={String(v)} value={String(v)}>{text}</option>
      ))}
    </select>
  );
}

// A configuration edited switch by switch: shown at once, sent whole, put back on failure.
export function useToggledConfig<T extends Record<string, unknown>>(get: string, set: string, initial: T) {
  const [value, setValue] = useState<T>(initial);
  const [loaded, setLoaded] = useState(false);
  useEffect(() => {
    invoke<T>(get).then(
      (v) => {
        if (v && typeof v === "object") setValue({ ...initial, ...v });
        setLoaded(true);
      },
      (e) => {
        console.warn(`[settings] ${get} failed`, e);
        setLoaded(true);
      },
    );
    // Read once when the group appears.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const change = async (patch: Partial<T>) => {
    const before = value;
    const next = { ...value, ...patch };
    setValue(next);
    try {
      await invoke(set, { config: next });
    } catch (e) {
      setValue(before);
      toast.error(errorText(e));
    }
  };
  return { value, loaded, change };
}


// A dialog with a title and free content.
export function Modal(props: { open: boolean; title: string; onClose(): void; children: ReactNode; testId?: string }) {
  return (
    <Dialog.Root open={props.open} onOpenChange={(o) => !o && props.onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <Dialog.Content className="fixed left-1/2 top-1/2 z-50 w-[480px] -translate-x-1/2 -translate-y-1/2 rounded-lg bg-white p-4 text-sm shadow-xl dark:bg-zinc-900" data-testid={props.testId}>
          <Dialog.Title className="mb-2 text-base font-semibold">{props.title}</Dialog.Title>
          <Dialog.Description className="sr-only">{props.title}</Dialog.Description>
          {props.children}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

