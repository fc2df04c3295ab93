#!/usr/bin/python3
"""A user's steps on a running program, seen and done as a user does them.

The widgets are found over AT-SPI by their role and the name a screen reader reads out (a field by
its own name or by the label that names it), never by a position on the screen; the mouse and the
keyboard act through xdotool. Every step waits for the state it needs (a widget showing and
enabled, a field reading a text, a tab selected) and gives up only at the hang limit.

  UserSteps.py APP STEP ARG... [-- STEP ARG...]...

  bus                    waits until the accessibility bus answers (before the program starts)
  click ROLE NAME        clicks the middle of a showing, enabled widget of that role and name
  wait ROLE NAME         waits until such a widget shows and is enabled
  selected ROLE NAME     waits until such a widget is the selected one (a page tab)
  gone ROLE NAME         waits until no widget of that role and name shows (a dialog closed)
  begins ROLE TEXT       waits until a widget of that role whose name begins with TEXT shows (a status)
  type FIELD TEXT        clicks into FIELD, types TEXT over what it held, waits until it reads TEXT
  reads FIELD TEXT       waits until FIELD reads TEXT
  leaves FIELD TEXT      waits until FIELD reads something else than TEXT
  key KEY                presses KEY (as xdotool names it)
  menu MENU ITEM         opens MENU of the menu bar and clicks its item ITEM

A menu item's name is compared without the shortcut that follows a tab ("Exit\tAlt+F4").
ZORV_STEP_LIMIT is the hang limit of each step in seconds (default 180). Exit code 0 when every
step was done, else 1 with what was waited for and what the window showed instead.
"""
import os
import subprocess
import sys
import time

import pyatspi

LIMIT = float(os.environ.get("ZORV_STEP_LIMIT", "180"))
FIELD_ROLES = ("text", "password text", "entry", "combo box", "spin button")


class StepFailed(Exception):
    pass


