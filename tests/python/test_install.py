"""`cmake --install` puts the package beside the library, and an installed package imports with
nothing but PYTHONPATH, finds the installed library through its RPATH, and still does so when
the prefix is moved."""

import ast
import os
import shutil
import subprocess
import sys

import pytest

from conftest import SERVICE_TILE_NAME, data_file

BUILD = os.environ.get("AEROTILE_BUILD_DIR", "")

PROGRAM = f"""
import aerotile, sys
print(aerotile.quadkey(3, 4, 2))
print(aerotile.__file__)
with open({data_file('service', SERVICE_TILE_NAME)!r}, 'rb') as file:
    print(aerotile.decode_jpeg(file.read()).shape)
with open('/proc/self/maps') as maps:
    print(sorted({{line.split()[-1] for line in maps if 'libaerotile.so' in line}}))
"""


def site_packages(prefix):
    found = [root for root, dirs, _ in os.walk(prefix) if "aerotile" in dirs and
             os.path.exists(os.path.join(root, "aerotile", "__init__.py"))]
    assert len(found) == 1, found
    return found[0]


def run_installed(prefix, cwd):
    site = site_packages(prefix)
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": site, "PYTHONDONTWRITEBYTECODE": "1"}
    done = subprocess.run([sys.executable, "-c", PROGRAM], env=env, cwd=cwd, timeout=120,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert done.returncode == 0, done.stderr
    return site, done.stdout.splitlines()


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/maps")
def test_the_installed_package_imports_and_uses_the_installed_library(tmp_path):
    assert os.path.isdir(BUILD), BUILD
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL, timeout=300)
    site, lines = run_installed(prefix, tmp_path)
    assert os.path.relpath(site, prefix).split(os.sep)[0] == "lib"
    assert lines[0] == "120"
    assert lines[1].startswith(str(prefix))
    assert lines[2] == "(256, 256, 3)"
    libraries = ast.literal_eval(lines[3])
    assert len(libraries) == 1 and libraries[0].startswith(str(prefix)), libraries

    # The RPATH is relative to the module: a moved prefix still finds its own library.
    moved = tmp_path / "moved"
    shutil.move(str(prefix), str(moved))
    _, lines = run_installed(moved, tmp_path)
    assert lines[0] == "120"
    libraries = ast.literal_eval(lines[3])
    assert len(libraries) == 1 and libraries[0].startswith(str(moved)), libraries
