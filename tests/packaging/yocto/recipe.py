#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A Yocto recipe read as BitBake would read its plain assignments, and
packaged as do_package would split an install among its packages.

  recipe.py show RECIPE S         the recipe's variables; fails on a name
                                  BitBake's classes do not read (a typo), on
                                  a licence missing or whose LIC_FILES_CHKSUM
                                  does not match the file in the sources S,
                                  and on a class inherited for nothing
  recipe.py oecmake RECIPE        EXTRA_OECMAKE with PACKAGECONFIG's
                                  options, one argument a line
  recipe.py depends RECIPE        DEPENDS with PACKAGECONFIG's
  recipe.py split RECIPE D OUT    splits the install in D into OUT/<package>
                                  by FILES in PACKAGES' order (with ptest,
                                  the recipe's files/run-ptest installed
                                  first, as do_install_ptest_base does);
                                  fails on a file no package takes (Yocto's
                                  installed-vs-shipped) and on a pattern of
                                  the recipe's that takes nothing
Only what this recipe uses is understood: =, ?=, ??=, +=, =+, :append,
:prepend, package overrides, PACKAGECONFIG[flag], inherit, comments and
continued lines.
"""
import fnmatch
import hashlib
import os
import re
import shutil
import sys

# What bitbake.conf and the classes give a recipe, for a target whose prefix
# is /usr and whose libraries are in lib.
DEFAULTS = {
    "prefix": "/usr", "exec_prefix": "/usr", "bindir": "/usr/bin", "sbindir": "/usr/sbin",
    "libexecdir": "/usr/libexec", "libdir": "/usr/lib", "base_libdir": "/lib", "includedir": "/usr/include",
    "datadir": "/usr/share", "mandir": "/usr/share/man", "docdir": "/usr/share/doc", "infodir": "/usr/share/info",
    "sysconfdir": "/etc", "localstatedir": "/var", "SOLIBS": ".so.*", "SOLIBSDEV": ".so",
}
# FILES of bitbake.conf's default packages (the part that matters here).
DEFAULT_FILES = {
    "${PN}-dbg": "/usr/lib/debug /usr/src/debug",
    "${PN}-staticdev": "${libdir}/*.a ${base_libdir}/*.a",
    "${PN}-dev": "${includedir} ${base_libdir}/lib*${SOLIBSDEV} ${libdir}/lib*${SOLIBSDEV} ${libdir}/*.la "
                 "${libdir}/pkgconfig ${datadir}/pkgconfig ${datadir}/aclocal ${libdir}/cmake ${datadir}/cmake",
    "${PN}-doc": "${docdir} ${mandir} ${infodir}",
    "${PN}-locale": "${datadir}/locale",
    "${PN}": "${bindir}/* ${sbindir}/* ${libexecdir}/* ${libdir}/lib*${SOLIBS} ${sysconfdir} ${localstatedir} "
             "${base_libdir}/*${SOLIBS} ${datadir}/${BPN} ${libdir}/${BPN}/*",
}
DEFAULT_PACKAGES = "${PN}-src ${PN}-dbg ${PN}-staticdev ${PN}-dev ${PN}-doc ${PN}-locale ${PACKAGE_BEFORE_PN} ${PN}"
# Variables a recipe may set (those the classes it inherits read), with or
# without a package override.
KNOWN = {
    "SUMMARY", "DESCRIPTION", "HOMEPAGE", "BUGTRACKER", "SECTION", "LICENSE", "LIC_FILES_CHKSUM", "SRC_URI",
    "SRCREV", "PV", "PR", "S", "B", "DEPENDS", "RDEPENDS", "RRECOMMENDS", "RSUGGESTS", "RPROVIDES",
    "RCONFLICTS", "RREPLACES", "PROVIDES", "EXTRA_OECMAKE", "OECMAKE_GENERATOR", "OECMAKE_SOURCEPATH",
    "PACKAGECONFIG", "PACKAGES", "PACKAGE_BEFORE_PN", "FILES", "ALLOW_EMPTY", "INSANE_SKIP", "BBCLASSEXTEND",
    "COMPATIBLE_HOST", "CVE_PRODUCT", "UPSTREAM_CHECK_URI", "EXTERNALSRC", "EXTERNALSRC_BUILD",
}
# ptest.bbclass: the package it adds and where its files go.
PTEST_PATH = "${libdir}/${BPN}/ptest"
CLASSES = {"cmake", "pkgconfig", "externalsrc", "ptest"}


def read(path):
    text = open(path).read().replace("\\\n", " ")
    name = os.path.basename(path)
    pn, pv = re.match(r"([^_]+)_([^_]+)\.bb$", name).groups()
    values = {"PN": pn, "BPN": pn, "PV": pv, "PACKAGES": DEFAULT_PACKAGES, "PACKAGE_BEFORE_PN": ""}
    assigns, inherits, errors = [], [], []
    for n, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        m = re.match(r"inherit\s+(.*)$", line)
        if m:
            inherits += m.group(1).split()
            continue
        m = re.match(r'([A-Za-z_][A-Za-z0-9_]*)((?::[^ =?+]+)*|\[[a-z0-9-]+\])\s*(\?\?=|\?=|\+=|=\+|\.=|=\.|=)\s*"(.*)"$',
                     line)
        if not m:
            errors.append("line %d: not understood: %s" % (n, line))
            continue
        var, overrides, op, value = m.groups()
        if overrides.startswith("[") and var != "PACKAGECONFIG":
            errors.append("line %d: a flag of %s, which no class reads" % (n, var))
        if var not in KNOWN:
            errors.append("line %d: %s is no variable a recipe sets" % (n, var))
        assigns.append((var + overrides, op, value))
    for cls in inherits:
        if cls not in CLASSES:
            errors.append("inherits %s, a class this reader does not know" % cls)
    for key, op, value in assigns:
        key = key.replace(":append", "\0append").replace(":prepend", "\0prepend")
        key, _, how = key.partition("\0")
        old = values.get(key) or ""
        if how == "append" or op == ".=":
            values[key] = old + value
        elif how == "prepend" or op == "=.":
            values[key] = value + old
        elif op == "+=":
            values[key] = (old + " " + value).strip()
        elif op == "=+":
            values[key] = (value + " " + old).strip()
        elif op in ("?=", "??="):
            values.setdefault(key, value)
        else:
            values[key] = value
    if "ptest" in inherits:
        values["PTEST_PATH"] = PTEST_PATH
        values["PACKAGES"] = "${PN}-ptest " + values["PACKAGES"]
        values.setdefault("FILES:${PN}-ptest", "${PTEST_PATH}")
    return values, inherits, errors


def packageconfig(values):
    """EXTRA_OECMAKE and DEPENDS as cmake.bbclass and base.bbclass make them
    from PACKAGECONFIG's flags: each flag's enable or disable option, and its
    build dependency when enabled."""
    enabled = expand(values.get("PACKAGECONFIG", ""), values).split()
    options, depends, errors = [], [], []
    flags = {k[len("PACKAGECONFIG["):-1]: v for k, v in values.items() if k.startswith("PACKAGECONFIG[")}
    for name in enabled:
        if name not in flags:
            errors.append("PACKAGECONFIG names %s, which has no PACKAGECONFIG[%s]" % (name, name))
    for name, value in sorted(flags.items()):
        parts = (expand(value, values).split(",") + [""] * 4)[:4]
        on = name in enabled
        options += (parts[0] if on else parts[1]).split()
        if on:
            depends += parts[2].split()
    oecmake = expand(values.get("EXTRA_OECMAKE", ""), values).split() + options
    return oecmake, expand(values.get("DEPENDS", ""), values).split() + depends, errors


def licence(values, source):
    """A licence is named, and LIC_FILES_CHKSUM's files in the sources S have
    the checksums it gives (do_populate_lic's check)."""
    lic, chk = values.get("LICENSE", ""), expand(values.get("LIC_FILES_CHKSUM", ""), values).split()
    if not lic or lic == "CLOSED":
        return ["no licence (LICENSE %r): the recipe cannot be shipped" % lic]
    if not chk:
        return ["LICENSE %s but no LIC_FILES_CHKSUM" % lic]
    errors = []
    for entry in chk:
        url, *params = entry.split(";")
        params = dict(p.split("=", 1) for p in params)
        path = os.path.join(source, url[len("file://"):])
        if not url.startswith("file://") or not os.path.isfile(path):
            errors.append("LIC_FILES_CHKSUM: no file %s in the sources" % url)
            continue
        for algo in ("md5", "sha256"):
            if algo in params and hashlib.new(algo, open(path, "rb").read()).hexdigest() != params[algo]:
                errors.append("LIC_FILES_CHKSUM: %s's %s is not %s" % (url, algo, params[algo]))
        if not ({"md5", "sha256"} & set(params)):
            errors.append("LIC_FILES_CHKSUM: %s has no md5 or sha256" % url)
    return errors


# CMake files that run pkg-config only for what the option turns on.
PKG_CONFIG_ONLY_WITH = {"wireshark_dirs.cmake": "-DZELDTU_DISSECTOR=OFF"}


def needless_classes(inherits, source, oecmake):
    """pkgconfig brings pkg-config to a build that runs it: the CMake files
    must look a module up through it (a file that does so only for an option
    the recipe turns off does not count)."""
    if "pkgconfig" not in inherits:
        return []
    for d, _, fs in os.walk(source):
        if "/build" in d or "/.git" in d:
            continue
        for f in fs:
            if PKG_CONFIG_ONLY_WITH.get(f) in oecmake:
                continue
            if f == "CMakeLists.txt" or f.endswith(".cmake"):
                if re.search(r"pkg_check_modules|pkg_search_module|FindPkgConfig|PkgConfig",
                             open(os.path.join(d, f), errors="replace").read()):
                    return []
    return ["inherits pkgconfig, but the build never runs pkg-config"]


def expand(s, values):
    for _ in range(10):
        s = re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: values.get(m.group(1)) or DEFAULTS.get(m.group(1), ""), s)
    return s


