#!/usr/bin/python3
"""Checks every co_await expression of the tree for the temporaries g++ 12
destroys twice, and prints each as file:line: rule: text.

  scripts/check-awaits [ROOT]      exit 0 when none is found, 1 when not

g++ 12 (Debian 12's compiler) materialises the members of a temporary that is
built member by member - a lambda's by-copy captures, an aggregate's braced
members - once more in the coroutine frame when the temporary stands in the
full-expression of a co_await, and destroys both copies. A string or vector
that was moved or copied in is then freed twice ("free(): invalid pointer").
Temporaries made by a constructor are not affected. The rules:

  await-lambda   a lambda that copies anything (a named capture, an init
                 capture, "=" or "*this") in the full-expression of a
                 co_await. Captures by reference and of `this` are pointers,
                 and a capture-less lambda holds nothing: they are allowed.
  await-braced   a braced initialiser with members ("T{a, b}" or an argument
                 "{a, b}") in the full-expression of a co_await. An empty one
                 ("T{}") value-initialises members that own nothing and is
                 allowed.

The mend is always the same: make the object a named local before the
statement and move it in (`auto work = [p = std::move(p)] {...};
co_await spawn_blocking(std::move(work));`). A lambda's own body is a scope
of its own: its statements are checked on their own.

Aggregates made with parentheses ("T(a, b)" of an aggregate) are not found by
this textual check; the tree uses braces for aggregates.
"""

import importlib.machinery
import importlib.util
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def load_layers():
    loader = importlib.machinery.SourceFileLoader("check_layers", os.path.join(HERE, "check_layers.py"))
    spec = importlib.util.spec_from_loader("check_layers", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


LAYERS = load_layers()

TOKEN = re.compile(r"[A-Za-z_]\w*|\d[\w.']*|::|->|&&|\|\||[^\s\w]")
OPEN = {"(": ")", "[": "]", "{": "}"}
CLOSE = {v: k for k, v in OPEN.items()}
# Words after which "[" starts a lambda rather than a subscript.
LAMBDA_AFTER_WORDS = {"return", "co_await", "co_return", "co_yield", "throw", "case"}
# What may stand between a lambda's "]" and its body.
LAMBDA_HEAD = {"(", "mutable", "constexpr", "consteval", "noexcept", "->", "<"}


def tokens(code):
    return [(m.group(), m.start()) for m in TOKEN.finditer(code)]


def matching(toks, i):
    """The index of the bracket that closes the one at i."""
    depth = 0
    for j in range(i, len(toks)):
        t = toks[j][0]
        if t in OPEN:
            depth += 1
        elif t in CLOSE:
            depth -= 1
            if depth == 0:
                return j
    return len(toks) - 1


def full_expression(toks, k):
    """The token range [start, end) of the full-expression around the
    co_await at k: back to the statement's start, on to its ";" (or to the
    bracket that closes the condition or initialiser it stands in)."""
    depth, end = 0, k
    while end < len(toks):
        t = toks[end][0]
        if t in OPEN:
            depth += 1
        elif t in CLOSE:
            depth -= 1
            if depth < 0:
                break
        elif t == ";" and depth == 0:
            break
        end += 1
    depth, i = 0, k - 1
    while i >= 0:
        t = toks[i][0]
        if t in CLOSE:
            if depth == 0 and t == "}":
                after = toks[i + 1][0]
                # A block that ended before this statement, not the body of a
                # lambda or a braced list inside the expression.
                if re.match(r"[A-Za-z_]", after) or after in ("{", "}", ";", "::"):
                    break
            depth += 1
        elif t in OPEN:
            if depth == 0:
                if t == "{":
                    break
                # Inside a call, a condition or an initialiser: its other
                # arguments belong to the same full-expression.
            else:
                depth -= 1
        elif t == ";" and depth == 0:
            break
        i -= 1
    return i + 1, end


def is_lambda_start(toks, i):
    if toks[i][0] != "[" or (i + 1 < len(toks) and toks[i + 1][0] == "["):
        return False
    if i > 0 and toks[i - 1][0] == "[":
        return False
    prev = toks[i - 1][0] if i > 0 else ";"
    if prev in (")", "]", ">") or (re.match(r"\w", prev) and prev not in LAMBDA_AFTER_WORDS):
        return False
    close = matching(toks, i)
    return close + 1 < len(toks) and (toks[close + 1][0] in LAMBDA_HEAD or toks[close + 1][0] == "{")


def lambda_body(toks, close):
    """The index of the "{" that opens the body of the lambda whose capture
    list ends at `close`."""
    j = close + 1
    while j < len(toks) and toks[j][0] != "{":
        if toks[j][0] in ("(", "<"):
            j = matching(toks, j) if toks[j][0] == "(" else j
        j += 1
    return j


def copies(capture_tokens):
    """Whether a capture list copies anything."""
    parts, current, depth = [], [], 0
    for t in capture_tokens:
        if t in OPEN:
            depth += 1
        elif t in CLOSE:
            depth -= 1
        if t == "," and depth == 0:
            parts.append(current)
            current = []
        else:
            current.append(t)
    parts.append(current)
    for part in parts:
        if not part or part[0] == "&" or part[0] == "&&" or part == ["this"]:
            continue
        return True
    return False


# Words before "{" that open a block or a body, not a braced initialiser.
BODY_AFTER = {"mutable", "noexcept", "constexpr", "const", "else", "do", "try", "return"}


def findings(toks, start, end):
    out = []
    i = start
    while i < end:
        t = toks[i][0]
        if is_lambda_start(toks, i):
            close = matching(toks, i)
            if copies([x[0] for x in toks[i + 1:close]]):
                out.append((i, "await-lambda", "a lambda that copies its captures"))
            body = lambda_body(toks, close)
            i = matching(toks, body) + 1 if body < len(toks) else end
            continue
        if t == "{" and i > start:
            prev = toks[i - 1][0]
            if (re.match(r"[A-Za-z_]", prev) and prev not in BODY_AFTER) or prev in (">", "(", ","):
                close = matching(toks, i)
                if close > i + 1:
                    what = f"the braced initialiser {prev}{{...}}" if prev not in ("(", ",") else "a braced argument {...}"
                    out.append((i, "await-braced", what))
        i += 1
    return out


def check_text(code):
    """(line, rule, text) of each finding in one file's stripped code."""
    toks = tokens(code)
    seen = set()
    out = []
    for k, (t, _pos) in enumerate(toks):
        if t != "co_await":
            continue
        start, end = full_expression(toks, k)
        for i, rule, what in findings(toks, start, end):
            if i in seen:
                continue
            seen.add(i)
            line = code.count("\n", 0, toks[i][1]) + 1
            out.append((line, rule, f"{what} inside a co_await expression (g++ 12 destroys its members twice): "
                                    "make it a named local first"))
    return out


def check(root):
    problems = []
    for f in LAYERS.source_files(root):
        if not f.endswith(LAYERS.SOURCE_EXTENSIONS):
            continue
        with open(os.path.join(root, f), encoding="utf-8", errors="replace") as fh:
            code = LAYERS.strip_code(fh.read())
        if "co_await" not in code:
            continue
        for line, rule, text in check_text(code):
            problems.append(f"{f}:{line}: {rule}: {text}")
    return problems


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(HERE, ".."))
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"check-awaits: {len(problems)} temporary(ies) that g++ 12 destroys twice", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
