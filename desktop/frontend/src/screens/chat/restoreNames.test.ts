import { describe, expect, it } from "vitest";
import { restoreWords } from "./Restore";

// Names that are not UTF-8 arrive in their form (U+0000 and two digits per
// byte): the words a person reads show U+FFFD for each such byte.
describe("names that are not UTF-8 in the words of a screen", () => {
  it("read with U+FFFD where the byte was", () => {
    const latin = "latin\u0000e9.txt";
    expect(restoreWords([latin], "write_file", [latin]).question).toBe("Delete latin\uFFFD.txt?");
    expect(restoreWords([latin, "b.md"], "edit_file", ["b.md"]).question).toBe(
      "Restore latin\uFFFD.txt as it was before the “Edit file” call, and delete b.md?",
    );
  });
});
