#!/usr/bin/python3
"""Checks the layers of the tree and prints every breach as file:line: rule: text.

  scripts/check-layers [ROOT]      exit 0 when the tree keeps its layers, 1 when not

The rules:
  engine       An engine (the sans-I/O code: media policy, protocol library,
               the host and viewer engine targets) takes bytes, facts and `now`
               and returns effects. Its sources and headers include no Asio or
               Beast and no I/O header of the core library (its clock and
               generator readers, env, files, http, process, storage, workers,
               thread names), not even through a header of ours, and no
               <thread>; they read no environment variable and no clock, draw
               no randomness of their own (a RandomSource is handed in), do no
               file I/O and make no state-store call. They open no socket and
               resolve no name, start no child process, never sleep, and call
               neither FreeRDP nor WinPR (the RDP engine's I/O does that).
  sides        host-* and viewer-* (with the viewer session in desktop/viewer/)
               never include (or link) each other.
  platform     Platform headers (X11/xcb, GTK/GDK/GLib/gio, PulseAudio,
               FFmpeg, D-Bus) appear only in the *-linux libraries and in test
               code (the testkit and the tests/ folders).
  clock        Outside the engines, the product code of host-runtime/ and
               desktop/ reads no clock itself (steady_clock::now(),
               system_clock::now(), clock_gettime, time(), or a name for a
               standard clock whose now() would be one): it takes the
               `now` its loop hands it, or the core library's Clock
               (corvane_core/clock.h). The files that still read one are
               listed in CLOCK_READERS, each with why: the head of a loop, or
               a read not yet moved onto a handed-in clock. A listed file
               that reads no clock any more is reported too, so that the
               list only shrinks.
  variables    Every CORVANE_* environment variable and build option the tree
               reads (a quoted name in C++, Python or JavaScript, a $NAME in a
               shell script, an option or cache variable in CMake) is a row of
               the table in scripts/README.md, and the table lists nothing the
               tree does not read.

Everything the rules depend on is in the tables below: a new engine
directory, an I/O directory split off an engine or an exception is one line.
An exception names the file, the rule and why.
"""

import os
import re
import sys

# ---------------------------------------------------------------- where the rules apply

# Engine code: every source and header under these folders...
ENGINE_DIRS = [
    "media-policy/src",
    "media-policy/include/corvane_media_policy",
    "proto/src",
    "proto/include/corvane_proto",
    "host-core/src",
    "host-core/include/corvane_host_core",
    "viewer-core/src",
    "viewer-core/include/corvane_viewer_core",
    "rdp/src",
    "rdp/include/corvane_rdp",
    "ssh-tunnel/src",
    "ssh-tunnel/include/corvane_ssh_tunnel",
    "relay/src",
    "relay/include/corvane_relay",
]

# ... except these folders, the I/O built around the engines.
IO_DIRS = [
    "host-core/src/io",
    "host-core/include/corvane_host_core/io",
    "viewer-core/src/io",
    "viewer-core/include/corvane_viewer_core/io",
    "rdp/src/io",
    "rdp/include/corvane_rdp/io",
    "ssh-tunnel/src/io",
    "ssh-tunnel/include/corvane_ssh_tunnel/io",
    "relay/src/io",
    "relay/include/corvane_relay/io",
]

# The two sides of a session: files under a folder of one side never include
# the other side's headers, and their CMakeLists never link its libraries.
# A side's folders are the top-level folders whose names start with one of
# its prefixes, and the folders named in full (ending in "/").
SIDES = {
    "host": {"dirs": ("host-",), "foreign": ("corvane_viewer_",)},
    # desktop/viewer/: the viewer session, a target of its own inside the
    # desktop folder, which the shell links beside the host runtime.
    "viewer": {"dirs": ("viewer-", "desktop/viewer/"), "foreign": ("corvane_host_",)},
}

# Folders whose names end in this may include platform headers.
PLATFORM_SUFFIX = "-linux"