def application(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        a = desktop.getChildAtIndex(i)
        if a is not None and a.name == name:
            return a
    return None


def showing(node):
    """The node and every showing node below it; hidden pages and closed menus are left out."""
    try:
        if not node.getState().contains(pyatspi.STATE_SHOWING):
            return
        yield node
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                yield from showing(child)
    except Exception:  # the widget went away while it was read
        return


def plain_name(node):
    return (node.name or "").split("\t")[0]


def enabled(node):
    return node.getState().contains(pyatspi.STATE_SENSITIVE)


def until(app_name, what, find):
    """find(app) answers the awaited thing or None; asked again until it answers or the limit passes.
    What names it in the failure, or is called then to name it. Between two looks the program gets
    at least as long as a look took, so that a slow look on a loaded machine does not keep the
    program itself from getting on."""
    end = time.monotonic() + LIMIT
    while True:
        started = time.monotonic()
        app = application(app_name)
        try:
            found = find(app) if app is not None else None
        except Exception:  # a widget went away during the look: look again
            found = None
        if found is not None:
            return found
        if time.monotonic() > end:
            raise StepFailed(f"{what() if callable(what) else what}: not within {LIMIT:.0f} s\n" + shown(app))
        time.sleep(max(0.2, time.monotonic() - started))


def shown(app):
    """What the window showed: its buttons, tabs and labels, for the message of a failed step."""
    if app is None:
        return "no application of that name is on the accessibility bus"
    lines = []
    for n in showing(app):
        if n.getRoleName() in ("push button", "page tab", "label", "dialog", "menu item") and n.name:
            lines.append(f"  {n.getRoleName()} '{n.name}'" + ("" if enabled(n) else " (disabled)"))
    return "showing:\n" + "\n".join(lines[:150])


def watch(app_name, what, match, ready, within=None):
    """Waits for a showing widget that match() takes to become ready(). The window (or the widget
    within) is walked until such a widget shows; from then on only that widget is read, and walked
    for again once it no longer shows or matches."""
    node = None

    def find(app):
        nonlocal node
        try:
            kept = node is not None and node.getState().contains(pyatspi.STATE_SHOWING) and match(node)
        except Exception:  # it went away
            kept = False
        if not kept:
            node = next((n for n in showing(within or app) if match(n)), None)
        return node if node is not None and ready(node) else None

    return until(app_name, what, find)


def widget(app_name, role, name, want="enabled", within=None):
    ready = {"enabled": enabled, "selected": lambda n: n.getState().contains(pyatspi.STATE_SELECTED)}[want]
    return watch(app_name, f"{role} '{name}' {want}", lambda n: n.getRoleName() == role and plain_name(n) == name,
                 ready, within)


def labelled(node, name):
    for r in node.getRelationSet():
        if r.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            for i in range(r.getNTargets()):
                if plain_name(r.getTarget(i)) == name:
                    return True
    return False


def field(app_name, name):
    """The field a label NAME names (as its buddy), or the field whose own name is NAME."""
    return watch(app_name, f"field '{name}' enabled",
                 lambda n: n.getRoleName() in FIELD_ROLES and (labelled(n, name) or plain_name(n) == name), enabled)


def editor(node):
    """Where the keys of a field go: an editable list's text line, else the field itself."""
    if node.getRoleName() == "combo box":
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None and child.getRoleName() in ("text", "entry"):
                return child
    return node


def text_of(node):
    node = editor(node)
    try:
        t = node.queryText()
        return t.getText(0, t.characterCount)
    except NotImplementedError:
        return node.name or ""


def xdotool(*args):
    subprocess.run(["/usr/bin/xdotool", *args], check=True)


def clipping(node, y):
    """The nearest ancestor that does not reach the height Y: the panel whose scrolling hides it."""
    parent = node.parent
    while parent is not None and parent.getRole() != pyatspi.ROLE_APPLICATION:
        if parent.getRole() in (pyatspi.ROLE_MENU, pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_MENU_BAR):
            return None  # an open menu stands outside the window, where nothing scrolls
        e = parent.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        if not e.y <= y < e.y + e.height:
            return None if parent.getRole() == pyatspi.ROLE_FRAME else e
        parent = parent.parent
    return None


def into_view(node):
    """Scrolls (with the mouse wheel over its panel, as a user does) until the node's middle is in
    the panel that holds it."""
    end = time.monotonic() + LIMIT
    while True:
        e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        y = e.y + e.height // 2
        box = clipping(node, y)
        if box is None:
            return e
        if time.monotonic() > end:
            raise StepFailed(f"{node.getRoleName()} '{node.name}' did not scroll into view")
        top, bottom = max(box.y, 0), box.y + box.height
        xdotool("mousemove", str(box.x + box.width // 2), str((top + bottom) // 2), "click",
                "5" if y >= bottom else "4")
        time.sleep(0.2)


def click(node):
    e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    if e.width <= 0 or e.height <= 0:
        raise StepFailed(f"{node.getRoleName()} '{node.name}' has no place on the screen")
    e = into_view(node)
    xdotool("mousemove", str(e.x + e.width // 2), str(e.y + e.height // 2), "click", "1")


def describe(node):
    e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    kids = [node.getChildAtIndex(i).getRoleName() for i in range(node.childCount)]
    return f"{e.x},{e.y} {e.width}x{e.height}, states {node.getState().getStates()}, children {kids}"


def focused(node):
    return node.getState().contains(pyatspi.STATE_FOCUSED) or editor(node).getState().contains(
        pyatspi.STATE_FOCUSED)


def step(app, name, args):
    if name == "bus":
        # The first call starts the bus (D-Bus activation) and answers once the registry does.
        end = time.monotonic() + LIMIT
        while True:
            try:
                pyatspi.Registry.getDesktop(0).childCount
                return
            except Exception as e:
                if time.monotonic() > end:
                    raise StepFailed(f"the accessibility bus did not answer within {LIMIT:.0f} s: {e}")
            time.sleep(0.2)
    elif name == "click":
        click(widget(app, args[0], args[1]))
    elif name == "wait":
        widget(app, args[0], args[1])
    elif name == "begins":
        watch(app, f"{args[0]} beginning '{args[1]}'",
              lambda n: n.getRoleName() == args[0] and (n.name or "").startswith(args[1]), lambda n: True)
    elif name == "selected":
        widget(app, args[0], args[1], "selected")
    elif name == "gone":
        def gone(a):
            try:
                return a if not node.getState().contains(pyatspi.STATE_SHOWING) else None
            except Exception:  # it went away
                return a

        node = next((n for n in showing(application(app)) if n.getRoleName() == args[0]
                     and plain_name(n) == args[1]), None)
        if node is not None:
            until(app, f"{args[0]} '{args[1]}' gone", gone)
    elif name == "type":
        f = field(app, args[0])
        click(f)
        until(app, lambda: f"field '{args[0]}' focused (it is a {f.getRoleName()} at {describe(f)})",
              lambda a: f if focused(f) else None)
        xdotool("key", "ctrl+a")
        xdotool("type", "--delay", "40", args[1])
        until(app, lambda: f"field '{args[0]}' reading '{args[1]}' (it reads '{text_of(f)}')",
              lambda a: f if text_of(f) == args[1] else None)
    elif name == "reads":
        f = field(app, args[0])
        until(app, lambda: f"field '{args[0]}' reading '{args[1]}' (it reads '{text_of(f)}')",
              lambda a: f if text_of(f) == args[1] else None)
    elif name == "leaves":
        f = field(app, args[0])
        until(app, f"field '{args[0]}' reading other than '{args[1]}'",
              lambda a: f if text_of(f) != args[1] else None)
    elif name == "key":
        xdotool("key", args[0])
    elif name == "menu":
        menu = widget(app, "menu item", args[0])
        click(menu)
        click(widget(app, "menu item", args[1], within=menu))  # the open menu is the item's child
    else:
        raise StepFailed(f"unknown step '{name}'")


ARGS = {"bus": 0, "click": 2, "wait": 2, "selected": 2, "gone": 2, "begins": 2, "type": 2, "reads": 2, "leaves": 2, "key": 1, "menu": 2}


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    app, rest = argv[1], argv[2:]
    steps = []
    while rest:
        cut = rest.index("--") if "--" in rest else len(rest)
        steps.append(rest[:cut])
        rest = rest[cut + 1:]
    for s in steps:
        if not s or s[0] not in ARGS or len(s) != ARGS[s[0]] + 1:
            sys.exit(f"bad step {s}\n{__doc__}")
    for s in steps:
        started = time.monotonic()
        try:
            step(app, s[0], s[1:])
        except StepFailed as e:
            sys.exit(f"step {' '.join(s)} failed: {e}")
        print(f"{' '.join(s)}: {time.monotonic() - started:.1f} s", flush=True)


if __name__ == "__main__":
    main(sys.argv)
