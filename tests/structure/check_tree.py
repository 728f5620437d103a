#!/usr/bin/env python3
"""The tree keeps its boundaries: each folder includes only the folders and the outside headers that its
library may link, and no two files include each other, directly or through others.

A file's module is its name without the extension (a .hpp and its .cpp are one module); a cycle is a
chain of modules, each including the next, that comes back to where it began."""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
OWN = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SYSTEM = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.M)

LIBSSH = re.compile(r"^libssh/")
PAM = re.compile(r"^security/")
LUA = re.compile(r"^(lua|lualib|lauxlib|luaconf)\.h(pp)?$|^lua5\.1/")

# folder: (folders it may include from, outside headers it must not include)
RULES = {
    "src/common": ({"common"}, [LIBSSH, PAM, LUA]),
    "src/config": ({"common", "config"}, [LIBSSH, PAM]),
    "src/pam": ({"common", "pam"}, [LIBSSH, LUA]),
    "tools/shared": ({"common", "shared"}, [LIBSSH, PAM, LUA]),
    "tools/orxcu": ({"common", "shared", "orxcu"}, [LIBSSH, PAM, LUA]),
    "tools/orxportd": ({"common", "config", "shared", "orxportd"}, [LIBSSH, PAM, LUA]),
    "tools/checkconfig": ({"common", "config"}, [LIBSSH, PAM, LUA]),
}
SOURCE_DIRS = ["src", "tools"]


def sources():
    for top in SOURCE_DIRS:
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix in (".cpp", ".hpp"):
                yield path


def include_root(path):
    return ROOT / ("tools" if path.is_relative_to(ROOT / "tools") else "src")


def resolve(name):
    for top in SOURCE_DIRS:
        candidate = ROOT / top / name
        if candidate.exists():
            return candidate
    return None


def folder_of(include):
    return include.split("/")[0] if "/" in include else "src"


def boundary_faults():
    faults = []
    for path in sources():
        rel = path.relative_to(ROOT)
        folder = str(rel.parent)
        if folder not in RULES:
            continue
        allowed, forbidden = RULES[folder]
        text = path.read_text()
        for name in OWN.findall(text):
            if folder_of(name) not in allowed:
                faults.append(f"{rel}: includes \"{name}\", outside what {folder} may link")
        for name in SYSTEM.findall(text):
            if any(rule.search(name) for rule in forbidden):
                faults.append(f"{rel}: includes <{name}>, a library {folder} must not link")
    return faults


def module(path):
    return str(path.relative_to(ROOT).with_suffix(""))


def include_graph():
    graph = {}
    for path in sources():
        edges = graph.setdefault(module(path), set())
        for name in OWN.findall(path.read_text()):
            target = resolve(name)
            if target is not None and module(target) != module(path):
                edges.add(module(target))
    return graph


def cycles(graph):
    """Tarjan's strongly connected components; every component of more than one module is a cycle."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in graph.get(node, ()):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def main():
    faults = boundary_faults()
    faults += ["include cycle: " + " <-> ".join(component) for component in cycles(include_graph())]
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
