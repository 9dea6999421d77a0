// A draft kept across a later start, in a page storage with a quota: what
// does not fit stays for this run, and a later start never shows an older
// draft in its place.
import { afterEach, expect, test, vi } from "vitest";
import { QuotaStorage } from "../../app/storage.testing";

// A fresh module: a later start of the window, with nothing in memory.
async function start() {
  vi.resetModules();
  return import("./drafts");
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.resetModules();
});

test("an attachment too big for the storage is kept for this run, and a later start shows no older one", async () => {
  const storage = new QuotaStorage(4000);
  vi.stubGlobal("localStorage", storage);
  const small = { name: "a.txt", type: "text/plain", base64: "aGVsbG8=" };
  const big = { name: "b.txt", type: "text/plain", base64: "x".repeat(8000) };

  let drafts = await start();
  drafts.keepDraft("s1", { text: "first words", attachment: small });
  drafts.keepDraft("s1", { text: "first words", attachment: big });
  // this run has the draft as it was last written, the big file too
  expect(drafts.readDraft("s1").attachment).toBe(big);

  drafts = await start();
  const later = drafts.readDraft("s1");
  expect(later.text).toBe("first words");
  expect(later.attachment).toBeNull(); // never a.txt, which was replaced
});

test("a draft that fits comes back at a later start, and one sent is gone", async () => {
  vi.stubGlobal("localStorage", new QuotaStorage(100_000));
  const image = { name: "shot.png", type: "image/png", base64: "iVBORw0KGgo=" };
  let drafts = await start();
  drafts.keepDraft("s1", { text: "half a thought", attachment: image });
  drafts.keepDraft("s2", { text: "other", attachment: null });

  drafts = await start();
  expect(drafts.readDraft("s1")).toEqual({
    text: "half a thought",
    attachment: { ...image, preview: "data:image/png;base64,iVBORw0KGgo=" },
  });
  drafts.keepDraft("s2", { text: "", attachment: null });

  drafts = await start();
  expect(drafts.readDraft("s2")).toEqual({ text: "", attachment: null });
  expect(drafts.readDraft("s1").text).toBe("half a thought");
});
