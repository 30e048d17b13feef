#!/usr/bin/python3
"""Reads the main window and every dialog through the accessibility bus, as
a screen reader would, and fails on a control that has no name.

    check_names.py DRIVER

DRIVER (tests/accessibility/driver.cpp) shows one window after another on a
virtual display of our own; for each, this script walks the window's
accessible tree and lists every control, menu item, tree row and status pane
that a screen reader would announce without a name. Run it inside its own
D-Bus session (dbus-run-session), which gives it a private accessibility bus.
Exit status: 0 when every window was read and nothing lacks a name, 1 when
something does, 2 when the windows could not be read at all.
"""
import os
import select
import shutil
import subprocess
import sys
import time

import pyatspi

# Roles a person reaches with the keyboard or reads for information: each
# needs a name of its own.
NAMED_ROLES = {
    pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX,
    pyatspi.ROLE_RADIO_BUTTON, pyatspi.ROLE_TEXT, pyatspi.ROLE_PASSWORD_TEXT,
    pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_SPIN_BUTTON, pyatspi.ROLE_SLIDER,
    pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_CHECK_MENU_ITEM, pyatspi.ROLE_RADIO_MENU_ITEM,
    pyatspi.ROLE_MENU, pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_TREE, pyatspi.ROLE_TREE_TABLE,
    pyatspi.ROLE_TABLE, pyatspi.ROLE_LIST, pyatspi.ROLE_TREE_ITEM, pyatspi.ROLE_LIST_ITEM,
    pyatspi.ROLE_TABLE_CELL, pyatspi.ROLE_LINK,
}


def describe(acc):
    # The widget's identifier (its object name) helps find it in the code.
    try:
        ident = acc.accessibleId or ""
    except Exception:
        ident = ""
    return "%s %r%s" % (acc.getRoleName(), acc.name, " [%s]" % ident if ident else "")


def path_of(acc, top):
    parts = []
    while acc is not None and acc != top:
        parts.append(describe(acc))
        acc = acc.parent
    return " > ".join(reversed(parts))


def values_of(combo):
    """The texts a combo box can show: its edit's text and its items."""
    values = set()
    for i in range(combo.childCount):
        child = combo.getChildAtIndex(i)
        if child is None:
            continue
        role = child.getRole()
        if role == pyatspi.ROLE_TEXT:
            try:
                values.add(child.queryText().getText(0, -1))
            except NotImplementedError:
                pass
        if role == pyatspi.ROLE_LIST:
            for j in range(child.childCount):
                item = child.getChildAtIndex(j)
                if item is not None:
                    values.add(item.name)
    return values


def labelled(acc):
    """Whether a label with a text labels acc."""
    try:
        relations = acc.getRelationSet()
    except Exception:
        return False
    for relation in relations:
        if relation.getRelationType() != pyatspi.RELATION_LABELLED_BY:
            continue
        for i in range(relation.getNTargets()):
            target = relation.getTarget(i)
            if target is not None and (target.name or "").strip():
                return True
    return False


def unnamed(window):
    """Every object under window that needs a name and has none."""
    found = []
    stack = [window]
    seen = 0
    while stack:
        acc = stack.pop()
        seen += 1
        try:
            role = acc.getRole()
            name = (acc.name or "").strip()
            states = acc.getState()
        except Exception:  # an object that went away while we looked
            continue
        needs = role in NAMED_ROLES
        # A status bar's panes are read for what they say: an empty one
        # needs a name that says what it will show.
        parent = acc.parent
        if role == pyatspi.ROLE_LABEL and parent is not None and \
                parent.getRole() == pyatspi.ROLE_STATUS_BAR:
            needs = True
        # A separator in a menu is not read; a scroll bar names itself by
        # its orientation.
        if role == pyatspi.ROLE_MENU_ITEM and states.contains(pyatspi.STATE_INVALID):
            needs = False
        if needs and not name:
            found.append(path_of(acc, window))
        if role == pyatspi.ROLE_COMBO_BOX:
            # Here a combo box is read by its value ("00") and by the label
            # it is labelled by, which says what it sets: without one it
            # says nothing. Its list and edit are parts of it, read
            # through it.
            # One that is not on the screen (a tab not chosen) gets its
            # label when it is.
            if states.contains(pyatspi.STATE_SHOWING) and not labelled(acc) and \
                    (not name or name in values_of(acc)):
                found.append(path_of(acc, window) + " (named only by its value)")
            continue
        for i in range(acc.childCount):
            child = acc.getChildAtIndex(i)
            if child is not None:
                stack.append(child)
    return found, seen


