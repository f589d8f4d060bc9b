#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""What an install put in place against what a recipe packages.

  compare.py openwrt INSTALL STAGING IPKG SHOW
      INSTALL the cmake install, STAGING the staging directory after
      Build/InstallDev, IPKG/<package> each package's files, SHOW the stand-in's
      `show` output (for DEPENDS and ABI_VERSION)
  compare.py buildroot STAGING TARGET y|tools|n SHOW
      the tools with captures, without them, or no tools; SHOW the
      stand-in's libzeldtu-show output (for LIBZELDTU_DEPENDENCIES)
  compare.py openwrt-sources SOURCE BUILD SHOW
      PKG_FILE_DEPENDS (from SHOW) covers every file Build/Prepare copied
      from SOURCE into BUILD, and PKG_LICENSE_FILES are among them
  compare.py flags BUILD LEVEL
      the library's compile lines in the build tree BUILD (build.ninja,
      flags.make or compile_commands.json) carry the optimisation level
      LEVEL (-O2, -Os, or none) and no other; no link line has norelro
  compare.py yocto SPLIT DEPENDS
      SPLIT/<package> as recipe.py split made them, DEPENDS the recipe's
      build dependencies (recipe.py depends)

Each: every installed file is packaged (or is of a kind the system never
packages, said), the library's package holds the library and its only NEEDED
is the C library, the development files are where builds on the library find
them, the tools' package holds the three tools and depends on the C++
runtime they need, and libpcap exactly where the recipe declares it.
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


def needs_pcap(runtime):
    return any(re.match(r"libpcap\.so", lib) for lib in runtime)


def pcap_declared(runtime, declared, label, how):
    """The tools need libpcap exactly where the recipe declares it."""
    if needs_pcap(runtime) and not declared:
        fail("%s: the tools need libpcap, which the recipe does not declare (%s)" % (label, how))
    elif declared and not needs_pcap(runtime):
        fail("%s: the recipe declares libpcap (%s), which the tools do not need: captures were not built" % (label, how))
    print("%s: libpcap %s, %s" % (label, "needed" if needs_pcap(runtime) else "not needed",
                                  "declared" if declared else "not declared"))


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
    # OpenWrt's LDFLAGS ask for RELRO and immediate binding (-zrelro -znow):
    # the binaries have them, no flag of the project's having undone them.
    for f in ["libzeldtu/usr/lib/libzeldtu.so.1.0.0"] + ["zeldtu-tools/usr/bin/" + t for t in TOOLS]:
        path = os.path.join(ipkg, f)
        if os.path.exists(path):
            out = subprocess.run(["readelf", "-lW", "-d", path], capture_output=True, text=True).stdout
            if "GNU_RELRO" not in out or not re.search(r"\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\bNOW\b", out):
                fail("openwrt: %s lacks the RELRO or immediate binding the packager's LDFLAGS ask for" % f)
    print("openwrt: the library and the tools have RELRO and immediate binding, as OpenWrt's LDFLAGS ask")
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
    providers = {"libzeldtu.so.1": "+libzeldtu", "libstdc++.so.6": "+libstdcpp", "libatomic.so.1": "+libatomic"}
    for lib in sorted(runtime):
        if lib in providers:
            if providers[lib] not in depends:
                fail("openwrt: the tools need %s, zeldtu-tools does not depend on %s" % (lib, providers[lib]))
        elif not re.match(r"(libc|libm|libpthread|libutil|libdl|librt|libgcc_s|ld|libpcap)[.-]", lib):
            fail("openwrt: the tools need %s, which no package provides" % lib)
    pcap_declared(runtime, "+libpcap" in depends, "openwrt zeldtu-tools", "DEPENDS " + " ".join(depends))


def openwrt_sources(source, build, show):
    """PKG_FILE_DEPENDS covers every file Build/Prepare copied, so that an
    edit to any of them builds the package again; PKG_LICENSE_FILES are
    among them."""
    text = open(show).read()
    deps = re.search(r"^PKG_FILE_DEPENDS=(.*)$", text, re.M).group(1).split()
    licence_files = re.search(r"^PKG_LICENSE=.* PKG_LICENSE_FILES=(.*)$", text, re.M).group(1).split()
    deps = [os.path.realpath(d) for d in deps]
    copied = tree(build)
    for f in copied:
        src = os.path.realpath(os.path.join(source, f))
        if not any(src == d or src.startswith(d + "/") for d in deps):
            fail("openwrt: %s is built from, but not in PKG_FILE_DEPENDS: an edit to it builds nothing" % f)
    for f in licence_files:
        if f not in copied:
            fail("openwrt: PKG_LICENSE_FILES names %s, which is not in the package's sources" % f)
    print("openwrt: PKG_FILE_DEPENDS covers the %d files of the sources; licence files %s" %
          (len(copied), " ".join(licence_files)))


