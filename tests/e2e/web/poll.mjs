// Waiting on a condition, for the browser tests (the harness and the setup page's test, which
// starts no main program).

// Polls `fn` until it gives a truthy value, which it returns; fails naming `what` at the timeout.
export async function poll(what, fn, timeout = 15_000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
