#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A Yocto recipe read as BitBake would read its plain assignments, and
packaged as do_package would split an install among its packages.

  recipe.py show RECIPE           the recipe's variables; fails on a name
                                  BitBake's classes do not read (a typo)
  recipe.py oecmake RECIPE        EXTRA_OECMAKE, one argument a line
  recipe.py split RECIPE D OUT    splits the install in D into OUT/<package>
                                  by FILES in PACKAGES' order; fails on a
                                  file no package takes (Yocto's
                                  installed-vs-shipped) and on a pattern of
                                  the recipe's that takes nothing
Only what this recipe uses is understood: =, ?=, +=, =+, :append, :prepend,
package overrides, inherit, comments and continued lines.
"""
import fnmatch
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
        m = re.match(r'([A-Za-z_][A-Za-z0-9_]*)((?::[^ =?+]+)*)\s*(\?\?=|\?=|\+=|=\+|\.=|=\.|=)\s*"(.*)"$', line)
        if not m:
            errors.append("line %d: not understood: %s" % (n, line))
            continue
        var, overrides, op, value = m.groups()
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
    return values, inherits, errors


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


def split(values, dest, out):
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
    if not values.get("LICENSE"):
        errors.append("no LICENSE")
    if values.get("LICENSE") != "CLOSED" and not values.get("LIC_FILES_CHKSUM"):
        errors.append("LICENSE but no LIC_FILES_CHKSUM")
    if cmd == "show":
        for key in sorted(k for k in values if k != "PACKAGES"):
            print("%s = %s" % (key, expand(values[key], values)))
        print("inherit " + " ".join(inherits))
        print("PACKAGES = " + " ".join(packages(values)))
    elif cmd == "oecmake":
        print("\n".join(expand(values.get("EXTRA_OECMAKE", ""), values).split()))
    elif cmd == "split":
        errors += split(values, sys.argv[3], sys.argv[4])
    if errors:
        print("\n".join("FAIL: " + e for e in errors))
        sys.exit(1)


main()
