// File names as the daemon sends them: valid UTF-8 as it is, and each byte
// of a name that is not UTF-8 as U+0000 followed by two lower-case
// hexadecimal digits. A screen shows the name readably and keeps the text
// it was given for every request that names the file again.
import type { FileName } from "../generated/protocol";

// U+0000 is the form's own mark: no file name holds it
const ESCAPED_BYTE = new RegExp(String.fromCharCode(0) + "[0-9a-f]{2}", "g");

// The name as a person reads it: each byte that is not UTF-8 shown as
// U+FFFD, as a terminal shows it.
export function showFileName(name: FileName): string {
  return name.replace(ESCAPED_BYTE, "\uFFFD");
}
