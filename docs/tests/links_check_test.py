#!/usr/bin/python3
# links_check.py --paths on a small tree of its own: a page that names a
# path that is there passes, one that names a path that is not fails and
# says which, whether the path starts at a top folder or inside a module.
#   usage: links_check_test.py SOURCE_DIR
import pathlib, subprocess, sys, tempfile, unittest

CHECK = pathlib.Path(sys.argv[1]).resolve() / "docs" / "tests" / "links_check.py"
TREE = (
    "daemon/src/handlers/chat/rails.cpp",
    "daemon/src/ws_server/outbox.cpp",
    "core/include/corvanta/http/async.h",
    "core/src/agent/executors/claude/stream.cpp",
    "desktop/frontend/src/daemon/client.ts",
)


def check(named):
    """links_check.py --paths over the tree, ARCHITECTURE.md naming `named`."""
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for f in TREE:
            (root / f).parent.mkdir(parents=True, exist_ok=True)
            (root / f).write_text("")
        (root / "docs").mkdir()
        (root / "README.md").write_text("# Readme\n")
        (root / "docs" / "page.md").write_text("# Page\n")
        spans = " ".join(f"`{n}`" for n in named)
        (root / "ARCHITECTURE.md").write_text(f"# Architecture\n\nSee {spans}.\n")
        return subprocess.run([sys.executable, str(CHECK), str(root), "--paths"], capture_output=True, text=True)


class NamedPaths(unittest.TestCase):
    def test_paths_that_are_there_pass(self):
        named = ["daemon/src/handlers/chat/rails.cpp", "daemon/src/ws_server/outbox", "handlers/chat/rails.cpp",
                 "ws_server/outbox.cpp", "corvanta/http/async.h", "src/daemon/", "claude/", "chat/rails",
                 # not paths of the tree: placeholders, the data folder, build output, addresses
                 "routing/<family>.cpp", "~/.corvanta/state.db", "build/release/daemon", "/health",
                 "http://127.0.0.1", "@tanstack/react-virtual", ".corvanta/memory.json"]
        r = check(named)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("8 paths", r.stdout)

    def test_a_path_that_is_not_there_fails_and_is_named(self):
        cases = [
            ("daemon/src/handlers/chat/gone.cpp", "from a top folder"),
            ("handlers/chat/gone.cpp", "inside a module"),
            ("handlers/terminals", "a folder inside a module"),
            ("bridge/chat.cpp", "a module folder that was renamed"),
            ("gone/", "a folder's name alone"),
        ]
        for path, what in cases:
            with self.subTest(what):
                r = check(["handlers/chat/rails.cpp", path])
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(f"`{path}` names {path}, which is not there", r.stdout)
                self.assertEqual(r.stdout.count("FAIL:"), 1, r.stdout)


class IgnoredClaims(unittest.TestCase):
    def test_a_path_called_git_ignored_must_be_ignored(self):
        cases = [("desktop/frontend/dist/", True, "ignored"), ("frontend/src/daemon/", False, "tracked")]
        for named, passes, what in cases:
            with self.subTest(what):
                with tempfile.TemporaryDirectory() as tmp:
                    root = pathlib.Path(tmp)
                    for f in TREE + ("desktop/frontend/dist/index.html",):
                        (root / f).parent.mkdir(parents=True, exist_ok=True)
                        (root / f).write_text("")
                    (root / ".gitignore").write_text("dist/\n")
                    (root / "docs").mkdir()
                    (root / "README.md").write_text("# Readme\n")
                    (root / "ARCHITECTURE.md").write_text(f"# Architecture\n\nBuilt into the git-ignored `{named}`.\n")
                    subprocess.run(["git", "init", "-q", str(root)], check=True)
                    r = subprocess.run([sys.executable, str(CHECK), str(root), "--paths"], capture_output=True, text=True)
                    self.assertEqual(r.returncode, 0 if passes else 1, r.stdout)
                    if not passes:
                        self.assertIn(f"`{named}` is called git-ignored, but git keeps desktop/frontend/src/daemon",
                                      r.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
