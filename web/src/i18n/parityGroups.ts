// Every text group of the English bundle is held by all eight bundles with the same keys and
// placeholders (the parity test derives the groups from the English bundle). The groups below
// are the exception: their texts exist only in English and Simplified Chinese so far, and the
// other six bundles fall back to English for them. Remove a group from this list once it is
// translated everywhere; the parity test fails while a listed group is already complete.
export const NOT_YET_TRANSLATED: readonly string[] = [];
