"""Reads the window through AT-SPI, as a screen reader does (see window-atspi.sh)."""
import os
import subprocess
import sys
import time

import pyatspi

exe, image = sys.argv[1], sys.argv[2]
window = subprocess.Popen([exe, image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
failures = []


def fail(text):
    failures.append(text)
    print("FAIL  " + text)


def find_application():
    # A generous wait: under a sanitizer build on a loaded machine the window and the
    # accessibility bridge take long to come up; a window that is there ends it at once.
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        for application in pyatspi.Registry.getDesktop(0):
            if application is not None and application.name == "tovraktool":
                frames = [child for child in application if child is not None]
                if frames and frames[0].childCount > 0:
                    return application
        time.sleep(0.2)
    return None


def walk(node):
    yield node
    for child in node:
        if child is not None:
            yield from walk(child)


def content(node):
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except NotImplementedError:
        return ""


try:
    application = find_application()
    if application is None:
        fail("the window did not show up on the accessibility bus")
    else:
        focusable = [n for n in walk(application)
                     if n.getState().contains(pyatspi.STATE_FOCUSABLE)
                     and n.getState().contains(pyatspi.STATE_SHOWING)]
        if len(focusable) < 6:
            fail("only %d focusable controls: %s" % (len(focusable),
                 [(n.getRoleName(), n.name) for n in focusable]))
        names = set()
        for node in focusable:
            role, name, shown = node.getRoleName(), node.name, content(node)
            print("ok    %-12s %-18r content %r" % (role, name, shown))
            if not name:
                fail("a %s has no name" % role)
            elif shown and name == shown:
                fail("the %s is named by its content %r" % (role, name))
            names.add(name)
        for expected in ("Firmware file :", "PORT", "Log", "BROWSE", "BEGIN", "EXIT"):
            if expected not in names:
                fail("no control is named %r (names: %s)" % (expected, sorted(names)))
        boxes = [n for n in focusable if n.name == "Firmware file :"]
        if boxes and content(boxes[0]) != image:
            fail("the image box holds %r, not the path given on the command line" % content(boxes[0]))
        # A port named at the start (TOVRAKTOOL_PORT, as scripts/try-window.sh names its
        # simulated bridge) is what the port box holds.
        port = os.environ.get("TOVRAKTOOL_PORT", "")
        if port:
            held = [content(n) for n in focusable if n.name == "PORT" and n.getRoleName() == "text"]
            if held != [port]:
                fail("the port box holds %r, not the port named at the start %r" % (held, port))
            else:
                print("the port box holds the port named at the start: %s" % port)
finally:
    window.terminate()
    try:
        window.wait(10)
    except subprocess.TimeoutExpired:
        window.kill()

if failures:
    print("%d failures" % len(failures))
    sys.exit(1)
print("every focusable control has a name of its own")
