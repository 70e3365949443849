// The interface's line icons, drawn as the search icon is (16-unit box, current colour, 1.6
// stroke), so they show the same on every system: an emoji needs a colour-emoji font, which
// many Linux desktops lack.
import type { ReactNode } from "react";

function Line({ size = 14, children }: { size?: number; children: ReactNode }) {
  return (
    <svg viewBox="0 0 16 16" width={size} height={size} aria-hidden fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round">
      {children}
    </svg>
  );
}

export const TrashIcon = (p: { size?: number }) => (
  <Line {...p}><path d="M2.5 4h11M6 4V2.5h4V4M4 4l.7 9.5h6.6L12 4M6.7 6.5v4.5M9.3 6.5v4.5" /></Line>
);

export const EyeIcon = (p: { size?: number }) => (
  <Line {...p}><path d="M1.5 8S4 3.5 8 3.5 14.5 8 14.5 8 12 12.5 8 12.5 1.5 8 1.5 8Z" /><circle cx="8" cy="8" r="2" /></Line>
);

export const EyeOffIcon = (p: { size?: number }) => (
  <Line {...p}><path d="M6.2 4A6.8 6.8 0 0 1 8 3.5C12 3.5 14.5 8 14.5 8a11 11 0 0 1-1.9 2.4M4.1 5.1A11 11 0 0 0 1.5 8S4 12.5 8 12.5a6.6 6.6 0 0 0 3-.7M2 2l12 12M6.6 6.6a2 2 0 0 0 2.8 2.8" /></Line>
);

export const FileIcon = (p: { size?: number }) => (
  <Line {...p}><path d="M4 1.5h5l3 3v10H4Z" /><path d="M9 1.5v3h3" /></Line>
);
