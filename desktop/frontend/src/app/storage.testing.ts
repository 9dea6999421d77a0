// For tests: the page's storage as a browser keeps it, strings by key, with
// a quota that refuses a write past it (as a full localStorage throws).
export class QuotaStorage implements Storage {
  items = new Map<string, string>();
  constructor(private readonly quota: number = Infinity) {}
  get length() {
    return this.items.size;
  }
  key(i: number) {
    return [...this.items.keys()][i] ?? null;
  }
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    let used = 0;
    for (const [key, value] of this.items) if (key !== k) used += key.length + value.length;
    if (used + k.length + v.length > this.quota) throw new DOMException("quota exceeded", "QuotaExceededError");
    this.items.set(k, v);
  }
  removeItem(k: string) {
    this.items.delete(k);
  }
  clear() {
    this.items.clear();
  }
}
