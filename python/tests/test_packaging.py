"""The package installs with pip from nothing but the sources, and builds as a Debian package."""
from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys

import pytest

import vktl
from conftest import PYTHON_DIR, SOURCE_TREE

# No pip configuration of this machine (index, find-links) may help the install.
NO_INDEX_ENV = dict(os.environ, PIP_CONFIG_FILE=os.devnull, PIP_NO_INDEX="1")


def test_version_is_the_projects():
    cmake = (SOURCE_TREE / "CMakeLists.txt").read_text()
    assert re.search(r"project\(vktl32 VERSION (\S+)", cmake).group(1) == vktl.__version__


def test_pip_install_in_a_venv_needs_no_package_index(tmp_path):
    src = tmp_path / "src"
    shutil.copytree(PYTHON_DIR, src, ignore=shutil.ignore_patterns("__pycache__", "tests", "build", "*.egg-info"))
    env_dir = tmp_path / "env"
    made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(env_dir)],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"no venv here (python3-venv missing?): {made.stderr.strip()}")
    python = env_dir / "bin" / "python"
    r = subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--no-build-isolation", str(src)],
                       capture_output=True, text=True, env=NO_INDEX_ENV, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    r = subprocess.run([str(python), "-c", "import importlib.metadata, vktl; "
                        "print(vktl.__file__, importlib.metadata.version('vktl'))"],
                       capture_output=True, text=True, cwd=tmp_path, env=NO_INDEX_ENV)
    assert r.returncode == 0, r.stderr
    where, version = r.stdout.split()
    assert where.startswith(str(env_dir)) and version == vktl.__version__


def test_debian_package(tmp_path):
    if not shutil.which("dpkg-deb"):
        pytest.skip("dpkg-deb is missing (dpkg)")
    r = subprocess.run([str(PYTHON_DIR / "build-deb.sh"), str(tmp_path / "out")], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    deb = r.stdout.strip()
    assert deb == str(tmp_path / "out" / f"python3-vktl_{vktl.__version__}_all.deb")

    fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Architecture", "Depends"],
                            capture_output=True, text=True, check=True).stdout
    assert "Package: python3-vktl" in fields and "Architecture: all" in fields
    assert re.search(r"Depends:.*\blibvktl32-1\b", fields)

    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", deb, str(root)], check=True)
    site = root / "usr/lib/python3/dist-packages"
    assert sorted(p.name for p in (site / "vktl").iterdir()) == \
        sorted(p.name for p in (PYTHON_DIR / "vktl").iterdir() if p.suffix == ".py" or p.name == "py.typed")
    # The packaged module works against the library these tests use.
    vktl.raw.load()
    env = dict(os.environ, PYTHONPATH=str(site), VKTL_LIBRARY=vktl.raw.loaded_from())
    r = subprocess.run([sys.executable, "-c", "import vktl; print(vktl.__file__, vktl.library_version())"],
                       capture_output=True, text=True, cwd=tmp_path, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(str(site))

    if not shutil.which("lintian"):
        pytest.skip("lintian is missing: the package was built but not checked")
    r = subprocess.run(["lintian", "--fail-on", "error,warning", deb], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