def find_app(pid, timeout=20.0):
    end = time.time() + timeout
    while time.time() < end:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:
                pass
        time.sleep(0.2)
    return None


def find_window(app, title, timeout=10.0):
    # A wizard is announced as "window title / page title".
    want = title.split(" / ")[0]
    end = time.time() + timeout
    while time.time() < end:
        for i in range(app.childCount):
            w = app.getChildAtIndex(i)
            try:
                if w is not None and w.name == want and \
                        w.getState().contains(pyatspi.STATE_SHOWING):
                    return w
            except Exception:
                pass
        time.sleep(0.2)
    return None


def start_display():
    for n in range(140, 200):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and \
                not os.path.exists("/tmp/.X%d-lock" % n):
            display = ":%d" % n
            xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1024x768x24",
                                     "-nolisten", "tcp"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(100):
                if os.path.exists("/tmp/.X11-unix/X%d" % n):
                    return display, xvfb
                time.sleep(0.05)
            xvfb.kill()
    raise RuntimeError("no free display for Xvfb")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("check_names.py: run me inside dbus-run-session", file=sys.stderr)
        return 2
    if not shutil.which("Xvfb"):
        print("check_names.py: Xvfb is not installed", file=sys.stderr)
        return 2
    display, xvfb = start_display()
    env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", QT_ACCESSIBILITY="1",
               QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", ZK40_HEADLESS="")
    env.pop("WAYLAND_DISPLAY", None)
    driver = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              env=env, text=True, bufsize=1)
    problems = []
    windows = 0
    try:
        app = find_app(driver.pid)
        if app is None:
            print("check_names.py: the program never appeared on the accessibility bus",
                  file=sys.stderr)
            return 2
        while True:
            ready, _, _ = select.select([driver.stdout], [], [], 60)
            if not ready:
                print("check_names.py: the driver said nothing for 60 s", file=sys.stderr)
                return 2
            line = driver.stdout.readline()
            if not line:
                print("check_names.py: the driver ended early (exit %s)" % driver.poll(),
                      file=sys.stderr)
                return 2
            line = line.rstrip("\n")
            if line == "DONE":
                break
            if not line.startswith("SHOWN "):
                continue
            title = line[len("SHOWN "):]
            window = find_window(app, title)
            if window is None:
                names = []
                for i in range(app.childCount):
                    c = app.getChildAtIndex(i)
                    names.append("%r" % (c.name if c is not None else None))
                problems.append("%s: not found on the accessibility bus (it has %s)" %
                                (title, ", ".join(names)))
            else:
                windows += 1
                # The tree fills in as the bridge hears of the widgets.
                time.sleep(0.3)
                found, seen = unnamed(window)
                print("%-60s %4d objects, %d without a name" % (title, seen, len(found)))
                problems += ["%s: %s" % (title, f) for f in found]
            driver.stdin.write("next\n")
            driver.stdin.flush()
    finally:
        try:
            driver.stdin.write("quit\n")
            driver.stdin.flush()
        except Exception:
            pass
        try:
            driver.wait(timeout=20)
        except subprocess.TimeoutExpired:
            driver.kill()
        xvfb.kill()
    for p in problems:
        print("without a name: " + p)
    print("%d windows read, %d problems" % (windows, len(problems)))
    return 1 if problems or windows == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
