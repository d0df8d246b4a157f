#!/usr/bin/env python3
"""code_lines.py DUMP...: the code footprint of the counted requests.

Reads callgrind dumps written with --dump-instr=yes (CALLGRIND_OPTS for
bench_callgrind_ipr, e.g. `CALLGRIND_OPTS=--dump-instr=yes KEEP=DIR
RESULTS=- bench/arm_instr.sh`) and prints, for each object whose name
matches one of the patterns (default: tundra and corvid_tundra5.so), the
64-byte instruction-cache lines that ran at least once and the functions
that ran.  Fewer lines means fewer cache misses after the loop has slept.
"""
import argparse
import collections
import re

LINE = 64


def parse(path, lines, funcs):
    obs, fns = {}, {}
    ob = fn = None
    last = 0
    after_calls = False

    def name(tbl, v):
        m = re.match(r"\((\d+)\)(?: (.*))?", v)
        if not m:
            return v
        if m.group(2) is not None:
            tbl[m.group(1)] = m.group(2)
        return tbl.get(m.group(1), v)

    def position(tok, base):
        if tok == "*":
            return base
        if tok[0] in "+-":
            return base + int(tok, 0)
        return int(tok, 0)

    with open(path, errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if line.startswith("ob="):
                ob = name(obs, line[3:])
            elif line.startswith("fn="):
                fn = name(fns, line[3:])
            elif line.startswith("cfn="):
                name(fns, line[4:])
            elif line.startswith("cob="):
                name(obs, line[4:])
            elif line.startswith("calls="):
                after_calls = True
            elif line and (line[0].isdigit() or line[0] in "+-*"):
                parts = line.split()
                addr = position(parts[0], last)
                last = addr
                if after_calls:
                    # The cost of a call: the call instruction ran, but the
                    # cost is the callee's.
                    after_calls = False
                    lines[ob].add(addr // LINE)
                    continue
                if len(parts) >= 3 and int(parts[2]) > 0:
                    lines[ob].add(addr // LINE)
                    funcs[ob].add(fn)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("dumps", nargs="+")
    ap.add_argument("--object", action="append", default=None, help="object name pattern (regex)")
    args = ap.parse_args()
    pats = [re.compile(p) for p in (args.object or [r"/tundra$", r"corvid_tundra5\.so$"])]
    lines = collections.defaultdict(set)
    funcs = collections.defaultdict(set)
    for d in args.dumps:
        parse(d, lines, funcs)
    total = 0
    for ob in sorted(lines, key=str):
        if not any(p.search(str(ob)) for p in pats):
            continue
        n = len(lines[ob])
        total += n
        print(f"{ob}: {n} code lines ({n * LINE} bytes), {len(funcs[ob])} functions")
    print(f"total: {total} code lines ({total * LINE} bytes)")


if __name__ == "__main__":
    main()
