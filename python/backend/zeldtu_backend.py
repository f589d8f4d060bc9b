# SPDX-License-Identifier: MIT
"""The package's build backend (PEP 517, with PEP 660's editable installs).

It needs nothing that is not in Python itself, so that `pip install ./python`
works in a fresh virtual environment with no network: pip's isolated build
environment would otherwise have to download a backend.  It builds the one
thing this pure-Python package needs, a py3-none-any wheel of zeldtu/, and an
sdist, from the [project] table of pyproject.toml (Python 3.11's tomllib, or
tomli where it is installed); the version is zeldtu/__init__.py's.
"""
from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import time
import zipfile
from typing import Any, Dict, List, Optional, Tuple

try:
    import tomllib
except ImportError:  # Python before 3.11
    import tomli as tomllib  # type: ignore[no-redef]

__all__ = ["build_wheel", "build_sdist", "build_editable", "get_requires_for_build_wheel",
           "get_requires_for_build_sdist", "get_requires_for_build_editable"]

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "zeldtu"
# The licence's text: beside pyproject.toml in an sdist, at the source tree's
# top otherwise.
LICENSE_PLACES = ("LICENSE", os.path.join("..", "LICENSE"))
SDIST_TOP = ("pyproject.toml", "README.md", "backend", "tests", PACKAGE)


def _project() -> Dict[str, Any]:
    with open(os.path.join(HERE, "pyproject.toml"), "rb") as f:
        project = dict(tomllib.load(f)["project"])
    with open(os.path.join(HERE, PACKAGE, "__init__.py"), encoding="utf-8") as f:
        m = re.search(r'^__version__ = "([^"]+)"$', f.read(), re.M)
    if m is None:
        raise RuntimeError("no __version__ in %s/__init__.py" % PACKAGE)
    project["version"] = m.group(1)
    return project


def _license_text() -> Optional[bytes]:
    for place in LICENSE_PLACES:
        path = os.path.join(HERE, place)
        if os.path.exists(path):
            with open(path, "rb") as f:
                return f.read()
    return None


def _metadata(project: Dict[str, Any]) -> bytes:
    lines = ["Metadata-Version: 2.1", "Name: %s" % project["name"], "Version: %s" % project["version"],
             "Summary: %s" % project.get("description", "")]
    if "license" in project:
        lines.append("License: %s" % project["license"].get("text", ""))
    lines += ["Classifier: %s" % c for c in project.get("classifiers", [])]
    if "requires-python" in project:
        lines.append("Requires-Python: %s" % project["requires-python"])
    lines += ["Requires-Dist: %s" % d for d in project.get("dependencies", [])]
    for extra, deps in project.get("optional-dependencies", {}).items():
        lines.append("Provides-Extra: %s" % extra)
        lines += ['Requires-Dist: %s; extra == "%s"' % (d, extra) for d in deps]
    for label, url in project.get("urls", {}).items():
        lines.append("Project-URL: %s, %s" % (label, url))
    readme = project.get("readme")
    body = ""
    if readme:
        lines.append("Description-Content-Type: text/markdown")
        with open(os.path.join(HERE, readme), encoding="utf-8") as f:
            body = f.read()
    return ("\n".join(lines) + "\n\n" + body).encode()


def _entry_points(project: Dict[str, Any]) -> bytes:
    out = []
    for group, points in project.get("entry-points", {}).items():
        out.append("[%s]" % group)
        out += ["%s = %s" % (name, target) for name, target in points.items()]
        out.append("")
    return "\n".join(out).encode()


def _package_files() -> List[Tuple[str, str]]:
    """(path in the archive, path on disk) of the package's files."""
    found = []
    for root, dirs, files in os.walk(os.path.join(HERE, PACKAGE)):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith((".py", ".typed")):
                path = os.path.join(root, name)
                found.append((os.path.relpath(path, HERE).replace(os.sep, "/"), path))
    return found


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def _wheel(directory: str, contents: List[Tuple[str, bytes]], project: Dict[str, Any]) -> str:
    name = "%s-%s" % (project["name"].replace("-", "_"), project["version"])
    info = name + ".dist-info"
    contents = list(contents) + [
        (info + "/METADATA", _metadata(project)),
        (info + "/WHEEL", b"Wheel-Version: 1.0\nGenerator: zeldtu_backend\nRoot-Is-Purelib: true\nTag: py3-none-any\n"),
        (info + "/entry_points.txt", _entry_points(project)),
    ]
    license_text = _license_text()
    if license_text is not None:
        contents.append((info + "/LICENSE", license_text))
    record = [_record_line(n, d) for n, d in contents] + [info + "/RECORD,,"]
    contents.append((info + "/RECORD", ("\n".join(record) + "\n").encode()))
    filename = name + "-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(directory, filename), "w", zipfile.ZIP_DEFLATED) as z:
        for n, d in contents:
            z.writestr(zipfile.ZipInfo(n, date_time=(1980, 1, 1, 0, 0, 0)), d)
    return filename


def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                metadata_directory: Optional[str] = None) -> str:
    """PEP 517: the wheel of zeldtu/."""
    contents = []
    for arcname, path in _package_files():
        with open(path, "rb") as f:
            contents.append((arcname, f.read()))
    return _wheel(wheel_directory, contents, _project())


def build_editable(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                   metadata_directory: Optional[str] = None) -> str:
    """PEP 660: a wheel whose .pth puts this source tree on the path."""
    return _wheel(wheel_directory, [(PACKAGE + "_editable.pth", (HERE + "\n").encode())], _project())


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, Any]] = None) -> str:
    """PEP 517: the package's sources, with PKG-INFO and the licence."""
    project = _project()
    top = "%s-%s" % (project["name"], project["version"])
    filename = top + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        def add_bytes(name: str, data: bytes) -> None:
            info = tarfile.TarInfo(top + "/" + name)
            info.size, info.mtime, info.mode = len(data), int(time.time()), 0o644
            tar.addfile(info, io.BytesIO(data))

        for name in SDIST_TOP:
            tar.add(os.path.join(HERE, name), top + "/" + name,
                    filter=lambda t: None if "__pycache__" in t.name or t.name.endswith(".pyc") else t)
        license_text = _license_text()
        if license_text is not None and not os.path.exists(os.path.join(HERE, "LICENSE")):
            add_bytes("LICENSE", license_text)
        add_bytes("PKG-INFO", _metadata(project))
    return filename


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    """PEP 517: nothing beyond Python."""
    return []


get_requires_for_build_sdist = get_requires_for_build_wheel
get_requires_for_build_editable = get_requires_for_build_wheel
