#!/usr/bin/env python3
"""Opens a page from disk in headless Chromium over the DevTools pipe, waits until its map
tiles have loaded, saves a screenshot and prints every console error, uncaught exception and
failed load, one per line as "ERROR ...". Then moves the mouse to the middle of the page and
prints "CURSOR " + the cursor control's text, "SCALE " + the scale bar's text and "ONLINE " +
the number of images loaded from the network. Standard library only.

    browser_check.py <chromium> <file_url> <screenshot.png>
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

chromium, url, shot = sys.argv[1:4]
profile = tempfile.mkdtemp(prefix="skylay-chromium-")
args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + profile, "--remote-debugging-pipe", "--window-size=800,600",
        "--hide-scrollbars"]
if os.geteuid() == 0:
    args.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
args.append("about:blank")

to_browser_r, to_browser_w = os.pipe()
from_browser_r, from_browser_w = os.pipe()


def child_fds():
    os.dup2(to_browser_r, 3)
    os.dup2(from_browser_w, 4)


browser = subprocess.Popen(args, pass_fds=(3, 4), preexec_fn=child_fds,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.close(to_browser_r)
os.close(from_browser_w)
pending = b""
next_id = 0
errors = []


def note(message):
    method = message.get("method")
    params = message.get("params", {})
    if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
        errors.append("console: " + " ".join(str(a.get("value", a.get("description", "")))
                                             for a in params.get("args", [])))
    elif method == "Runtime.exceptionThrown":
        details = params.get("exceptionDetails", {})
        errors.append("exception: " + details.get("exception", {}).get("description",
                                                                       details.get("text", "")))
    elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
        entry = params["entry"]
        errors.append("log: " + entry.get("text", "") + " " + entry.get("url", ""))


def call(method, params=None, session=None, deadline=30):
    global next_id, pending
    next_id += 1
    message = {"id": next_id, "method": method, "params": params or {}}
    if session:
        message["sessionId"] = session
    os.write(to_browser_w, json.dumps(message).encode() + b"\0")
    end = time.time() + deadline
    while time.time() < end:
        while b"\0" not in pending:
            chunk = os.read(from_browser_r, 1 << 20)
            if not chunk:
                raise SystemExit("browser closed the pipe")
            pending += chunk
        raw, pending = pending.split(b"\0", 1)
        reply = json.loads(raw)
        if reply.get("id") == next_id:
            if "error" in reply:
                raise SystemExit(method + ": " + json.dumps(reply["error"]))
            return reply.get("result", {})
        note(reply)
    raise SystemExit(method + ": no answer")


try:
    target = call("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    for domain in ("Page.enable", "Runtime.enable", "Log.enable"):
        call(domain, None, session)
    call("Emulation.setDeviceMetricsOverride",
         {"width": 800, "height": 600, "deviceScaleFactor": 1, "mobile": False}, session)
    call("Page.navigate", {"url": url}, session)
    # Loaded: the page is complete and no tile is still loading (or 10 s have passed).
    probe = ("document.readyState === 'complete' && "
             "document.querySelectorAll('img.leaflet-tile-loaded').length > 0 && "
             "document.querySelectorAll('img.leaflet-tile:not(.leaflet-tile-loaded)').length === 0")
    end = time.time() + 10
    while time.time() < end:
        if call("Runtime.evaluate", {"expression": probe, "returnByValue": True},
                session)["result"].get("value"):
            break
        time.sleep(0.1)
    time.sleep(0.5)  # the tiles' fade-in
    data = call("Page.captureScreenshot", {"format": "png"}, session)["data"]
    with open(shot, "wb") as f:
        f.write(base64.b64decode(data))
    for kind in ("mouseMoved",):
        call("Input.dispatchMouseEvent", {"type": kind, "x": 400, "y": 300}, session)

    def text(expression):
        return str(call("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                        session)["result"].get("value"))

    facts = [
        "CURSOR " + text("(document.querySelector('.skylay-cursor') || {}).textContent"),
        "SCALE " + text("(document.querySelector('.leaflet-control-scale-line') || {}).textContent"),
        "ONLINE " + text("Array.from(document.images).filter(i => /^https?:/.test(i.src)).length"),
    ]
    call("Runtime.evaluate", {"expression": "0"}, session)  # drain late events
    try:
        call("Browser.close", deadline=5)
    except SystemExit:
        pass
finally:
    try:
        browser.wait(timeout=10)
    except subprocess.TimeoutExpired:
        browser.kill()
        browser.wait()
    shutil.rmtree(profile, ignore_errors=True)

for e in errors:
    print("ERROR " + e.replace("\n", " "))
for f in facts:
    print(f)
