// The interface's line icons, drawn as the search icon is (16-unit box, current colour, 1.6
// stroke), so they show the same on every system: an emoji needs a colour-emoji font, which
// many Linux desktops lack.
import type { HTMLAttributes, ReactNode } from "react";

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

export const InfoIcon = (p: { size?: number }) => (
  <Line {...p}><circle cx="8" cy="8" r="6.2" /><path d="M8 7.2v4.3M8 4.8v.1" /></Line>
);

export const CopyIcon = (p: { size?: number }) => (
  <Line {...p}><rect x="5.5" y="5.5" width="8" height="8" rx="1.2" /><path d="M10.5 5.5V3.7c0-.7-.5-1.2-1.2-1.2H3.7c-.7 0-1.2.5-1.2 1.2v5.6c0 .7.5 1.2 1.2 1.2h1.8" /></Line>
);

export const SearchIcon = (p: { size?: number }) => (
  <Line {...p}><circle cx="7" cy="7" r="4.5" /><path d="M10.5 10.5 14 14" /></Line>
);

export const ClockIcon = (p: { size?: number }) => (
  <Line {...p}><circle cx="8" cy="9" r="5.5" /><path d="M8 6.2V9l1.8 1.2M6.5 1.5h3" /></Line>
);

export const CalendarIcon = (p: { size?: number }) => (
  <Line {...p}><rect x="2" y="3" width="12" height="11" rx="1.5" /><path d="M2 6.5h12M5.5 1.5v3M10.5 1.5v3" /></Line>
);

export const DownloadIcon = (p: { size?: number }) => (
  <Line {...p}><path d="M8 2v8.5M4.5 7 8 10.5 11.5 7M2.5 13.5h11" /></Line>
);

// A solid dot the size of a letter, for the turn marks of a session transcript.
export const DotIcon = (p: { size?: number }) => (
  <svg viewBox="0 0 16 16" width={p.size ?? 10} height={p.size ?? 10} aria-hidden className="inline-block align-baseline">
    <circle cx="8" cy="8" r="5.5" fill="currentColor" />
  </svg>
);

// A help mark: the info icon in place of the circled-i character, which many Linux fonts lack; the span
// keeps the title (the help text) and whatever role and name the caller gives it.
export const HelpMark = ({ className = "cursor-help text-zinc-400", ...rest }: HTMLAttributes<HTMLSpanElement>) => (
  <span {...rest} className={`inline-flex align-middle ${className}`}>
    <InfoIcon size={13} />
  </span>
);
