// A text lookup that remembers its answers. Long lists ask for the same few texts hundreds of
// times per render; the translation engine resolves each from scratch. One cache per lookup
// function (a new language gives a new function).
type Lookup = (key: string, values?: Record<string, unknown>) => string;

const caches = new WeakMap<Lookup, Lookup>();

export function memoizeT<T extends Lookup>(t: T): T {
  let m = caches.get(t);
  if (!m) {
    const seen = new Map<string, string>();
    m = (key, values) => {
      const k = values === undefined ? key : `${key}\u0000${JSON.stringify(values)}`;
      let v = seen.get(k);
      if (v === undefined) {
        v = t(key, values);
        if (seen.size > 5000) seen.clear();
        seen.set(k, v);
      }
      return v;
    };
    caches.set(t, m);
  }
  return m as T;
}
