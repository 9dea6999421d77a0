import { describe, expect, it, vi } from "vitest";
import { daemon } from "../daemon";
import { KID_SCREENS, isKidAccount, mayReach, reachable, screenShown, useAccount } from "./kidFrame";

// A registry like the window's: the kids' screens among grown-up ones.
const SCREENS = [
  "projects",
  "chat",
  "settings",
  "quiz",
  "parental",
  "explain",
  "account-profile",
  "learning-path",
  "class",
  "achievements",
  "connection",
  "console",
].map((id) => ({ id, title: id }));

describe("what a kid account may reach", () => {
  it.each([
    ["kid", true],
    ["student", true],
    ["Kid", false],
    ["individual", false],
    ["parent", false],
    ["teacher", false],
    [null, false],
  ])("%s is a kid account: %s", (type, kid) => {
    expect(isKidAccount(type)).toBe(kid);
  });

  it("offers a kid every kids' screen and no other registered screen", () => {
    for (const type of ["kid", "student"]) {
      const ids = reachable(type, SCREENS).map((s) => s.id);
      expect(new Set(ids)).toEqual(new Set(KID_SCREENS));
    }
  });

  it.each(["settings", "parental", "account", "connection", "events", "projects", "console", "no-such-screen"])(
    "sends a kid who asks for %s to the kids' home",
    (id) => {
      expect(mayReach("kid", id)).toBe(false);
      expect(screenShown("kid", id, "projects")).toBe(KID_SCREENS[0]);
    },
  );

  it("offers only the desktop's own screens before the account is known, and everything to a grown-up", () => {
    expect(
      reachable(null, SCREENS)
        .map((s) => s.id)
        .sort(),
    ).toEqual(
      SCREENS.map((s) => s.id)
        .filter((id) => ["connection", "speech", "tools"].includes(id))
        .sort(),
    );
    expect(screenShown(null, "quiz", "projects")).toBeNull();
    expect(screenShown(null, "settings", "projects")).toBeNull();
    expect(screenShown(null, "connection", "projects")).toBe("connection");
    expect(reachable("individual", SCREENS)).toEqual([...SCREENS]);
    expect(screenShown("parent", "parental", "projects")).toBe("parental");
  });
});

describe("the account as the daemon last said it", () => {
  it("keeps the newest read when an older one is answered after it", async () => {
    // the first read was asked for before the profile named its organisation
    const answers: ((r: unknown) => void)[] = [];
    const asked = vi.spyOn(daemon, "requestAs").mockImplementation(() => new Promise((resolve) => answers.push(resolve)) as never);
    const profile = (organisations: string[]) => ({ account_type: "individual", signed_in: true, sign_in_url: null, organisations });
    const older = useAccount.getState().load();
    const newer = useAccount.getState().load();
    answers[1]!(profile(["acme"]));
    await newer;
    answers[0]!(profile([]));
    await older;
    expect(useAccount.getState().organisations).toEqual(["acme"]);
    asked.mockRestore();
  });
});
