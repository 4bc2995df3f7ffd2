"""Builds the compiled part of plxclient (plxclient._plxclient) with CMake; the metadata is in
pyproject.toml. CMake builds into build-python/ (CMAKE in the environment names another
cmake)."""

import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        cmake = os.environ.get("CMAKE", "cmake")
        configure = [
            cmake, "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
            "-DPLX_BUILD_PYTHON=ON", "-DPLX_PYTHON_STATIC=ON", "-DPLX_BUILD_TESTS=OFF",
            "-DPLX_BUILD_TOOLS=OFF", f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        if shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        subprocess.run([cmake, "--build", str(build), "--target", "plx_python",
                        "--parallel", str(os.cpu_count() or 2)], check=True)
        built = sorted((build / "python" / "plxclient").glob("_plxclient*.so"))
        if not built:
            raise RuntimeError(f"CMake built no module in {build}/python/plxclient")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built[0], target)


setup(
    ext_modules=[CMakeExtension("plxclient._plxclient")],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-python"}},
)
