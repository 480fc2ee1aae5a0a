#!/usr/bin/python3
"""Runs test cases again and again on two pinned cores that busy processes share.

A case that passes on a quiet machine may still depend on how fast something
happens. This runs the chosen cases N times through CTest, pinned with taskset
to two cores on which two busy loops also run, and prints how often each case
passed and the log tail of every failure.

  scripts/load-test -R 'Quit|Relaunch' -n 20          cases whose name matches
  scripts/load-test -L e2e -n 5                       every case of a label
  scripts/load-test --programs -L heavy -n 3          whole programs, shuffled

Cases run one process each, as `ctest -R <case>` runs them; --programs runs
the .shuffled programs instead (each program's cases in one process, in a new
order each time), which also shows what one case leaves for the next.
"""

import argparse
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

ROOT = pathlib.Path(__file__).resolve().parent.parent


def busy_loops(cores, count):
    """Starts `count` processes that keep `cores` busy; returns them."""
    procs = []
    for _ in range(count):
        procs.append(subprocess.Popen(
            ["taskset", "-c", cores, sys.executable, "-c", "while True: pass"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True))
    return procs


def read_junit(path):
    """Returns [(case, passed, output)] from CTest's JUnit file."""
    results = []
    try:
        tree = ET.parse(path)
    except (OSError, ET.ParseError):
        return results
    for case in tree.iter("testcase"):
        name = case.get("name", "?")
        status = case.get("status", "")
        skipped = case.find("skipped") is not None or status in ("disabled", "notrun")
        if skipped:
            continue  # not run: a case that skips itself, or one CTest left out
        failed = status not in ("run", "") or case.find("failure") is not None
        out = case.findtext("system-out") or ""
        results.append((name, not failed, out))
    return results


def tail(text, lines):
    rows = text.rstrip("\n").split("\n")
    return "\n".join(rows[-lines:])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-R", dest="regex", help="cases whose CTest name matches (ctest -R)")
    ap.add_argument("-L", dest="label", help="cases of a CTest label (ctest -L)")
    ap.add_argument("-E", dest="exclude", help="leave out the cases that match (ctest -E)")
    ap.add_argument("-n", "--runs", type=int, default=20, help="runs of the whole selection (20)")
    ap.add_argument("--cores", default=os.environ.get("CORVANE_LOAD_CORES", "0,1"),
                    help="the two cores to pin to (CORVANE_LOAD_CORES, else 0,1)")
    ap.add_argument("--busy", type=int, default=2, help="busy processes on those cores (2)")
    ap.add_argument("-j", "--jobs", type=int, default=2, help="cases at a time (2)")
    ap.add_argument("--build", default=str(ROOT / "build"), help="the build tree (build/)")
    ap.add_argument("--programs", action="store_true", help="run the .shuffled programs, not single cases")
    ap.add_argument("--tail", type=int, default=60, help="log lines shown of each failure (60)")
    ap.add_argument("--stop-on-fail", action="store_true", help="stop after the first run with a failure")
    args = ap.parse_args()
    if not args.regex and not args.label:
        ap.error("choose cases with -R and/or -L")
    if not pathlib.Path(args.build, "CTestTestfile.cmake").exists():
        ap.error(f"{args.build} is not a configured build tree")

    selection = []
    if args.regex:
        selection += ["-R", args.regex]
    if args.label:
        selection += ["-L", args.label]
    if args.exclude:
        selection += ["-E", args.exclude]
    env = dict(os.environ)
    env["CORVANE_CTEST_SHUFFLE"] = "1" if args.programs else "0"
    if args.programs:
        # The heavy programs run as many side by side as in scripts/test.
        # (an absolute path: ctest reads it from inside the build tree)
        slots = pathlib.Path(args.build, "heavy-slots.json").resolve()
        selection += ["-L", "shuffle", "--resource-spec-file", str(slots)]
    env.setdefault("CI", "1")

    passes = {}
    runs_of = {}
    failures = []
    # Ended by a signal, the run still stops its busy processes (below).
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda signum, frame: sys.exit(128 + signum))
    busy = busy_loops(args.cores, args.busy)
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="corvane-load-"))
    try:
        for run in range(1, args.runs + 1):
            junit = scratch / f"run-{run}.xml"
            cmd = ["taskset", "-c", args.cores, "ctest", "--test-dir", args.build, "-j", str(args.jobs),
                   "--output-junit", str(junit), "--timeout", "1500", *selection]
            # CTest and the tests run in a session of their own, so that a
            # stopped run ends its servers too (a test killed with CTest
            # leaves its X server and buses behind otherwise).
            ctest = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True)
            try:
                output, _ = ctest.communicate()
            finally:
                if ctest.poll() is None:
                    os.killpg(ctest.pid, signal.SIGKILL)
                    ctest.wait()
            proc = subprocess.CompletedProcess(cmd, ctest.returncode, output)
            results = read_junit(junit)
            if not results:
                print(proc.stdout)
                print(f"load-test: run {run} selected no case", file=sys.stderr)
                return 2
            bad = 0
            for name, ok, out in results:
                runs_of[name] = runs_of.get(name, 0) + 1
                passes[name] = passes.get(name, 0) + (1 if ok else 0)
                if not ok:
                    bad += 1
                    failures.append((run, name, out))
            print(f"run {run}/{args.runs}: {len(results) - bad} of {len(results)} passed", flush=True)
            for name, ok, out in results:
                if not ok:
                    print(f"  FAILED {name}\n" + re.sub(r"^", "    | ", tail(out, args.tail), flags=re.M),
                          flush=True)
            if bad and args.stop_on_fail:
                break
    finally:
        for p in busy:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"\n== pass counts ({args.runs} runs on cores {args.cores} beside {args.busy} busy processes)")
    width = max(len(n) for n in runs_of)
    worst_first = sorted(runs_of, key=lambda n: (passes[n] - runs_of[n], n))
    for name in worst_first:
        print(f"  {passes[name]:3d}/{runs_of[name]:<3d} {name}")
    failed_cases = [n for n in runs_of if passes[n] != runs_of[n]]
    print(f"== {len(runs_of) - len(failed_cases)} of {len(runs_of)} cases passed every run"
          + (f"; failed: {', '.join(sorted(failed_cases))}" if failed_cases else ""))
    return 1 if failed_cases else 0


if __name__ == "__main__":
    sys.exit(main())
