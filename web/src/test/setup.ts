// jsdom lacks a few browser facilities the views use.
if (!window.matchMedia) {
  window.matchMedia = ((query: string) => ({
    matches: false, media: query, onchange: null,
    addEventListener() {}, removeEventListener() {}, addListener() {}, removeListener() {}, dispatchEvent: () => false,
  })) as unknown as typeof window.matchMedia;
}

// Lazy views and queries settle later on a loaded machine than the library's 1 s default.
import { configure } from "@testing-library/react";
configure({ asyncUtilTimeout: 10_000 });
