#!/usr/bin/python3
"""Drives corvane-desktop through WebKitWebDriver for the window tests.

    shell_driver.py DRIVER_URL BINARY [ARG...]

Opens a WebDriver session on the program (started by WebKitWebDriver with
ARG..., "--automation" among them), prints {"ready": true} or
{"ready": false, "error": ...}, then reads one JSON command a line on stdin
and answers each with one JSON line: {"id": n, "ok": value} or
{"id": n, "error": "..."}.

Commands ("css" names an element; commands without one act on the focus or
the window):
  find {css, timeout_ms?}        -> number of matches, waiting up to timeout_ms for one
  click {css}
  keys {css?, keys: [...]}        Tab, Enter, Escape, ArrowUp/Down/Left/Right, Backspace,
                                  "Ctrl+Shift+E"-style chords, or plain text
  text {css}                      -> the element's visible text
  script {source, args?}          -> execute_script's value
  async_script {source, args?, timeout_s?}
                                  -> execute_async_script's value (the callback is the last argument);
                                     the script may take timeout_s (else SCRIPT_TIMEOUT_S) seconds
  set_window_size {width, height}
  rect {css?}                     -> {x, y, width, height} of the element or the window
  windows                         -> window handles; switch {handle}
  screenshot {path}               PNG of the page
  quit                            ends the session (and the program)
"""
import json
import sys
import time

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.common.options import ArgOptions

NAMED_KEYS = {
    "Tab": Keys.TAB, "Enter": Keys.ENTER, "Escape": Keys.ESCAPE, "Space": Keys.SPACE,
    "ArrowUp": Keys.ARROW_UP, "ArrowDown": Keys.ARROW_DOWN, "ArrowLeft": Keys.ARROW_LEFT,
    "ArrowRight": Keys.ARROW_RIGHT, "Backspace": Keys.BACKSPACE, "Home": Keys.HOME, "End": Keys.END,
}
SCRIPT_TIMEOUT_S = 30
MODIFIERS = {"Ctrl": Keys.CONTROL, "Shift": Keys.SHIFT, "Alt": Keys.ALT, "Meta": Keys.META}


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def press(driver, element, keys):
    chain = ActionChains(driver)
    for key in keys:
        parts = key.split("+") if "+" in key and len(key) > 1 else [key]
        mods = [MODIFIERS[p] for p in parts[:-1] if p in MODIFIERS]
        last = parts[-1]
        value = NAMED_KEYS.get(last, last.lower() if mods and len(last) == 1 else last)
        if element is not None and not mods:
            element.send_keys(value)
            continue
        for m in mods:
            chain.key_down(m)
        chain.send_keys(value)
        for m in reversed(mods):
            chain.key_up(m)
    chain.perform()


def find(driver, css, timeout_ms=0):
    deadline = time.monotonic() + timeout_ms / 1000.0
    while True:
        found = driver.find_elements(By.CSS_SELECTOR, css)
        if found or time.monotonic() >= deadline:
            return found
        time.sleep(0.05)


def one(driver, css):
    found = find(driver, css)
    if not found:
        raise LookupError("no element matches " + css)
    return found[0]


def is_stale(error):
    # WebKitWebDriver also reports a node that went away while a match was
    # being made into a handle as a plain error with this sentence.
    return isinstance(error, StaleElementReferenceException) or "Stale element" in (
        getattr(error, "msg", None) or str(error))


def retried(step):
    # A poll may replace the page's nodes between finding one and using it; a
    # person acts on what is there, so the match is found again.
    for attempt in range(5):
        try:
            return step()
        except WebDriverException as e:
            if attempt == 4 or not is_stale(e):
                raise
            time.sleep(0.05)
    return None


def run(driver, cmd):
    name = cmd.get("cmd")
    if name == "find":
        return retried(lambda: len(find(driver, cmd["css"], cmd.get("timeout_ms", 0))))
    if name == "click":
        return retried(lambda: one(driver, cmd["css"]).click())
    if name == "keys":
        def keys():
            element = one(driver, cmd["css"]) if cmd.get("css") else None
            press(driver, element, cmd["keys"])
        return retried(keys)
    if name == "text":
        return retried(lambda: one(driver, cmd["css"]).text)
    if name == "script":
        return driver.execute_script(cmd["source"], *cmd.get("args", []))
    if name == "async_script":
        if "timeout_s" not in cmd:
            return driver.execute_async_script(cmd["source"], *cmd.get("args", []))
        driver.set_script_timeout(cmd["timeout_s"])
        try:
            return driver.execute_async_script(cmd["source"], *cmd.get("args", []))
        finally:
            driver.set_script_timeout(SCRIPT_TIMEOUT_S)
    if name == "set_window_size":
        driver.set_window_size(cmd["width"], cmd["height"])
        return None
    if name == "rect":
        if cmd.get("css"):
            return retried(lambda: one(driver, cmd["css"]).rect)
        return driver.get_window_rect()
    if name == "windows":
        return driver.window_handles
    if name == "switch":
        driver.switch_to.window(cmd["handle"])
        return None
    if name == "screenshot":
        if not driver.save_screenshot(cmd["path"]):
            raise RuntimeError("no screenshot")
        return cmd["path"]
    raise ValueError("unknown driver command " + str(name))


def main():
    url, binary, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    options = ArgOptions()
    options.set_capability("browserName", "corvane-desktop")
    options.set_capability("webkitgtk:browserOptions", {"binary": binary, "args": args})
    try:
        driver = webdriver.Remote(command_executor=url, options=options)
        driver.set_script_timeout(SCRIPT_TIMEOUT_S)
    except WebDriverException as e:
        out({"ready": False, "error": e.msg or str(e)})
        return 1
    # The program loads its page itself, before the session takes its view,
    # so no navigation of the session's own is waited for: the page's static
    # markup (the rail, say) can be found while its scripts have not run,
    # and a click on it would do nothing. The page is ready once it has
    # loaded, its module scripts with it.
    deadline = time.monotonic() + 30
    try:
        while driver.execute_script("return document.readyState;") != "complete":
            if time.monotonic() >= deadline:
                raise WebDriverException("the page did not finish loading")
            time.sleep(0.05)
    except WebDriverException as e:
        out({"ready": False, "error": e.msg or str(e)})
        driver.quit()
        return 1
    out({"ready": True})
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        if cmd.get("cmd") == "quit":
            try:
                driver.quit()
            except WebDriverException:
                pass
            out({"id": cmd.get("id"), "ok": None})
            return 0
        try:
            out({"id": cmd.get("id"), "ok": run(driver, cmd)})
        except WebDriverException as e:
            out({"id": cmd.get("id"), "error": e.msg or str(e)})
        except Exception as e:  # the test reads the sentence
            out({"id": cmd.get("id"), "error": str(e)})
    try:
        driver.quit()
    except WebDriverException:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
