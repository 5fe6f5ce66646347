#!/usr/bin/env python3
"""Prints, one JSON line each, the accessibility events a screen reader would hear: the object
events of changed children, texts and names, with the text each carries (the changed text, or
the text of an added child). Prints "listening" once it is subscribed; the line "walk" on
standard input reads the desktop's tree as a screen reader does. Ends on SIGTERM or when
standard input closes. Run on the session bus the application uses (tests/gtk/announce.mjs
starts it)."""
import json
import signal
import sys

import pyatspi
from gi.repository import GLib

k_max_text = 500
k_walk_budget = 2000


def text_of(acc):
    """The accessible's own words: its text, else its name; those of its children when it has
    none (a paragraph's text may sit in a child)."""
    if acc is None:
        return ''
    try:
        t = acc.queryText()
        words = t.getText(0, min(t.characterCount, k_max_text))
        if words.strip():
            return words
    except Exception:
        pass
    try:
        if acc.name:
            return acc.name
        return ' '.join(filter(None, (text_of(acc.getChildAtIndex(i)) for i in range(min(acc.childCount, 8)))))
    except Exception:
        return ''


def role_of(acc):
    try:
        return acc.getRoleName()
    except Exception:
        return ''


def live_of(acc):
    try:
        return dict(a.split(':', 1) for a in acc.getAttributes() if ':' in a).get('container-live', '')
    except Exception:
        return ''


def on_event(event):
    detail = {'type': str(event.type), 'role': role_of(event.source), 'live': live_of(event.source)}
    data = event.any_data
    if isinstance(data, str):
        detail['text'] = data[:k_max_text]
    elif hasattr(data, 'getRoleName'):
        detail['childRole'] = role_of(data)
        detail['text'] = text_of(data)
    else:
        detail['text'] = ''
    print(json.dumps(detail), flush=True)


def walk(acc, budget):
    """Reads the tree below `acc` as a screen reader does when a window comes to the front (a
    web view builds the accessible tree of its page only once something asks for it); the roles
    met."""
    roles = set()
    stack = [acc]
    while stack and budget > 0:
        node = stack.pop()
        budget -= 1
        roles.add(role_of(node))
        try:
            stack.extend(node.getChildAtIndex(i) for i in range(min(node.childCount, 50)))
        except Exception:
            pass
    return roles


def pages():
    """The names of the windows whose web page has an accessible tree, once read."""
    found = []
    desktop = pyatspi.Registry.getDesktop(0)
    for app in (desktop.getChildAtIndex(i) for i in range(desktop.childCount)):
        try:
            frames = [app.getChildAtIndex(i) for i in range(app.childCount)]
        except Exception:
            continue
        found.extend(f.name for f in frames if f is not None and 'document web' in walk(f, k_walk_budget))
    return found


def on_command(source, condition):
    """"walk" reads the desktop's windows and names those that show a web page."""
    line = sys.stdin.readline() if condition & GLib.IO_IN else ''
    if not line:
        pyatspi.Registry.stop()
        return False
    if line.strip() == 'walk':
        print(json.dumps({'type': 'walked', 'role': '', 'live': '', 'text': '', 'pages': pages()}), flush=True)
    return True


def main():
    for kind in ('object:children-changed', 'object:text-changed', 'object:property-change:accessible-name',
                 'object:announcement'):
        pyatspi.Registry.registerEventListener(on_event, kind)
    signal.signal(signal.SIGTERM, lambda *_: pyatspi.Registry.stop())
    GLib.io_add_watch(sys.stdin, GLib.IO_HUP | GLib.IO_IN, on_command)
    print('listening', flush=True)
    pyatspi.Registry.start()


if __name__ == '__main__':
    main()
