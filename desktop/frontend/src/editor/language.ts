// The language of a file, chosen from its name. The language table and
// each language's parser load only when a file asks for them.
import { LanguageDescription, type LanguageSupport } from "@codemirror/language";

export async function languageFor(path: string): Promise<LanguageSupport | null> {
  const { languages } = await import("@codemirror/language-data");
  const name = path.split("/").pop() ?? path;
  const found = LanguageDescription.matchFilename(languages, name);
  return found ? found.load() : null;
}
