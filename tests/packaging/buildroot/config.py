#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The external tree's Config.in read by Kconfiglib (as Buildroot's kconfig
would read it) under the stand-in toolchain symbols: no symbol referenced
that is not defined, the package and its tools offered exactly where the
toolchain has what they need, the "needs a toolchain w/ ..." comments shown
where it has not, every BR2_ symbol a .mk file tests defined, and the
captures offered with the tools alone, selecting libpcap.  Writes the
.config of a toolchain that has everything, with the tools and their
captures as asked: y (both), n (neither) or tools (without captures).

usage: config.py EXTERNAL_TREE STAND_IN_CONFIG_IN OUT_CONFIG y|n|tools
"""
import glob
import os
import re
import sys

import kconfiglib

external, stand_in, out, tools = sys.argv[1:5]
os.environ["BR2_EXTERNAL_ZELDTU_PATH"] = os.path.abspath(external)
os.environ["KCONFIG_WARN_UNDEF"] = "y"
os.environ["CONFIG_"] = ""  # Buildroot's .config names its symbols bare
failures = []
kconf = kconfiglib.Kconfig(stand_in, warn_to_stderr=False)
failures += ["kconfig: " + w for w in kconf.warnings]

TOOLCHAIN = ("BR2_INSTALL_LIBSTDCPP", "BR2_TOOLCHAIN_GCC_AT_LEAST_10", "BR2_TOOLCHAIN_HAS_THREADS",
             "BR2_TOOLCHAIN_HAS_ATOMIC")
ALL = set(TOOLCHAIN)
# (toolchain symbols set, static only) -> library offered, tools offered
CASES = [
    (ALL, False, True, True),
    (ALL - {"BR2_TOOLCHAIN_HAS_THREADS"}, False, True, False),
    (ALL - {"BR2_TOOLCHAIN_HAS_ATOMIC"}, False, True, False),
    (ALL - {"BR2_INSTALL_LIBSTDCPP"}, False, False, False),
    (ALL - {"BR2_TOOLCHAIN_GCC_AT_LEAST_10"}, False, False, False),
    (ALL, True, False, False),
]


def comments_shown():
    return [n.prompt[0] for n in kconf.node_iter() if n.item == kconfiglib.COMMENT and kconfiglib.expr_value(n.dep)]


def configure(have, static, library, tools_on, capture_on=False):
    kconf.unset_values()
    for sym in TOOLCHAIN:
        kconf.syms[sym].set_value("y" if sym in have else "n")
    kconf.syms["BR2_STATIC_LIBS"].set_value("y" if static else "n")
    if library:
        kconf.syms["BR2_PACKAGE_LIBZELDTU"].set_value("y")
    if tools_on:
        kconf.syms["BR2_PACKAGE_LIBZELDTU_TOOLS"].set_value("y")
    if capture_on:
        kconf.syms["BR2_PACKAGE_LIBZELDTU_TOOLS_CAPTURE"].set_value("y")


def on(sym):
    return kconf.syms[sym].tri_value == 2


for sym in ("BR2_PACKAGE_LIBZELDTU", "BR2_PACKAGE_LIBZELDTU_TOOLS", "BR2_PACKAGE_LIBZELDTU_TOOLS_CAPTURE"):
    if sym not in kconf.syms or not kconf.syms[sym].nodes:
        failures.append("not defined: " + sym)
if not failures:
    for have, static, want_lib, want_tools in CASES:
        what = "toolchain with %s%s" % (" ".join(sorted(have)) or "nothing", ", static" if static else "")
        configure(have, static, True, True)
        lib = kconf.syms["BR2_PACKAGE_LIBZELDTU"].tri_value == 2
        tls = kconf.syms["BR2_PACKAGE_LIBZELDTU_TOOLS"].tri_value == 2
        shown = comments_shown()
        if lib != want_lib or tls != want_tools:
            failures.append("%s: library %s, tools %s offered" % (what, lib, tls))
        if not want_lib and not any(c.startswith("libzeldtu needs a toolchain w/") for c in shown):
            failures.append("%s: no 'libzeldtu needs a toolchain w/' comment" % what)
        if want_lib and not want_tools and not any(c.startswith("zeldtu tools need a toolchain w/") for c in shown):
            failures.append("%s: no 'zeldtu tools need a toolchain w/' comment" % what)
        if want_lib and want_tools and shown:
            failures.append("%s: comments shown: %s" % (what, shown))
        print("kconfig: %s: library %s, tools %s" % (what, "offered" if lib else "not offered",
                                                     "offered" if tls else "not offered"))
    # The captures: offered with the tools alone, and libpcap with them.
    for tools_on, capture_on, want in ((True, True, True), (True, False, False), (False, True, False)):
        configure(ALL, False, True, tools_on, capture_on)
        cap, pcap = on("BR2_PACKAGE_LIBZELDTU_TOOLS_CAPTURE"), on("BR2_PACKAGE_LIBPCAP")
        if cap != want or pcap != want:
            failures.append("tools %s, captures asked %s: captures %s, libpcap %s" % (tools_on, capture_on, cap, pcap))
    print("kconfig: captures offered with the tools alone, selecting libpcap")

for mk in glob.glob(os.path.join(external, "package", "*", "*.mk")) + [os.path.join(external, "external.mk")]:
    for sym in sorted(set(re.findall(r"\bBR2_[A-Z0-9_]+", open(mk).read()))):
        if sym.startswith("BR2_EXTERNAL_ZELDTU_"):
            continue
        if sym not in kconf.syms or not kconf.syms[sym].nodes:
            failures.append("%s tests %s, which no Config.in defines" % (os.path.basename(mk), sym))

if failures:
    print("\n".join("FAIL: " + f for f in failures))
    sys.exit(1)
configure(ALL, False, True, tools in ("y", "tools"), tools == "y")
kconf.write_config(out, header="")
print("kconfig: wrote %s (tools %s, captures %s)" % (out, "y" if on("BR2_PACKAGE_LIBZELDTU_TOOLS") else "n",
                                                   "y" if on("BR2_PACKAGE_LIBZELDTU_TOOLS_CAPTURE") else "n"))
