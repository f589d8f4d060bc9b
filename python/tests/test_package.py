# SPDX-License-Identifier: MIT
"""The package installs as the README says: pip install ./python in a fresh
virtual environment, with no network."""
import os
import subprocess
import sys
import venv
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[1]


def can_make_venvs():
    try:
        import ensurepip  # noqa: F401
    except ImportError:
        return False
    return True


@pytest.mark.skipif(not can_make_venvs(), reason="needs the venv module with ensurepip (Debian's python3-venv)")
@pytest.mark.parametrize("editable", [False, True], ids=["install", "editable"])
def test_pip_installs_in_a_fresh_venv_with_no_network(tmp_path, editable):
    env_dir = tmp_path / "venv"
    venv.create(env_dir, with_pip=True)
    python = env_dir / "bin" / "python"
    # No index: any download pip would try fails at once rather than waits.
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONPATH="")
    subprocess.run([str(python), "-m", "pip", "install", "-q"] + (["-e"] if editable else []) + [str(SOURCE)],
                   check=True, env=env, cwd=tmp_path, timeout=300)
    shown = subprocess.run([str(python), "-c", """
import importlib.metadata as m, os, zeldtu
print(zeldtu.__file__)
print(m.version("zeldtu"), m.metadata("zeldtu")["License"])
print([e.value for e in m.entry_points(group="pytest11")])
print(os.path.exists(os.path.join(os.path.dirname(zeldtu.__file__), "py.typed")))
print(m.metadata("zeldtu").get_all("Requires-Dist"))
"""], check=True, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=60).stdout.splitlines()
    where, (version, licence), plugins, typed, requires = Path(shown[0]), shown[1].split(), shown[2], shown[3], shown[4]
    assert (where.parent == SOURCE / "zeldtu") == editable
    assert version == __import__("zeldtu").__version__ and licence == "MIT"
    assert plugins == "['zeldtu.pytest_plugin']" and typed == "True"
    assert 'pytest>=7; extra == "pytest"' in requires


PUBLIC_MODULES = ["zeldtu", "zeldtu.link", "zeldtu.aio", "zeldtu.testing", "zeldtu.pytest_plugin", "zeldtu.constants"]


def public_functions():
    """(name, function) of every public function and method of the package."""
    import importlib
    import inspect
    for module_name in PUBLIC_MODULES:
        module = importlib.import_module(module_name)
        yield module_name, module
        for name in getattr(module, "__all__", [n for n in dir(module) if not n.startswith("_")]):
            obj = getattr(module, name)
            if getattr(obj, "__module__", None) != module_name:
                continue
            if inspect.isfunction(obj):
                yield "%s.%s" % (module_name, name), obj
            elif inspect.isclass(obj):
                yield "%s.%s" % (module_name, name), obj
                for attr, value in vars(obj).items():
                    if isinstance(value, property):
                        value = value.fget
                    if inspect.isfunction(value) and (not attr.startswith("_") or attr == "__init__"):
                        yield "%s.%s.%s" % (module_name, name, attr), value


def test_every_public_name_has_a_docstring_and_type_hints():
    import inspect
    undocumented, unhinted = [], []
    for name, obj in public_functions():
        if not name.endswith("__init__") and not inspect.getdoc(obj):
            undocumented.append(name)
        if inspect.isfunction(obj):
            sig = inspect.signature(obj)
            if sig.return_annotation is inspect.Signature.empty or any(
                    p.annotation is inspect.Parameter.empty for p in sig.parameters.values() if p.name != "self"):
                unhinted.append(name)
    assert (undocumented, unhinted) == ([], [])


@pytest.mark.skipif(subprocess.run([sys.executable, "-m", "mypy", "--version"], capture_output=True).returncode != 0,
                    reason="needs mypy (Debian's python3-mypy)")
def test_the_package_type_checks():
    result = subprocess.run([sys.executable, "-m", "mypy", "--ignore-missing-imports", "--no-incremental",
                             "--cache-dir", os.devnull, str(SOURCE / "zeldtu")], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout
