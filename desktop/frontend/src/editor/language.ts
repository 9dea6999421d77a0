// The language of a file, chosen from its name. The language table and
// each language's parser load only when a file asks for them.
import type { LanguageSupport } from "@codemirror/language";

export async function languageFor(path: string): Promise<LanguageSupport | null> {
  const [{ languages }, { LanguageDescription }] = await Promise.all([
    import("@codemirror/language-data"),
    import("@codemirror/language"),
  ]);
  const name = path.split("/").pop() ?? path;
  const found = LanguageDescription.matchFilename(languages, name);
  return found ? found.load() : null;
}
