"""Builds the Python modules with the project's CMake build, for pip.

The two modules and libtilvane are placed in the wheel as the installed
layout has them: tilvane.abi3.so and webviewRenderer.abi3.so at the top with
their types in the stub-only packages tilvane-stubs/ and webviewRenderer-stubs/
(where mypy and pyright look for a compiled module's types), the library in
tilvane.libs/ (found through the modules' RUNPATH, $ORIGIN/tilvane.libs),
tilvane.js in share/tilvane/web/ below the environment's prefix. CMake is
configured for the interpreter that runs this build, so the wheel fits the
environment pip installs it into.

`pip install --no-build-isolation .` uses the interpreter's own setuptools
and, where setuptools is older than 70.1, the `wheel` package: an interpreter
without it (pyenv, conda, uv) needs `python -m pip install setuptools wheel`
first.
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


def build_jobs():
    """As many compilers as CPUs this process may run on (taskset, cgroups)."""
    return len(os.sched_getaffinity(0))


def can_build_wheels():
    """setuptools 70.1 and later make wheels themselves; older ones need `wheel`."""
    try:
        import setuptools.command.bdist_wheel  # noqa: F401
        return True
    except ImportError:
        pass
    try:
        import wheel.bdist_wheel  # noqa: F401
        return True
    except ImportError:
        return False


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
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(self.parallel or build_jobs())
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
        for module in MODULES:
            stubs = module + "-stubs"
            shutil.rmtree(out / stubs, ignore_errors=True)
            shutil.copytree(stage / stubs, out / stubs)


if __name__ == "__main__":
    # pip asks for the metadata (dist_info) and then the wheel: both make a wheel.
    if {"bdist_wheel", "dist_info", "editable_wheel"} & set(sys.argv) and not can_build_wheels():
        sys.exit("error: building tilvane's wheel needs the Python package 'wheel' "
                 "(or setuptools 70.1 or later) in the interpreter that runs pip: "
                 "python -m pip install wheel (Debian: apt install python3-wheel)")
    setup(
        version=project_version(),
        ext_modules=[Extension(name, sources=[], py_limited_api=True) for name in MODULES],
        cmdclass={"build_ext": BuildWithCMake},
        # Where the CMake install puts it too, below the environment's prefix.
        data_files=[("share/tilvane/web", ["web/tilvane.js"])],
        options={"bdist_wheel": {"py_limited_api": "cp311"}},
    )
