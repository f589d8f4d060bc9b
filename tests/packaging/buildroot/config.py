#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The external tree's Config.in read by Kconfiglib (as Buildroot's kconfig
would read it) under the stand-in toolchain symbols: no symbol referenced
that is not defined, the package and its tools offered exactly where the
toolchain has what they need, the "needs a toolchain w/ ..." comments shown
where it has not, and every BR2_ symbol a .mk file tests defined.  Writes the
.config of a toolchain that has everything, with the tools on or off.

usage: config.py EXTERNAL_TREE STAND_IN_CONFIG_IN OUT_CONFIG y|n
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

TOOLCHAIN = ("BR2_INSTALL_LIBSTDCPP", "BR2_TOOLCHAIN_GCC_AT_LEAST_10", "BR2_TOOLCHAIN_HAS_THREADS")
# (toolchain symbols set, static only) -> library offered, tools offered
CASES = [
    ({"BR2_INSTALL_LIBSTDCPP", "BR2_TOOLCHAIN_GCC_AT_LEAST_10", "BR2_TOOLCHAIN_HAS_THREADS"}, False, True, True),
    ({"BR2_INSTALL_LIBSTDCPP", "BR2_TOOLCHAIN_GCC_AT_LEAST_10"}, False, True, False),
    ({"BR2_TOOLCHAIN_GCC_AT_LEAST_10", "BR2_TOOLCHAIN_HAS_THREADS"}, False, False, False),
    ({"BR2_INSTALL_LIBSTDCPP", "BR2_TOOLCHAIN_HAS_THREADS"}, False, False, False),
    ({"BR2_INSTALL_LIBSTDCPP", "BR2_TOOLCHAIN_GCC_AT_LEAST_10", "BR2_TOOLCHAIN_HAS_THREADS"}, True, False, False),
]


def comments_shown():
    return [n.prompt[0] for n in kconf.node_iter() if n.item == kconfiglib.COMMENT and kconfiglib.expr_value(n.dep)]


def configure(have, static, library, tools_on):
    kconf.unset_values()
    for sym in TOOLCHAIN:
        kconf.syms[sym].set_value("y" if sym in have else "n")
    kconf.syms["BR2_STATIC_LIBS"].set_value("y" if static else "n")
    if library:
        kconf.syms["BR2_PACKAGE_LIBZELDTU"].set_value("y")
    if tools_on:
        kconf.syms["BR2_PACKAGE_LIBZELDTU_TOOLS"].set_value("y")


for sym in ("BR2_PACKAGE_LIBZELDTU", "BR2_PACKAGE_LIBZELDTU_TOOLS"):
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

for mk in glob.glob(os.path.join(external, "package", "*", "*.mk")) + [os.path.join(external, "external.mk")]:
    for sym in sorted(set(re.findall(r"\bBR2_[A-Z0-9_]+", open(mk).read()))):
        if sym.startswith("BR2_EXTERNAL_ZELDTU_"):
            continue
        if sym not in kconf.syms or not kconf.syms[sym].nodes:
            failures.append("%s tests %s, which no Config.in defines" % (os.path.basename(mk), sym))

if failures:
    print("\n".join("FAIL: " + f for f in failures))
    sys.exit(1)
configure(set(TOOLCHAIN), False, True, tools == "y")
kconf.write_config(out, header="")
print("kconfig: wrote %s (tools %s)" % (out, tools))
