#!/usr/bin/env python3
"""Lists the cycles between the project's source units.

A unit is a header and its source file (src/monitors/cpu.h and cpu.cpp are
one unit); unit A depends on unit B when a file of A includes B's header. A
cycle means two units that each need the other to build or to link. Prints
each cycle (a strongly connected set of two or more units) and their count;
exits 1 when there is any.

  scripts/include_cycles.py [ROOT...]     (default: src tools)
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def units(roots):
    files = {}
    for root in roots:
        for folder, _, names in os.walk(root):
            for name in names:
                if name.endswith((".h", ".cpp")):
                    path = os.path.join(folder, name)
                    files[path] = os.path.splitext(path)[0]
    return files


def resolve(include, source, search):
    for base in [os.path.dirname(source)] + search:
        path = os.path.normpath(os.path.join(base, include))
        if os.path.exists(path):
            return path
    return None


def graph(roots):
    files = units(roots)
    search = ["src"] + [os.path.join("tools", d) for d in os.listdir("tools")] if os.path.isdir("tools") else ["src"]
    edges = {u: set() for u in files.values()}
    for path, unit in files.items():
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for inc in INCLUDE.findall(text):
            target = resolve(inc, path, search)
            if target in files and files[target] != unit:
                edges[unit].add(files[target])
    return edges


def cycles(edges):
    # Tarjan's strongly connected components, iteratively.
    index, low, on, stack, out = {}, {}, set(), [], []
    counter = [0]
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges[start])))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on.add(start)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on.add(nxt)
                    work.append((nxt, iter(sorted(edges[nxt]))))
                    advanced = True
                    break
                if nxt in on:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                comp = []
                while True:
                    n = stack.pop()
                    on.discard(n)
                    comp.append(n)
                    if n == node:
                        break
                if len(comp) > 1:
                    out.append(sorted(comp))
    return out


def main():
    roots = sys.argv[1:] or ["src", "tools"]
    found = cycles(graph(roots))
    for comp in found:
        print("cycle: " + " <-> ".join(comp))
    print(f"{len(found)} cycles between units")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