# Folders never looked at.
SKIP_DIRS = {".git", "node_modules", "frontend"}
SKIP_PREFIXES = ("build",)  # build/, build-asan/, ...

SOURCE_EXTENSIONS = (".h", ".hpp", ".cpp", ".cc")

# ---------------------------------------------------------------- what the rules look for

# Includes an engine may not have. `transitive`: also when reached through
# headers of ours (an engine that includes a header that includes Asio has
# Asio in its translation unit all the same).
ENGINE_INCLUDES = [
    {"rule": "engine-asio", "pattern": r"^boost/(asio|beast)(/|\.hpp$)", "transitive": True,
     "what": "Asio/Beast"},
    {"rule": "engine-thread", "pattern": r"^(thread|pthread\.h)$", "transitive": False, "what": "a thread header"},
    {"rule": "engine-file-io", "pattern": r"^(fstream|fcntl\.h|dirent\.h)$",
     "transitive": False, "what": "a file I/O header"},
    # The core library's own I/O: its clock and generator readers, the
    # environment, files, HTTP, child processes, the state store, worker
    # threads and thread names. Engines take instants (corvane_core/instant.h)
    # and a RandomSource (corvane_core/random.h) instead.
    {"rule": "engine-socket",
     "pattern": r"^(sys/socket\.h|sys/un\.h|netinet/.*|arpa/inet\.h|netdb\.h|poll\.h|sys/poll\.h|sys/epoll\.h|sys/select\.h)$",
     "transitive": False, "what": "a socket header"},
    {"rule": "engine-process", "pattern": r"^(spawn\.h|sys/wait\.h|unistd\.h)$", "transitive": False,
     "what": "a child-process header"},
    {"rule": "engine-freerdp", "pattern": r"^(freerdp|winpr)/", "transitive": True, "what": "FreeRDP or WinPR"},
    {"rule": "engine-core-io",
     "pattern": r"^corvane_core/(clock|system_random|env|files|http|process|storage|serial_worker|thread_name|thread)\.h$"
                r"|^corvane_core/io/",
     "transitive": True, "what": "an I/O header of the core library"},
]

# Asio headers an engine may reach, as (pattern, reason): plain value types,
# no I/O objects. None is needed: engines hold addresses as the core
# library's plain type (corvane_core/ip_address.h), and only I/O code
# converts them to Asio's (corvane_core/ip_address_asio.h).
ALLOWED_ASIO = [
]

