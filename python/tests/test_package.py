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
