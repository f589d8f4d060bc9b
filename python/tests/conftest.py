# SPDX-License-Identifier: MIT
import glob
import os

import pytest

import zeldtu.testing

# From the tree (not installed) the plugin is named here; installed, its
# entry point has the same name and it is loaded once.
pytest_plugins = ["zeldtu.pytest_plugin", "pytester"]


def _children():
    """The pids of this process's children that are still there (zombies too)."""
    pids = []
    for path in glob.glob("/proc/%d/task/*/children" % os.getpid()):
        with open(path) as f:
            pids += [int(p) for p in f.read().split()]
    return pids


@pytest.fixture(scope="session", autouse=True)
def nothing_left_behind():
    """After the suite, every process a bench started is reaped and none of
    this process's children is left."""
    yield
    assert zeldtu.testing.running() == [], "bench processes not reaped"
    assert _children() == [], "processes left behind: %s" % _children()
