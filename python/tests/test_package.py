"""The package as its users see it: what each module exports, what help()
shows, and the metadata and license the built wheel and sdist carry."""
from __future__ import annotations

import email.parser
import importlib
import inspect
import pkgutil
import pydoc
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile

import vktl
from conftest import PYTHON_DIR, SOURCE_TREE


def test_every_module_says_what_it_exports():
    for info in pkgutil.iter_modules(vktl.__path__):
        module = importlib.import_module(f"vktl.{info.name}")
        assert hasattr(module, "__all__"), f"vktl.{info.name} has no __all__"
        missing = [name for name in module.__all__ if not hasattr(module, name)]
        assert not missing, f"vktl.{info.name}.__all__ names what it lacks: {missing}"
        # Every public class and function defined in the module is listed.
        own = {name for name, value in vars(module).items()
               if not name.startswith("_") and (inspect.isclass(value) or inspect.isfunction(value))
               and value.__module__ == module.__name__}
        assert own <= set(module.__all__), f"vktl.{info.name}.__all__ lacks {sorted(own - set(module.__all__))}"


def test_help_on_reader_shows_its_families():
    text = pydoc.render_doc(vktl.Reader, renderer=pydoc.plaintext)
    for family in ("device", "mifare", "iso14443", "iso15693"):
        assert re.search(rf"^[ |]*{family}\n[ |]+\S.*\(vktl\.{family}\)", text, re.M), family


def test_wheel_and_sdist_carry_the_license_and_metadata(tmp_path):
    src = tmp_path / "src"
    shutil.copytree(PYTHON_DIR, src, ignore=shutil.ignore_patterns("__pycache__", "tests", "build", "*.egg-info"))
    out = tmp_path / "out"

    def build(hook: str) -> str:
        # One process each: a second hook in the same process writes elsewhere.
        code = f"import sys; from setuptools import build_meta; print(build_meta.{hook}(sys.argv[1]))"
        r = subprocess.run([sys.executable, "-c", code, str(out)], cwd=src, capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stdout + r.stderr
        return r.stdout.split()[-1]

    wheel_name, sdist_name = build("build_wheel"), build("build_sdist")
    license_text = (SOURCE_TREE / "LICENSE").read_bytes()

    with zipfile.ZipFile(out / wheel_name) as wheel:
        info = f"vktl-{vktl.__version__}.dist-info"
        assert wheel.read(f"{info}/LICENSE") == license_text
        metadata = email.parser.Parser().parsestr(wheel.read(f"{info}/METADATA").decode())
    with tarfile.open(out / sdist_name) as sdist:
        member = sdist.extractfile(f"vktl-{vktl.__version__}/LICENSE")
        assert member is not None and member.read() == license_text

    assert metadata["License"] == "MIT"
    assert "License :: OSI Approved :: MIT License" in metadata.get_all("Classifier")
    assert "vktl32 authors" in metadata["Author-email"]
    urls = dict(u.split(", ", 1) for u in metadata.get_all("Project-URL"))
    assert {"Homepage", "Source", "Issues"} <= set(urls) and all(u.startswith("https://") for u in urls.values())
