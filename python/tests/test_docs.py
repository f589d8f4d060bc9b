# SPDX-License-Identifier: MIT
"""The pytest benches the READMEs give, run as a reader would copy them."""
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOCS = [ROOT / "README.md", ROOT / "python" / "README.md"]


def bench_examples():
    found = []
    for doc in DOCS:
        if doc.exists():
            blocks = re.findall(r"```python\n(.*?)```", doc.read_text(), re.S)
            found += [pytest.param(b, id="%s-%d" % (doc.parent.name, i)) for i, b in enumerate(blocks) if "def test_" in b]
    return found


def test_every_readme_has_a_bench():
    assert {p.id.rsplit("-", 1)[0] for p in bench_examples()} == {ROOT.name, "python"}


@pytest.mark.parametrize("code", bench_examples())
def test_readme_bench_passes(pytester, code):
    if "import zeldtu" not in code:
        code = "import zeldtu\n" + code
    pytester.makepyfile(code)
    result = pytester.runpytest("-p", "zeldtu.pytest_plugin", "-p", "no:cacheprovider")
    result.assert_outcomes(passed=code.count("\ndef test_") + code.startswith("def test_"))