def packages(values):
    return expand(values["PACKAGES"], values).split()


def files_of(values):
    files = {}
    for pkg in packages(values):
        recipe = values.get("FILES:" + pkg)
        for key, value in values.items():
            if key.startswith("FILES:") and expand(key[6:], values) == pkg:
                recipe = value
        default = next((v for k, v in DEFAULT_FILES.items() if expand(k, values) == pkg), "")
        files[pkg] = (expand(recipe, values).split() if recipe else [], expand(default, values).split())
    return files


def takes(pattern, path):
    return fnmatch.fnmatchcase(path, pattern) or path.startswith(pattern.rstrip("/") + "/")


def split(values, inherits, recipe, dest, out):
    if "ptest" in inherits:
        ptest = os.path.join(dest, expand("${PTEST_PATH}", values).lstrip("/"))
        os.makedirs(ptest, exist_ok=True)
        shutil.copy2(os.path.join(os.path.dirname(recipe), "files", "run-ptest"), ptest)
    installed = sorted(os.path.relpath(os.path.join(d, f), dest).join(("/", ""))
                       for d, _, fs in os.walk(dest) for f in fs)
    files = files_of(values)
    owner, errors = {}, []
    for path in installed:
        for pkg, (recipe, default) in files.items():
            if any(takes(p, path) for p in recipe + default):
                owner[path] = pkg
                break
        else:
            errors.append("installed but shipped in no package: " + path)
    for pkg, (recipe, _) in files.items():
        for p in recipe:
            if not any(takes(p, path) for path in installed):
                errors.append("FILES:%s takes nothing: %s" % (pkg, p))
    for path, pkg in owner.items():
        target = os.path.join(out, pkg, path.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.join(dest, path.lstrip("/")), target, follow_symlinks=False)
        print("%-20s %s" % (pkg, path))
    return errors


def main():
    cmd, recipe = sys.argv[1], sys.argv[2]
    values, inherits, errors = read(recipe)
    if "cmake" not in inherits:
        errors.append("the recipe does not inherit cmake")
    oecmake, depends, pc_errors = packageconfig(values)
    errors += pc_errors
    if cmd == "show":
        errors += licence(values, sys.argv[3]) + needless_classes(inherits, sys.argv[3], oecmake)
        for key in sorted(k for k in values if k != "PACKAGES"):
            print("%s = %s" % (key, expand(values[key], values)))
        print("inherit " + " ".join(inherits))
        print("PACKAGES = " + " ".join(packages(values)))
        print("configure: " + " ".join(oecmake))
        print("build dependencies: " + " ".join(depends))
    elif cmd == "oecmake":
        print("\n".join(oecmake))
    elif cmd == "depends":
        print("\n".join(depends))
    elif cmd == "split":
        errors += split(values, inherits, recipe, sys.argv[3], sys.argv[4])
    if errors:
        print("\n".join("FAIL: " + e for e in errors))
        sys.exit(1)


main()
