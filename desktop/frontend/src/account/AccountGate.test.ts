// What the window says when the sign-in page could not be opened: never the
// state the daemon's sign-in relay checks, however the opener quoted it.
import { expect, test } from "vitest";
import { withoutSignInState } from "./AccountGate";

const url = "https://auth.example/desktop/sign-in?redirect_uri=http%3A%2F%2F127.0.0.1%3A4001%2Foauth-callback&state=s3cr3t-Abc_9";

test.each([
  ["the address as given", `cannot open ${url}`, "cannot open the sign-in page"],
  [
    "the address in quotes, escaped otherwise",
    `Failed to open URI “${url.replace("%3A", ":")}”`,
    "Failed to open URI “https://auth.example/desktop/sign-in?redirect_uri=http:%2F%2F127.0.0.1%3A4001%2Foauth-callback&state=…”",
  ],
  ["the state first", "no handler for https://auth.example/x?state=s3cr3t-Abc_9&y=1", "no handler for https://auth.example/x?state=…&y=1"],
  ["no address", "Operation not supported", "Operation not supported"],
])("%s", (_, text, said) => {
  const shown = withoutSignInState(text, url);
  expect(shown).toBe(said);
  expect(shown).not.toContain("s3cr3t");
});
