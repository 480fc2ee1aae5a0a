#!/usr/bin/env python3
"""Checks the web UI under frontend/:

- no markup or code is ever made from text: the scripts and pages use none of
  innerHTML, outerHTML, insertAdjacentHTML, document.write, DOMParser, eval,
  new Function, string timers, on* handler attributes or "javascript:" URLs;
- text is set only in src/ui/dom.js (el, setText, setTitle), which draws it
  by the one rule for direction controls;
- frontend/manifest.txt lists exactly the files that ship (everything under
  frontend/ except package.json, CMakeLists.txt, README.md, the manifest
  itself and tests/);
- every custom property the stylesheets use is defined in styles/tokens.css;
- every command the scripts call names a command of desktop/commands.txt and
  passes only its argument keys, each required one among them: a call
  invoke("name", {...}) (and any call whose first argument is a command's
  name, such as the scripts' own wrappers), a {cmd: "name", args: {...}}
  pair, and a bare invoke("name") of a command that takes arguments. A call
  whose arguments are not an object literal, or spread one, is checked for
  its keys only as far as they are written.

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

# The commands: name -> {"keys": [...], "required": {...}}.
def read_commands(path):
    commands = {}
    for line in pathlib.Path(path).read_text().splitlines():
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        keys, required = [], set()
        for field in fields[3:]:
            if ":" not in field:
                continue
            key, kind = field.split(":", 1)
            keys.append(key)
            if not kind.endswith("?"):
                required.add(key)
        commands[fields[0]] = {"keys": keys, "required": required}
    return commands


# Tokens of a script: ("str", text, start, end), ("punct", char, start, end)
# and ("word", text, start, end); comments, template literals' text and
# regular-expression literals are skipped (a template's ${...} parts are read).
WORD = re.compile(r"[A-Za-z_$][\w$]*|\d[\w.]*")
REGEX_AFTER = set("(,=:[!&|?{};+-*%<>~^") | {"return", "typeof", "case", "of", "in"}


def tokens(text):
    out = []
    i, n = 0, len(text)
    braces = []  # for each open "{": True when it opened a template's ${
    while i < n:
        c = text[i]
        if c in " \t\r\n":
            i += 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(("str", text[i + 1:j], i, j + 1))
            i = j + 1
        elif c == "`" or (c == "}" and braces and braces[-1]):
            if c == "}":
                braces.pop()
            j = i + 1
            while j < n and text[j] != "`" and not text.startswith("${", j):
                j += 2 if text[j] == "\\" else 1
            if text.startswith("${", j):
                braces.append(True)
                out.append(("str", "", i, j))  # a template stands for a string
                i = j + 2
            else:
                out.append(("str", "", i, j + 1))
                i = j + 1
        elif c == "/" and (not out or out[-1][1] in REGEX_AFTER):
            j, in_class = i + 1, False
            while j < n and text[j] != "\n" and (in_class or text[j] != "/"):
                if text[j] == "\\":
                    j += 1
                elif text[j] == "[":
                    in_class = True
                elif text[j] == "]":
                    in_class = False
                j += 1
            m = WORD.match(text, j + 1)
            i = m.end() if m else j + 1
            out.append(("str", "", i, i))
        else:
            m = WORD.match(text, i)
            if m:
                out.append(("word", m.group(0), i, m.end()))
                i = m.end()
            else:
                if c == "{":
                    braces.append(False)
                elif c == "}" and braces:
                    braces.pop()
                out.append(("punct", "..." if text.startswith("...", i) else c, i, i + 1))
                i += 3 if text.startswith("...", i) else 1
    return out


def object_keys(toks, k):
    """The keys written in the object literal that opens at token k, whether a
    spread or computed key hides others, and the index after its "}"."""
    keys, hidden = [], False
    depth, entry_start = 0, True
    j = k
    while j < len(toks):
        kind, text = toks[j][0], toks[j][1]
        if kind == "punct" and text in "({[":
            depth += 1
            if depth == 2 and entry_start and text == "[":
                hidden = True
            entry_start = depth == 1
        elif kind == "punct" and text in ")}]":
            depth -= 1
            if depth == 0:
                return keys, hidden, j + 1
        elif depth == 1 and kind == "punct" and text == ",":
            entry_start = True
            j += 1
            continue
        elif depth == 1 and entry_start:
            if kind == "punct" and text == "...":
                hidden = True
            elif kind in ("word", "str"):
                keys.append(text)
            entry_start = False
        j += 1
    return keys, hidden, j


def command_calls(text):
    """(line, name, keys or None when not a literal, hidden, direct) for each
    command call of a script; `direct`: a call of invoke itself."""
    toks = tokens(text)
    found = []

    def line_of(t):
        return text.count("\n", 0, t[2]) + 1

    for i, t in enumerate(toks):
        # NAME("literal" ...) and NAME(cond ? "a" : "b")
        if t[0] == "punct" and t[1] == "(" and i > 0 and toks[i - 1][0] == "word":
            direct = toks[i - 1][1] == "invoke"
            j = i + 1
            names = []
            if j < len(toks) and toks[j][0] == "str":
                names.append(toks[j])
                j += 1
            elif direct:
                # invoke(cond ? "a" : "b") names two commands.
                m = j
                while m < len(toks) and not (toks[m][0] == "punct" and toks[m][1] in ",)"):
                    if toks[m][0] == "str" and toks[m - 1][1] in "?:":
                        names.append(toks[m])
                    m += 1
                if not names:
                    continue
                j = m
            else:
                continue
            keys, hidden = [], False
            if toks[j][1] == ",":
                if j + 1 < len(toks) and toks[j + 1][1] == "{":
                    keys, hidden, _ = object_keys(toks, j + 1)
                else:
                    keys = None
            elif toks[j][1] != ")":
                continue
            for name in names:
                found.append((line_of(name), name[1], keys, hidden, direct))
        # {cmd: "literal", args: {...}}
        if t[0] == "word" and t[1] == "cmd" and i + 2 < len(toks) and toks[i + 1][1] == ":" and toks[i + 2][0] == "str":
            keys = []
            hidden = False
            m = i + 3
            if m + 3 < len(toks) and toks[m][1] == "," and toks[m + 1][1] == "args" and toks[m + 2][1] == ":":
                if toks[m + 3][1] == "{":
                    keys, hidden, _ = object_keys(toks, m + 3)
                else:
                    keys = None
            found.append((line_of(toks[i + 2]), toks[i + 2][1], keys, hidden, True))
    return found


def check_commands(rel, text, commands):
    problems = []
    for line, name, keys, hidden, direct in command_calls(text):
        if name.startswith("plugin:"):
            continue
        command = commands.get(name)
        if command is None:
            if direct:
                problems.append(f"{rel}:{line}: {name} is not a command of desktop/commands.txt")
            continue
        if keys is None:
            continue
        for key in keys:
            if key not in command["keys"]:
                problems.append(f"{rel}:{line}: {name} has no argument {key} (desktop/commands.txt)")
        if not hidden:
            for key in sorted(command["required"] - set(keys)):
                problems.append(f"{rel}:{line}: {name} is called without its argument {key}")
    return problems

# Text reaches the page only through ui/dom.js, which draws it by the one rule
# for direction controls (model/drawnText.js): no other script sets a node's
# text or makes a text node.
TEXT_SETTERS = re.compile(r"\.(textContent|innerText|nodeValue)\s*=(?!=)|\bcreateTextNode\s*\(")
TEXT_SETTER_HOME = "src/ui/dom.js"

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


def check(root, commands_path):
    problems = []
    commands = read_commands(commands_path)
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
        if rel.endswith(".js"):
            problems.extend(check_commands(rel, text, commands))

    for rel in sorted(r for r in present if r.endswith(".js") and r != TEXT_SETTER_HOME):
        text = (root / rel).read_text(errors="replace")
        for m in TEXT_SETTERS.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            problems.append(f"{rel}:{line}: text is set outside {TEXT_SETTER_HOME} (use el, setText or setTitle)")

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
    ("misspelt command", "src/main.js", "\ninvoke(\"get_viewer_statuss\");\n"),
    ("misspelt key", "src/main.js", "\ninvoke(\"toggle_viewer_control\", { enabled: true });\n"),
    ("missing key", "src/main.js", "\ninvoke(\"fs_send\", { localRootId: a, localRelPath: b, remoteRootId: c });\n"),
    ("misspelt key in a wrapper", "src/main.js", "\nchange(\"rdp_forget_password\", { profileID }, \"x\");\n"),
    ("misspelt key in a {cmd, args} pair",
     "src/main.js", "\nconst job = { cmd: \"fs_delete\", args: { rootId: r, relpath: p } };\n"),
    ("one of two names", "src/main.js", "\ninvoke(on ? \"stop_host\" : \"start_hosting\");\n"),
    ("no arguments", "src/main.js", "\ninvoke(\"unpair_client\");\n"),
    ("text set outside dom.js", "src/ui/sheet.js", "\nnode.textContent = name;\n"),
    ("text node made outside dom.js", "src/ui/sheet.js", "\nnode.append(document.createTextNode(name));\n"),
]


def self_test(source, commands_path):
    failures = 0
    problems = check(source, commands_path)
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
            if not check(copy, commands_path):
                print(f"self-test: a planted {what} was not refused")
                failures += 1
    with tempfile.TemporaryDirectory() as tmp:
        copy = pathlib.Path(tmp) / "frontend"
        shutil.copytree(source, copy)
        with open(copy / "manifest.txt", "a") as f:
            f.write("src/missing.js\n")
        if not check(copy, commands_path):
            print("self-test: a listed file that does not exist was not refused")
            failures += 1
    print(f"self-test: {len(PLANTS) + 1} planted faults, {failures} missed")
    return 1 if failures else 0


def main(argv):
    repo = pathlib.Path(__file__).resolve().parent.parent
    commands = repo / "desktop" / "commands.txt"
    if argv[1:2] == ["--self-test"]:
        return self_test(repo / "frontend", commands)
    root = pathlib.Path(argv[1]) if len(argv) > 1 else repo / "frontend"
    problems = check(root, commands)
    for p in problems:
        print(f"check-frontend: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
