#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Function sizes (lines, first line of the definition to its closing brace)
# and the largest classes (the declaration plus its members defined outside
# it) of the C++ files under a directory, as universal-ctags finds them.
# usage: function_sizes.py [DIR]   (default tools; needs universal-ctags)
import json, subprocess, sys
root = sys.argv[1] if len(sys.argv) > 1 else "tools"
out = subprocess.run(["ctags", "--output-format=json", "--fields=+neKZ", "--c++-kinds=+fcs", "--languages=C++",
                      "-R", "-f", "-", root], capture_output=True, text=True).stdout
tags = [t for t in map(json.loads, out.splitlines()) if "end" in t]
funcs = sorted((t["end"] - t["line"] + 1, t["name"], t["path"]) for t in tags if t.get("kind") == "function")
decls = {}
for t in tags:
    if t.get("kind") in ("class", "struct"):
        decls.setdefault(t["name"], []).append((t["path"], t["line"], t["end"]))
size = {name: sum(e - l + 1 for _, l, e in spans) for name, spans in decls.items()}
for t in tags:
    if t.get("kind") != "function" or t.get("scopeKind") not in ("class", "struct"): continue
    name = t["scope"].split("::")[-1]
    inside = any(p == t["path"] and l <= t["line"] <= e for p, l, e in decls.get(name, []))
    if not inside and name in size: size[name] += t["end"] - t["line"] + 1
n = [f[0] for f in funcs]
print(f"{root}: {len(n)} functions, mean {sum(n) / len(n):.1f} lines, max {n[-1]}")
print("  longest:", ", ".join(f"{name} {k}" for k, name, _ in funcs[-6:][::-1]))
print("  largest classes:", ", ".join(f"{c} {k}" for c, k in sorted(size.items(), key=lambda x: -x[1])[:4]))