def buildroot(staging, target, with_tools, show):
    development(staging, "buildroot staging")
    library(target, "buildroot target")
    depends = re.search(r"^LIBZELDTU_DEPENDENCIES=(.*)$", open(show).read(), re.M).group(1).split()
    if with_tools in ("y", "tools"):
        runtime = tools(target, "buildroot target")
        if "libstdc++.so.6" not in runtime:
            fail("buildroot: the tools do not need libstdc++ (Config.in says they do)")
        pcap_declared(runtime, "libpcap" in depends, "buildroot", "LIBZELDTU_DEPENDENCIES " + " ".join(depends))
        if needs_pcap(runtime) != (with_tools == "y"):
            fail("buildroot: captures %s, the tools %s libpcap" %
                 ("on" if with_tools == "y" else "off", "need" if needs_pcap(runtime) else "do not need"))
    elif os.path.isdir(os.path.join(target, "usr/bin")):
        fail("buildroot: tools installed with BR2_PACKAGE_LIBZELDTU_TOOLS off: %s" % tree(os.path.join(target, "usr/bin")))
    # Buildroot's target-finalize removes the manual pages, headers, .pc and
    # CMake files from the image: what stays must be the library and the tools.
    for f in tree(target):
        if not re.match(r"usr/(share/man/|include/|lib/pkgconfig/|lib/cmake/|lib/libzeldtu\.so|bin/zeldtu-)", f):
            fail("buildroot: installed to the target, of no kind the image keeps or drops: %s" % f)


def yocto(split, depends):
    pkgs = {p: tree(os.path.join(split, p)) for p in os.listdir(split)}
    depends = open(depends).read().split()
    if sorted(pkgs.get("libzeldtu", [])) != ["usr/lib/libzeldtu.so.1", "usr/lib/libzeldtu.so.1.0.0"]:
        fail("yocto: libzeldtu holds %s" % pkgs.get("libzeldtu"))
    library(os.path.join(split, "libzeldtu"), "yocto libzeldtu")
    development(os.path.join(split, "libzeldtu-dev"), "yocto libzeldtu-dev")
    runtime = tools(os.path.join(split, "zeldtu-tools"), "yocto zeldtu-tools")
    if "libstdc++.so.6" not in runtime:
        fail("yocto: the tools do not need libstdc++")
    if sorted(pkgs.get("zeldtu-tools", [])) != sorted("usr/bin/" + t for t in TOOLS):
        fail("yocto: zeldtu-tools holds %s" % pkgs.get("zeldtu-tools"))
    pcap_declared(runtime, "libpcap" in depends, "yocto zeldtu-tools", "DEPENDS " + " ".join(depends))
    if pkgs.get("libzeldtu-ptest") != ["usr/lib/libzeldtu/ptest/run-ptest"]:
        fail("yocto: libzeldtu-ptest holds %s" % pkgs.get("libzeldtu-ptest"))
    print("yocto: packages %s" % " ".join("%s(%d)" % (p, len(f)) for p, f in sorted(pkgs.items())))


def build_lines(build):
    """The library objects' compile flags and every link line of a build tree."""
    compile_lines, link_lines = [], []
    ninja = os.path.join(build, "build.ninja")
    if os.path.exists(ninja):
        rule = ""
        for line in open(ninja):
            if line.startswith("build "):
                rule = line
            elif line.startswith("  FLAGS = ") and "zeldtu_objects.dir" in rule:
                compile_lines.append(line[len("  FLAGS = "):].strip())
            elif line.startswith("  LINK_FLAGS = ") or line.startswith("  LINK_LIBRARIES = "):
                link_lines.append(line.strip())
    else:
        flags = os.path.join(build, "src/CMakeFiles/zeldtu_objects.dir/flags.make")
        for line in open(flags):
            if re.match(r"(C|CXX)_FLAGS = ", line):
                compile_lines.append(line.split("=", 1)[1].strip())
        for d, _, fs in os.walk(build):
            link_lines += [open(os.path.join(d, f)).read() for f in fs if f == "link.txt"]
    return compile_lines, link_lines


def flags(build, level):
    compile_lines, link_lines = build_lines(build)
    if not compile_lines:
        fail("%s: no compile line of the library found" % build)
    want = [level] if level != "none" else []
    for line in compile_lines:
        levels = re.findall(r"(?:^|\s)(-O[0-9sgz]*)(?=\s|$)", line)
        if levels != want:
            fail("%s: the library compiled with %s, not %s alone: %s" % (build, levels or "no level", level, line))
    for line in link_lines:
        if "norelro" in line:
            fail("%s: a link line with norelro: %s" % (build, line))
    print("flags: %s: the library compiled with %s alone (%d lines), no norelro" %
          (os.path.basename(build), level, len(compile_lines)))


{"openwrt": openwrt, "openwrt-sources": openwrt_sources, "flags": flags, "buildroot": buildroot, "yocto": yocto}[sys.argv[1]](*sys.argv[2:])
if failures:
    print("\n".join("FAIL: " + f for f in failures))
    sys.exit(1)
if sys.argv[1] in ("openwrt", "buildroot", "yocto"):
    print("%s: the installed tree matches the recipe" % sys.argv[1])
