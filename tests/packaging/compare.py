#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""What an install put in place against what a recipe packages.

  compare.py openwrt INSTALL STAGING IPKG SHOW
      INSTALL the cmake install, STAGING the staging directory after
      Build/InstallDev, IPKG/<package> each package's files, SHOW the stand-in's
      `show` output (for DEPENDS and ABI_VERSION)
  compare.py buildroot STAGING TARGET y|n     (the tools on or off)
  compare.py yocto SPLIT    SPLIT/<package> as recipe.py split made them

Each: every installed file is packaged (or is of a kind the system never
packages, said), the library's package holds the library and its only NEEDED
is the C library, the development files are where builds on the library find
them, the tools' package holds the three tools and depends on the C++
runtime they need.
"""
import os
import re
import subprocess
import sys

TOOLS = ("zeldtu-sim", "zeldtu-cat", "zeldtu-spy")
DEV = ("usr/include/zeldtu.h", "usr/lib/libzeldtu.so", "usr/lib/pkgconfig/zeldtu.pc",
       "usr/lib/cmake/zeldtu/zeldtuConfig.cmake", "usr/lib/cmake/zeldtu/zeldtuTargets.cmake")
failures = []


def fail(msg):
    failures.append(msg)


def tree(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


def elf(path):
    out = subprocess.run(["readelf", "-h", "-d", path], capture_output=True, text=True).stdout
    if "ELF32" not in out or "MIPS" not in out or "little endian" not in out:
        fail("%s is not a 32-bit little-endian MIPS binary" % path)
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", out), \
        re.findall(r"\(SONAME\)\s+Library soname: \[([^]]+)\]", out)


def library(root, label):
    lib = os.path.join(root, "usr/lib/libzeldtu.so.1")
    if not os.path.exists(lib) or not os.path.exists(lib + ".0.0"):
        fail("%s: no usr/lib/libzeldtu.so.1 and .so.1.0.0" % label)
        return None
    needed, soname = elf(lib)
    if needed != ["libc.so.6"]:
        fail("%s: the library needs %s, not the C library alone" % (label, needed))
    print("%s: libzeldtu.so.1 NEEDED %s SONAME %s" % (label, " ".join(needed), " ".join(soname)))
    return soname


def tools(root, label):
    runtime = set()
    for t in TOOLS:
        path = os.path.join(root, "usr/bin", t)
        if not os.path.exists(path):
            fail("%s: no usr/bin/%s" % (label, t))
            continue
        needed, _ = elf(path)
        runtime.update(needed)
    print("%s: the tools need %s" % (label, " ".join(sorted(runtime))))
    return runtime


def development(root, label):
    for f in DEV:
        if not os.path.lexists(os.path.join(root, f)):
            fail("%s: no %s" % (label, f))
    pc = os.path.join(root, "usr/lib/pkgconfig/zeldtu.pc")
    if os.path.exists(pc) and not re.search(r"^prefix=/usr$", open(pc).read(), re.M):
        fail("%s: zeldtu.pc's prefix is not the board's /usr:\n%s" % (label, open(pc).read()))


def openwrt(install, staging, ipkg, show):
    fields = {}
    for line in open(show):
        m = re.match(r"package (\S+):(.*)", line)
        if m:
            fields[m.group(1)] = dict(re.findall(r"(\w+)=(.*?)(?=\s+\w+=|\s*$)", m.group(2)))
    packaged = {p: set(tree(os.path.join(ipkg, p))) for p in fields if os.path.isdir(os.path.join(ipkg, p))}
    staged = set(tree(staging))
    for f in tree(install):
        if any(f in files for files in packaged.values()):
            continue
        if f.startswith("usr/share/man/"):
            continue  # OpenWrt's packages carry no manual pages
        if f in DEV or f.startswith("usr/lib/cmake/zeldtu/"):
            if f not in staged:
                fail("openwrt: %s is not staged by Build/InstallDev" % f)
            continue
        fail("openwrt: installed, in no package: %s" % f)
    soname = library(os.path.join(ipkg, "libzeldtu"), "openwrt libzeldtu")
    abi = fields.get("libzeldtu", {}).get("ABI_VERSION")
    if soname and soname != ["libzeldtu.so.%s" % abi]:
        fail("openwrt: ABI_VERSION %s, SONAME %s" % (abi, soname))
    if set(tree(os.path.join(ipkg, "libzeldtu"))) != {"usr/lib/libzeldtu.so.1", "usr/lib/libzeldtu.so.1.0.0"}:
        fail("openwrt: libzeldtu holds %s" % tree(os.path.join(ipkg, "libzeldtu")))
    development(staging, "openwrt staging")
    runtime = tools(os.path.join(ipkg, "zeldtu-tools"), "openwrt zeldtu-tools")
    depends = fields.get("zeldtu-tools", {}).get("DEPENDS", "").split()
    # What each library the tools need comes with: the C library and libgcc
    # are in every image (libc depends on libgcc).
    providers = {"libzeldtu.so.1": "+libzeldtu", "libstdc++.so.6": "+libstdcpp"}
    for lib in sorted(runtime):
        if lib in providers:
            if providers[lib] not in depends:
                fail("openwrt: the tools need %s, zeldtu-tools does not depend on %s" % (lib, providers[lib]))
        elif not re.match(r"(libc|libm|libpthread|libutil|libdl|librt|libgcc_s|ld)[.-]", lib):
            fail("openwrt: the tools need %s, which no package provides" % lib)


def buildroot(staging, target, with_tools):
    development(staging, "buildroot staging")
    library(target, "buildroot target")
    if with_tools == "y":
        runtime = tools(target, "buildroot target")
        if "libstdc++.so.6" not in runtime:
            fail("buildroot: the tools do not need libstdc++ (Config.in says they do)")
    elif os.path.isdir(os.path.join(target, "usr/bin")):
        fail("buildroot: tools installed with BR2_PACKAGE_LIBZELDTU_TOOLS off: %s" % tree(os.path.join(target, "usr/bin")))
    # Buildroot's target-finalize removes the manual pages, headers, .pc and
    # CMake files from the image: what stays must be the library and the tools.
    for f in tree(target):
        if not re.match(r"usr/(share/man/|include/|lib/pkgconfig/|lib/cmake/|lib/libzeldtu\.so|bin/zeldtu-)", f):
            fail("buildroot: installed to the target, of no kind the image keeps or drops: %s" % f)


def yocto(split):
    pkgs = {p: tree(os.path.join(split, p)) for p in os.listdir(split)}
    if sorted(pkgs.get("libzeldtu", [])) != ["usr/lib/libzeldtu.so.1", "usr/lib/libzeldtu.so.1.0.0"]:
        fail("yocto: libzeldtu holds %s" % pkgs.get("libzeldtu"))
    library(os.path.join(split, "libzeldtu"), "yocto libzeldtu")
    development(os.path.join(split, "libzeldtu-dev"), "yocto libzeldtu-dev")
    runtime = tools(os.path.join(split, "libzeldtu-tools"), "yocto libzeldtu-tools")
    if "libstdc++.so.6" not in runtime:
        fail("yocto: the tools do not need libstdc++")
    if sorted(pkgs.get("libzeldtu-tools", [])) != sorted("usr/bin/" + t for t in TOOLS):
        fail("yocto: libzeldtu-tools holds %s" % pkgs.get("libzeldtu-tools"))
    print("yocto: packages %s" % " ".join("%s(%d)" % (p, len(f)) for p, f in sorted(pkgs.items())))


{"openwrt": openwrt, "buildroot": buildroot, "yocto": yocto}[sys.argv[1]](*sys.argv[2:])
if failures:
    print("\n".join("FAIL: " + f for f in failures))
    sys.exit(1)
print("%s: the installed tree matches the recipe" % sys.argv[1])
