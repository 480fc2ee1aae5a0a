#!/usr/bin/env python3
"""Checks the web UI under frontend/:

- no markup or code is ever made from text: the scripts and pages use none of
  innerHTML, outerHTML, insertAdjacentHTML, document.write, DOMParser, eval,
  new Function, string timers, on* handler attributes or "javascript:" URLs;
- frontend/manifest.txt lists exactly the files that ship (everything under
  frontend/ except package.json, CMakeLists.txt, README.md, the manifest
  itself and tests/);
- every custom property the stylesheets use is defined in styles/tokens.css.

  check-frontend [DIR]     check DIR (default: the repository's frontend/)
  check-frontend --self-test
                           plant each fault in a copy and expect a refusal
"""
import pathlib
import re
import shutil
import sys
import tempfile

NOT_SHIPPED = {"package.json", "manifest.txt", "CMakeLists.txt", "README.md"}
NOT_SHIPPED_DIRS = {"tests"}

# (name, pattern, file suffixes it applies to)
FORBIDDEN = [
    ("innerHTML", re.compile(r"\binnerHTML\b"), (".js", ".html")),
    ("outerHTML", re.compile(r"\bouterHTML\b"), (".js", ".html")),
    ("insertAdjacentHTML", re.compile(r"\binsertAdjacentHTML\b"), (".js", ".html")),
    ("document.write", re.compile(r"\bdocument\s*\.\s*write(ln)?\b"), (".js", ".html")),
    ("DOMParser", re.compile(r"\bDOMParser\b"), (".js", ".html")),
    ("createContextualFragment", re.compile(r"\bcreateContextualFragment\b"), (".js",)),
    ("eval", re.compile(r"(?<![\w.$])eval\s*\("), (".js", ".html")),
    ("new Function", re.compile(r"\bnew\s+Function\b|(?<![\w.$])Function\s*\("), (".js",)),
    ("string timer", re.compile(r"\bset(Timeout|Interval)\s*\(\s*[\"'`]"), (".js",)),
    ("on* attribute", re.compile(r"<[^>]*\son[a-z]+\s*=", re.I), (".html",)),
    ("on* attribute", re.compile(r"setAttribute(NS)?\s*\([^,]*[\"'`]on[a-z]+[\"'`]", re.I), (".js",)),
    ("javascript: URL", re.compile(r"javascript\s*:", re.I), (".js", ".html", ".css")),
]

VAR_USE = re.compile(r"var\(\s*(--[\w-]+)")
VAR_DEF = re.compile(r"(--[\w-]+)\s*:")


def shipped_files(root):
    out = set()
    for path in root.rglob("*"):
        if not path.is_file():
            continue
        rel = path.relative_to(root)
        if rel.parts[0] in NOT_SHIPPED_DIRS or str(rel) in NOT_SHIPPED:
            continue
        out.add(rel.as_posix())
    return out


def manifest_files(root):
    listed = []
    for line in (root / "manifest.txt").read_text().splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            listed.append(line.lstrip("/"))
    return listed


def check(root):
    problems = []
    listed = manifest_files(root)
    present = shipped_files(root)
    for rel in sorted(set(listed) - present):
        problems.append(f"manifest.txt lists {rel}, which is not a file of frontend/")
    for rel in sorted(present - set(listed)):
        problems.append(f"{rel} is not listed in manifest.txt")
    for rel in sorted({r for r in listed if listed.count(r) > 1}):
        problems.append(f"manifest.txt lists {rel} twice")

    for rel in sorted(present):
        path = root / rel
        text = path.read_text(errors="replace")
        for name, pattern, suffixes in FORBIDDEN:
            if not rel.endswith(suffixes):
                continue
            for m in pattern.finditer(text):
                line = text.count("\n", 0, m.start()) + 1
                problems.append(f"{rel}:{line}: {name} is not allowed")

    tokens = root / "styles" / "tokens.css"
    defined = set(VAR_DEF.findall(tokens.read_text())) if tokens.exists() else set()
    for rel in sorted(r for r in present if r.endswith(".css")):
        text = (root / rel).read_text()
        for m in VAR_USE.finditer(text):
            if m.group(1) not in defined:
                line = text.count("\n", 0, m.start()) + 1
                problems.append(f"{rel}:{line}: {m.group(1)} is not defined in styles/tokens.css")
    return problems


# (what is planted, file, text appended) each must give at least one problem.
PLANTS = [
    ("innerHTML", "src/main.js", "\nel.innerHTML = name;\n"),
    ("outerHTML", "src/main.js", "\nel.outerHTML = x;\n"),
    ("insertAdjacentHTML", "src/main.js", "\nel.insertAdjacentHTML('beforeend', x);\n"),
    ("document.write", "src/main.js", "\ndocument.write(x);\n"),
    ("DOMParser", "src/main.js", "\nnew DOMParser().parseFromString(x, 'text/html');\n"),
    ("eval", "src/main.js", "\nconst y = eval(x);\n"),
    ("new Function", "src/main.js", "\nconst f = new Function('return 1');\n"),
    ("string timer", "src/main.js", "\nsetTimeout(\"go()\", 5);\n"),
    ("on* attribute (script)", "src/main.js", "\nel.setAttribute(\"onclick\", x);\n"),
    ("on* attribute (page)", "index.html", "\n<img src=x onerror=go()>\n"),
    ("javascript: URL", "src/main.js", "\na.href = 'javascript:go()';\n"),
    ("undefined token", "styles/shell.css", "\n.x { color: var(--no-such-token); }\n"),
    ("unlisted file", "src/ui/extra.js", "export {};\n"),
]


def self_test(source):
    failures = 0
    problems = check(source)
    if problems:
        for p in problems:
            print(f"check-frontend: {p}")
        print("self-test: the tree itself does not pass")
        return 1
    for what, rel, text in PLANTS:
        with tempfile.TemporaryDirectory() as tmp:
            copy = pathlib.Path(tmp) / "frontend"
            shutil.copytree(source, copy)
            target = copy / rel
            target.parent.mkdir(parents=True, exist_ok=True)
            with open(target, "a") as f:
                f.write(text)
            if not check(copy):
                print(f"self-test: a planted {what} was not refused")
                failures += 1
    with tempfile.TemporaryDirectory() as tmp:
        copy = pathlib.Path(tmp) / "frontend"
        shutil.copytree(source, copy)
        with open(copy / "manifest.txt", "a") as f:
            f.write("src/missing.js\n")
        if not check(copy):
            print("self-test: a listed file that does not exist was not refused")
            failures += 1
    print(f"self-test: {len(PLANTS) + 1} planted faults, {failures} missed")
    return 1 if failures else 0


def main(argv):
    repo = pathlib.Path(__file__).resolve().parent.parent
    if argv[1:2] == ["--self-test"]:
        return self_test(repo / "frontend")
    root = pathlib.Path(argv[1]) if len(argv) > 1 else repo / "frontend"
    problems = check(root)
    for p in problems:
        print(f"check-frontend: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