# Code an engine may not contain (matched outside comments and strings).
ENGINE_CODE = [
    {"rule": "engine-thread", "pattern": r"\bstd::(thread|jthread)\b", "what": "a thread"},
    {"rule": "engine-env", "pattern": r"(?<![\w.>])(std::|::)?(secure_)?getenv\s*\(|\benviron\b",
     "what": "an environment read"},
    {"rule": "engine-clock",
     "pattern": r"\b(steady_clock|system_clock|high_resolution_clock|utc_clock|file_clock)\s*::\s*now\s*\("
                r"|(?<![\w.>])(::)?(clock_gettime|gettimeofday)\s*\(|(?<![\w.>])(std)?::time\s*\(",
     "what": "a clock read"},
    {"rule": "engine-file-io",
     "pattern": r"\bstd::(i|o)?fstream\b|(?<![\w.>])(std::|::)?(fopen|freopen)\s*\(|(?<![\w:])::(open|openat|creat|unlink|unlinkat|mkdir|rename|renameat2?|stat|lstat|"
                r"opendir|readlink|chmod|truncate)\s*\("
                r"|\b(std::filesystem|filesystem|fs)::(exists|is_directory|is_regular_file|is_symlink|status|"
                r"symlink_status|file_size|last_write_time|permissions|create_directory|create_directories|"
                r"create_symlink|create_hard_link|copy|copy_file|rename|remove|remove_all|resize_file|space|"
                r"directory_iterator|recursive_directory_iterator|canonical|weakly_canonical|read_symlink|"
                r"current_path|temp_directory_path)\b",
     "what": "file I/O"},
    {"rule": "engine-random",
     "pattern": r"(?<![\w.>])(::)?RAND_(priv_)?bytes\s*\(|\bstd::random_device\b|(?<![\w.>])(::)?uuid_generate\w*\s*\("
                r"|\bsystem_random\s*\(|(?<![\w.>])(corvane_core::)?(crypto::|noise::)?generate_keypair\s*\(",
     "what": "randomness not handed in"},
    {"rule": "engine-socket",
     "pattern": r"(?<![\w.>:])(std::|::)?(socket|socketpair|getaddrinfo|gethostbyname|gethostbyaddr|inet_pton|inet_ntop)\s*\("
                r"|(?<![\w.>:])::(connect|bind|listen|accept4?|send|sendto|sendmsg|recv|recvfrom|recvmsg|shutdown|"
                r"setsockopt|getsockopt|poll|select|epoll_wait)\s*\(",
     "what": "a socket"},
    {"rule": "engine-process",
     "pattern": r"(?<![\w.>:])(std::|::)?(system|popen|pclose|fork|vfork|execl|execlp|execle|execv|execvp|execvpe|execve|"
                r"posix_spawnp?|waitpid)\s*\(",
     "what": "a child process"},
    {"rule": "engine-sleep",
     "pattern": r"\bsleep_(for|until)\s*\(|(?<![\w.>:])(std::|::)?(sleep|usleep|nanosleep|clock_nanosleep)\s*\(",
     "what": "a sleep (an engine says when it next needs a tick)"},
    {"rule": "engine-freerdp",
     "pattern": r"(?<![\w.>:])(::)?(freerdp|winpr|WLog|Stream|gdi|rdpgfx|cliprdr|rdpsnd|audin|disp)_\w+\s*\("
                r"|(?<![\w.>:])(::)?(WaitForSingleObject|WaitForMultipleObjects|CreateEventA?|SetEvent|ResetEvent|"
                r"CloseHandle|CreateThread)\s*\(",
     "what": "a FreeRDP or WinPR call"},
    {"rule": "engine-state-store",
     "pattern": r"\b(corvane_core::)?storage::[a-z_][a-z0-9_]*\s*\(|\busing\s+namespace\s+corvane_core::storage\b"
                r"|\busing\s+(corvane_core::)?storage::[a-z_][a-z0-9_]*\s*;",
     "what": "a state-store call"},
]

# Platform headers, by the first part of their include path.
PLATFORM_INCLUDES = (r"^(X11/|xcb/|gtk/|gdk/|gdkmm|gtkmm|glib|glib-object\.h|gio/|gobject/|webkit2/|"
                     r"libayatana-appindicator|pulse/|libav(codec|format|util|device|filter)/|libsw(scale|resample)/|"
                     r"dbus/|systemd/sd-bus\.h|avahi-(client|common|core)/)")

# ---------------------------------------------------------------- the clock readers

# Where the clock rule applies: the product code (not the tests) under these
# folders, engines aside (they have a rule of their own).
CLOCK_DIRS = ["host-runtime", "desktop"]

# A clock read, a standard clock's now() taken as a function (a read all the
# same once called), or a name for a standard clock, whose now() is one.
CLOCK_READ = (r"\b(steady_clock|system_clock|high_resolution_clock|utc_clock|file_clock)\s*::\s*now\b"
              r"|(?<![\w.>])(::)?(clock_gettime|gettimeofday)\s*\(|(?<![\w.>])(std)?::time\s*\(")
CLOCK_ALIAS = r"\busing\s+\w+\s*=\s*(::)?(std::)?(chrono::)?(steady_clock|system_clock|high_resolution_clock)\s*;"

LOOP_HEAD = "the head of a loop: reads the clock once a turn and hands that now on"
NOT_YET = "still to take the loop's now or a handed-in Clock"

