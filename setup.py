"""Builds the Python modules with the project's CMake build, for pip.

The two modules and libtilvane are placed in the wheel as the installed
layout has them: tilvane.abi3.so and webviewRenderer.abi3.so with their type
stubs at the top, the library in tilvane.libs/ (found through the modules'
RUNPATH, $ORIGIN/tilvane.libs), tilvane.js in share/tilvane/web/ below the
environment's prefix. CMake is configured for the interpreter that
runs this build, so the wheel fits the environment pip installs it into.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
LIBS = "tilvane.libs"
MODULES = ("tilvane", "webviewRenderer")
TYPING = ("tilvane.pyi", "webviewRenderer.pyi", "py.typed")


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(tilvane VERSION ([0-9.]+)", text).group(1)


class BuildWithCMake(build_ext):
    def run(self):
        work = pathlib.Path(self.build_temp).resolve()
        tree, stage = work / "cmake", work / "stage"
        shutil.rmtree(stage, ignore_errors=True)
        subprocess.check_call([
            "cmake", "-S", str(ROOT), "-B", str(tree), "-G", "Ninja",
            # An optimised build unless the environment asks for another.
            "-DCMAKE_BUILD_TYPE=" + (os.environ.get("CMAKE_BUILD_TYPE") or "Release"),
            "-DTILVANE_TESTS=OFF", "-DTILVANE_BENCH=OFF", "-DTILVANE_PYTHON=ON",
            "-DPython3_EXECUTABLE=" + sys.executable,
            "-DCMAKE_INSTALL_PREFIX=" + str(stage),
            "-DCMAKE_INSTALL_LIBDIR=" + LIBS,
            "-DTILVANE_PYTHON_INSTALL_DIR=.",
        ])
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(self.parallel or os.cpu_count())
        subprocess.check_call(["cmake", "--build", str(tree), "--parallel", jobs])
        subprocess.check_call(["cmake", "--install", str(tree)])

        for ext in self.extensions:
            target = pathlib.Path(self.get_ext_fullpath(ext.name))
            target.parent.mkdir(parents=True, exist_ok=True)
            # The stage links webviewRenderer to tilvane; a wheel holds files.
            shutil.copyfile(stage / "tilvane.abi3.so", target)
            shutil.copymode(stage / "tilvane.abi3.so", target)
        out = target.parent
        (out / LIBS).mkdir(exist_ok=True)
        # Only the name the modules ask for (the SONAME, the shortest
        # versioned name), as a file.
        library = min((stage / LIBS).glob("libtilvane.so.*"), key=lambda p: len(p.name))
        shutil.copyfile(library, out / LIBS / library.name)
        # The window's module, which the library loads from its own folder.
        for module in (stage / LIBS).glob("libtilvane-desktop.so"):
            shutil.copyfile(module, out / LIBS / module.name)
        for name in TYPING:
            shutil.copyfile(stage / name, out / name)


setup(
    version=project_version(),
    ext_modules=[Extension(name, sources=[], py_limited_api=True) for name in MODULES],
    cmdclass={"build_ext": BuildWithCMake},
    # Where the CMake install puts it too, below the environment's prefix.
    data_files=[("share/tilvane/web", ["web/tilvane.js"])],
    options={"bdist_wheel": {"py_limited_api": "cp311"}},
)
