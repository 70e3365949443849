import type React from "react";

// A labelled form row: the label above its control.
export function Field(props: { label: string; children: React.ReactNode }) {
  return (
    <label className="block space-y-1">
      <span className="text-sm font-medium">{props.label}</span>
      {props.children}
    </label>
  );
}