# (file, why) of every file in CLOCK_DIRS that reads a clock itself.
CLOCK_READERS = [
    ("host-runtime/src/event_loop.cpp", LOOP_HEAD + " (and times the turn's route for the slow-turn line)"),
    ("host-runtime/src/mdns_advertise.cpp", LOOP_HEAD + " (the announcement rounds' timer)"),
    ("host-runtime/src/tailnet_discovery_task.cpp", LOOP_HEAD + " (the discovery rounds' timer)"),
    ("desktop/updates/src/updater.cpp", LOOP_HEAD + " (the download's chunk loop and its progress line)"),
    ("host-runtime/src/sysmetrics.cpp", "reads the process's CPU-time clock (CPU used, not the time of day)"),
]

# ---------------------------------------------------------------- exceptions

# (file, rule, reason): the rule does not hold for that file, and why.
EXCEPTIONS = [
    ("rdp/src/error.cpp", "engine-freerdp",
     "maps FreeRDP's error codes to the engine's error by FreeRDP's own code constants and their texts "
     "(freerdp_get_last_error_string, freerdp_get_error_info_string: table lookups; no session, thread or I/O)"),
]

# Test code may include platform headers: the fixtures, test programs and
# tests stand up the real X servers, GTK main loops, clipboards and windows
# that the platform libraries are tested against, and act as the other
# applications on them. Test code is the testkit, the top-level tests/ and
# every library's tests/ folder.
PLATFORM_TEST_DIRS = ("testkit/", "tests/")


def is_test_code(path):
    parts = path.split("/")
    return path.startswith(PLATFORM_TEST_DIRS) or "tests" in parts[1:-1]

