#!/usr/bin/env python3
"""Prints, as JSON, the accessibility tree of the application named on the command line, read through
at-spi2-core's own client library (pyatspi) as screen readers read it: name, role, description, states,
actions and children of every object. Exits 2 when the registry lists no such application."""

import json
import sys

import pyatspi

MAX_DEPTH = 16


def state_name(state):
    nick = getattr(state, "value_nick", None)
    return nick if nick else str(state)


def describe(acc, depth):
    node = {
        "name": acc.name,
        "role": acc.getRoleName(),
        "description": acc.description,
        "states": sorted(state_name(s) for s in acc.getState().getStates()),
    }
    try:
        action = acc.queryAction()
        node["actions"] = [action.getName(i) for i in range(action.nActions)]
    except NotImplementedError:
        pass
    if depth < MAX_DEPTH:
        node["children"] = [describe(c, depth + 1) for c in acc if c is not None]
    return node


def main():
    if len(sys.argv) != 2:
        print("usage: atspi_dump.py APPLICATION", file=sys.stderr)
        return 64
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name == sys.argv[1]:
            print(json.dumps(describe(app, 0), indent=1))
            return 0
    print("no application named %r" % sys.argv[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
