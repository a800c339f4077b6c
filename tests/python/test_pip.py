"""`pip install .` from a copy of the source tree into a fresh virtual
environment builds both modules with no download; the installed modules
import and serve. `pip wheel .` then makes a wheel of the same build."""

import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest
import zipfile

from support import SERVER_PAGE, exchange, start_server_child

SOURCE = os.environ["TILVANE_SOURCE_DIR"]
SYSTEM_PYTHON = os.environ["TILVANE_PYTHON"]
TYPECHECK = os.path.join(SOURCE, "tests", "package", "typed", "typecheck.py")


class PipInstallTest(unittest.TestCase):
    def run_checked(self, *command, **kwargs):
        done = subprocess.run(command, capture_output=True, text=True, timeout=900, **kwargs)
        self.assertEqual(done.returncode, 0, "%s\n%s\n%s" % (command, done.stdout, done.stderr))
        return done.stdout

    def test_install_into_a_virtual_environment_then_serve(self):
        work = pathlib.Path(tempfile.mkdtemp(prefix="tilvane-pip-"))
        self.addCleanup(shutil.rmtree, work, True)
        clone = work / "tilvane"
        shutil.copytree(SOURCE, clone, ignore=shutil.ignore_patterns(
            "build", ".git", "node_modules", "__pycache__", "*.egg-info"))
        self.run_checked(SYSTEM_PYTHON, "-m", "venv", "--system-site-packages", str(work / "env"))
        python = str(work / "env" / "bin" / "python")
        # Nothing from the build tree or the test's environment may leak in.
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PIP_"))}
        env["CMAKE_BUILD_PARALLEL_LEVEL"] = "4"
        # What is under test is the packaging, not the code: built unoptimised.
        env["CMAKE_BUILD_TYPE"] = "Debug"
        self.run_checked(python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                         str(clone), env=env)

        where = self.run_checked(python, "-c", "import tilvane, webviewRenderer, sysconfig; "
                                 "print(sysconfig.get_path('platlib')); "
                                 "print(tilvane.__file__); print(webviewRenderer.__file__)",
                                 env=env, cwd=work).split()
        platlib = where[0]
        self.assertTrue(platlib.startswith(str(work / "env")), platlib)
        for module in where[1:]:
            self.assertEqual(os.path.dirname(module), platlib)
        for name in ("tilvane-stubs/__init__.pyi", "webviewRenderer-stubs/__init__.pyi"):
            self.assertTrue(os.path.isfile(os.path.join(platlib, name)), name)
        # A typed application sees those stubs: mypy (Debian's, through the
        # venv's system site-packages) and pyright.
        self.run_checked(python, "-B", TYPECHECK, python, env=env, cwd=work)
        self.assertTrue((work / "env" / "share" / "tilvane" / "web" / "tilvane.js").is_file())

        child, port = start_server_child(self, python=python, env=env)
        self.assertEqual(exchange(port, "GET", "/")[::2], (200, SERVER_PAGE))
        token = exchange(port, "POST", "/api",
                         json.dumps({"request": "getGlobalToken", "data": []}))[1]["global-token"]
        for request, reply in (("echo", "a|b"), ("stopper", "stopping now")):
            status, _, body = exchange(port, "POST", "/api",
                                       json.dumps({"request": request, "data": ["a", "b"]
                                                   if request == "echo" else ["now"]}),
                                       {"global-token": token})
            self.assertEqual((status, body), (200, reply))
        out, err = child.communicate(timeout=30)
        self.assertEqual(child.returncode, 0, err)

        self.run_checked(python, "-m", "pip", "wheel", "--no-build-isolation", "--no-index",
                         "--no-deps", "-w", str(work / "dist"), str(clone), env=env)
        wheels = list((work / "dist").glob("tilvane-*-cp311-abi3-linux_*.whl"))
        self.assertEqual(len(wheels), 1, os.listdir(work / "dist"))
        with zipfile.ZipFile(wheels[0]) as wheel:
            names = set(wheel.namelist())
        self.assertLessEqual({"tilvane.abi3.so", "webviewRenderer.abi3.so",
                              "tilvane-stubs/__init__.pyi", "webviewRenderer-stubs/__init__.pyi",
                              "tilvane.libs/libtilvane.so.0", "tilvane.libs/libtilvane-desktop.so"},
                             names)

    def test_a_python_without_wheel_is_told_what_it_needs(self):
        work = pathlib.Path(tempfile.mkdtemp(prefix="tilvane-nowheel-"))
        self.addCleanup(shutil.rmtree, work, True)
        # A bare venv has pip and (before Python 3.12) setuptools, never wheel.
        self.run_checked(SYSTEM_PYTHON, "-m", "venv", str(work / "env"))
        python = str(work / "env" / "bin" / "python")
        probe = subprocess.run([python, "-c", "import setuptools.command.bdist_wheel"],
                               capture_output=True)
        has_setuptools = subprocess.run([python, "-c", "import setuptools"]).returncode == 0
        if not has_setuptools or probe.returncode == 0:
            self.skipTest("this Python's venv has no setuptools, or one that makes wheels itself")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PIP_"))}
        clone = work / "tilvane"
        shutil.copytree(SOURCE, clone, ignore=shutil.ignore_patterns(
            "build", ".git", "node_modules", "__pycache__", "*.egg-info"))
        done = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                               str(clone)], capture_output=True, text=True, timeout=300, env=env,
                              cwd=work)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("needs the Python package 'wheel'", done.stdout + done.stderr)
        self.assertNotIn("invalid command", done.stdout + done.stderr)

    def test_the_build_uses_the_cpus_it_may_run_on(self):
        one = sorted(os.sched_getaffinity(0))[0]
        jobs = self.run_checked(SYSTEM_PYTHON, "-B", "-c",
                                "import os, sys; os.sched_setaffinity(0, {%d}); "
                                "sys.path.insert(0, %r); import setup; print(setup.build_jobs())"
                                % (one, SOURCE))
        self.assertEqual(jobs.strip(), "1")


if __name__ == "__main__":
    unittest.main()