# ---------------------------------------------------------------- the check

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def strip_code(text):
    """The text with comments and string and character literals blanked
    (newlines kept, so line numbers stay)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(" " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def rel(path, root):
    return os.path.relpath(path, root).replace(os.sep, "/")


def under(path, dirs):
    return any(path == d or path.startswith(d + "/") for d in dirs)


def is_engine(path):
    return path.endswith(SOURCE_EXTENSIONS) and under(path, ENGINE_DIRS) and not under(path, IO_DIRS)


def source_files(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames
                             if d not in SKIP_DIRS and not d.startswith(SKIP_PREFIXES) and not d.startswith("."))
        for name in sorted(filenames):
            if name.endswith(SOURCE_EXTENSIONS) or name == "CMakeLists.txt":
                yield rel(os.path.join(dirpath, name), root)


class Tree:
    def __init__(self, root):
        self.root = root
        self.files = list(source_files(root))
        self.includes = {}  # file -> [(line, kind, target)]
        self.code = {}
        # Where a quoted include of ours resolves: every include/ folder of a
        # library, and the including file's own folder.
        self.by_include_path = {}
        for f in self.files:
            parts = f.split("/")
            if "include" in parts:
                k = parts.index("include")
                self.by_include_path.setdefault("/".join(parts[k + 1:]), f)

    def text(self, f):
        if f not in self.code:
            with open(os.path.join(self.root, f), encoding="utf-8", errors="replace") as fh:
                raw = fh.read()
            self.code[f] = (raw, strip_code(raw) if f.endswith(SOURCE_EXTENSIONS) else raw)
        return self.code[f]

    def includes_of(self, f):
        if f not in self.includes:
            found = []
            raw, _ = self.text(f)
            for number, line in enumerate(raw.split("\n"), 1):
                m = INCLUDE_RE.match(line)
                if m:
                    found.append((number, m.group(1), m.group(2)))
            self.includes[f] = found
        return self.includes[f]

    def resolve(self, f, kind, target):
        """The file of ours a quoted include names, or None."""
        if kind != '"':
            return None
        local = os.path.normpath(os.path.join(os.path.dirname(f), target)).replace(os.sep, "/")
        if os.path.isfile(os.path.join(self.root, local)):
            return local
        return self.by_include_path.get(target)


def is_clock_checked(path):
    return (path.endswith(SOURCE_EXTENSIONS) and under(path, CLOCK_DIRS) and not is_test_code(path)
            and not is_engine(path))


def exception_for(path, rule):
    for f, r, _reason in EXCEPTIONS:
        if f == path and r == rule:
            return True
    return False


def check(root):
    tree = Tree(root)
    problems = []

    def report(path, line, rule, text):
        if not exception_for(path, rule):
            problems.append(f"{path}:{line}: {rule}: {text}")

    include_rules = [(r, re.compile(r["pattern"])) for r in ENGINE_INCLUDES]
    allowed_asio = [re.compile(p) for p, _reason in ALLOWED_ASIO]
    code_rules = [(r, re.compile(r["pattern"])) for r in ENGINE_CODE]
    platform = re.compile(PLATFORM_INCLUDES)

    # What a header of ours pulls in: the first chain to each forbidden
    # transitive include, memoised per header.
    reach_memo = {}

    def reaches(f, pattern_index, stack):
        key = (f, pattern_index)
        if key in reach_memo:
            return reach_memo[key]
        if f in stack:
            return None
        reach_memo[key] = None
        rule, pattern = include_rules[pattern_index]
        found = None
        for number, kind, target in tree.includes_of(f):
            if pattern.search(target) and not any(a.search(target) for a in allowed_asio):
                found = [(f, number, target)]
                break
            ours = tree.resolve(f, kind, target)
            if ours:
                sub = reaches(ours, pattern_index, stack | {f})
                if sub:
                    found = [(f, number, target)] + sub
                    break
        reach_memo[key] = found
        return found

    clock_reads = [re.compile(CLOCK_READ), re.compile(CLOCK_ALIAS)]
    clock_readers = {f for f, _why in CLOCK_READERS}
    clock_files_reading = set()

    for f in tree.files:
        if f.endswith("CMakeLists.txt"):
            _, text = tree.text(f)
            for side in SIDES.values():
                if under_side(f, side["dirs"]):
                    for number, line in enumerate(strip_cmake_comments(text).split("\n"), 1):
                        for foreign in side["foreign"]:
                            m = re.search(r"\b" + foreign + r"\w+", line)
                            if m:
                                report(f, number, "sides", f"links {m.group(0)} of the other side")
            continue

        includes = tree.includes_of(f)
        _, code = tree.text(f)

        # Platform headers only in the *-linux libraries.
        if not f.split("/")[0].endswith(PLATFORM_SUFFIX) and not is_test_code(f):
            for number, kind, target in includes:
                if kind == "<" and platform.search(target):
                    report(f, number, "platform", f"includes <{target}> outside a *{PLATFORM_SUFFIX} library")

        # The two sides never include each other.
        for side in SIDES.values():
            if under_side(f, side["dirs"]):
                for number, kind, target in includes:
                    if any(target.startswith(foreign) for foreign in side["foreign"]):
                        report(f, number, "sides", f'includes "{target}" of the other side')

        if is_clock_checked(f):
            for number, line in enumerate(code.split("\n"), 1):
                m = next((m for m in (p.search(line) for p in clock_reads) if m), None)
                if m:
                    clock_files_reading.add(f)
                    if f not in clock_readers:
                        report(f, number, "clock", f"a clock read outside the listed readers: {m.group(0).strip()}")

        if not is_engine(f):
            continue

        for index, (rule, pattern) in enumerate(include_rules):
            for number, kind, target in includes:
                if pattern.search(target):
                    if not any(a.search(target) for a in allowed_asio):
                        report(f, number, rule["rule"], f"includes <{target}> ({rule['what']})")
                elif rule["transitive"]:
                    ours = tree.resolve(f, kind, target)
                    chain = reaches(ours, index, frozenset()) if ours else None
                    if chain and not is_engine(ours):
                        via = " -> ".join(f"{c[0]}:{c[1]}" for c in chain)
                        report(f, number, rule["rule"],
                               f'includes "{target}", which reaches <{chain[-1][2]}> ({rule["what"]}) via {via}')

        for rule, pattern in code_rules:
            for number, line in enumerate(code.split("\n"), 1):
                m = pattern.search(line)
                if m:
                    report(f, number, rule["rule"], f"{rule['what']}: {m.group(0).strip()}")

    for f in sorted(clock_readers - clock_files_reading):
        report(f, 0, "clock", "listed in CLOCK_READERS but reads no clock")

    return problems


# ---------------------------------------------------------------- the variables' table

VARIABLES_TABLE = "scripts/README.md"
VARIABLE = re.compile(r"CORVANE_[A-Z0-9_]*[A-Z0-9]")
QUOTED = re.compile(r'"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'')
SHELL_USE = re.compile(r"\$\{?(CORVANE_[A-Z0-9_]*[A-Z0-9])")
CMAKE_DEFINED = re.compile(r"\boption\(\s*(CORVANE_[A-Z0-9_]+)|\bset\(\s*(CORVANE_[A-Z0-9_]+)\s[^)]*\bCACHE\b"
                           r"|\$ENV\{(CORVANE_[A-Z0-9_]+)\}")


def variables_read(root):
    """name -> the first file that reads it."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in {".git", "node_modules"} and not d.startswith(SKIP_PREFIXES))
        for name in sorted(filenames):
            path = rel(os.path.join(dirpath, name), root)
            shell = name.endswith(".sh") or (path.startswith(("scripts/", ".ci/")) and "." not in name)
            if not (name.endswith((".cpp", ".h", ".py", ".js", ".cmake")) or name == "CMakeLists.txt" or shell):
                continue
            if name == "check_layers.py" or name == "check-layers-test":
                continue
            with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as fh:
                text = fh.read()
            names = set()
            if name.endswith((".cmake",)) or name == "CMakeLists.txt":
                for m in CMAKE_DEFINED.finditer(text):
                    names.add(next(g for g in m.groups() if g))
            elif shell:
                names.update(SHELL_USE.findall(text))
            else:
                # Preprocessor lines name macros, not variables.
                code = "\n".join(l for l in text.split("\n") if not l.lstrip().startswith("#"))
                for m in QUOTED.finditer(code):
                    names.update(VARIABLE.findall(m.group(0)))
            for n in names:
                found.setdefault(n, path)
    return found


