// ESLint for the front end: the TypeScript rules that catch mistakes, and the
// React hooks rules (a hook called conditionally, an effect that reads a value
// it does not list). `npx eslint .` here; CTest runs the same.
import js from "@eslint/js";
import globals from "globals";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";

export default tseslint.config(
  // made by core/src/protocol/gen/generate.py; its own test checks it
  { ignores: ["dist/**", "src/generated/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    rules: {
      // `_` names a value that is dropped on purpose: `({ key: _, ...rest })`
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrorsIgnorePattern: "^_" }],
      // an error thrown from a catch here is the message a screen shows, and
      // it already quotes the caught error's text; nothing reads `cause`
      "preserve-caught-error": "off",
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
    },
  },
  {
    // the stand-in daemons of the unit tests read whatever JSON the client sent
    files: ["src/**/*.test.{ts,tsx}"],
    rules: { "@typescript-eslint/no-explicit-any": "off" },
  },
  {
    // the browser suites run in node and hand functions to the page; their
    // `catch {}` is a best-effort step (a browser not at that path, a daemon
    // already gone) whose failure the test itself shows
    files: ["e2e/**/*.mjs"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
    rules: { "no-empty": ["error", { allowEmptyCatch: true }] },
  },
);