def variables_listed(root):
    """name -> the table's line."""
    listed = {}
    path = os.path.join(root, VARIABLES_TABLE)
    if not os.path.exists(path):
        return listed
    with open(path, encoding="utf-8") as fh:
        lines = fh.read().split("\n")
    in_table = False
    for number, line in enumerate(lines, 1):
        if line.startswith("## "):
            in_table = line.startswith("## Environment variables")
        elif in_table and line.startswith("| `"):
            for n in re.findall(r"`(CORVANE_[A-Z0-9_]+)`", line.split("|")[1]):
                listed.setdefault(n, number)
    return listed


def check_variables(root):
    read = variables_read(root)
    listed = variables_listed(root)
    problems = []
    for n in sorted(set(read) - set(listed)):
        problems.append(f"{read[n]}:0: variables: {n} is not in the table of {VARIABLES_TABLE}")
    for n in sorted(set(listed) - set(read)):
        problems.append(f"{VARIABLES_TABLE}:{listed[n]}: variables: {n} is listed but nothing reads it")
    return problems


def under_side(path, prefixes):
    top = path.split("/")[0]
    return any(path.startswith(p) if p.endswith("/") else top.startswith(p) for p in prefixes)


def strip_cmake_comments(text):
    return "\n".join(re.sub(r"#.*", "", line) for line in text.split("\n"))


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = check(root) + check_variables(root)
    for p in problems:
        print(p)
    if problems:
        print(f"check-layers: {len(problems)} breach(es) of the layers (exceptions are listed in scripts/check_layers.py)",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
