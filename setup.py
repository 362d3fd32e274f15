"""Builds the veskari extension module with the project's own CMake build.

The module is one extension module, not a package: the wheel holds
veskari.<abi>.so with its stub veskari.pyi beside it, the pure-Python
campaign package veskari_campaign (python/), and the reference simulator
veskari-sim in bin/ with its worlds in share/veskari/worlds/ (where it looks,
relative to itself). CMake builds for the interpreter running this script, in
build-pip/ of the source tree (kept between builds, so a second install only
rebuilds what changed).
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_ROOT = os.path.join(HERE, "build-pip")
# The simulator is copied here by build_ext; install_data, which runs after
# the build, puts it in the wheel's bin/ (build_scripts would read it as text).
SIM_BINARY = os.path.join("build-pip", "bin", "veskari-sim")


def project_version():
    with open(os.path.join(HERE, "CMakeLists.txt")) as cmake_lists:
        match = re.search(r"project\(\s*veskari\s+VERSION\s+([0-9.]+)", cmake_lists.read())
    if not match:
        raise RuntimeError("no project version in CMakeLists.txt")
    return match.group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        # One CMake tree per interpreter ABI, so that builds for two
        # interpreters do not overwrite each other.
        build_dir = os.path.join(BUILD_ROOT, "cmake-" + sysconfig.get_config_var("SOABI"))
        configure = [
            "cmake", "-S", HERE, "-B", build_dir,
            "-DPython_EXECUTABLE=" + sys.executable,
            "-DCMAKE_BUILD_TYPE=" + ("Debug" if self.debug else "Release"),
            "-DVESKARI_BUILD_TESTS=OFF",
            "-DVESKARI_BUILD_SIM=ON",
            "-DVESKARI_BUILD_BENCH=OFF",
        ]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", build_dir, "--target", "veskari", "veskari-sim",
                               "-j", jobs])
        os.makedirs(os.path.dirname(os.path.join(HERE, SIM_BINARY)), exist_ok=True)
        shutil.copy2(os.path.join(build_dir, "sim", "veskari-sim"), os.path.join(HERE, SIM_BINARY))

        built = os.path.join(build_dir, "python", "veskari" + sysconfig.get_config_var("EXT_SUFFIX"))
        destination = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(destination), exist_ok=True)
        shutil.copyfile(built, destination)
        if not self.inplace:
            # Inplace builds would put the stub at the top of the source tree,
            # where it would shadow nothing but clutter; wheels carry it.
            shutil.copyfile(os.path.join(HERE, "src", "python", "veskari.pyi"),
                            os.path.join(os.path.dirname(destination), "veskari.pyi"))


setup(
    version=project_version(),
    ext_modules=[CMakeExtension("veskari")],
    cmdclass={"build_ext": CMakeBuild},
    py_modules=[],
    packages=["veskari_campaign", "veskari_campaign.report"],
    package_dir={"": "python"},
    package_data={"veskari_campaign": ["descriptions.schema.json"],
                  "veskari_campaign.report": ["templates/*"]},
    data_files=[("bin", [SIM_BINARY]),
                ("share/veskari/worlds", sorted(os.path.relpath(p, HERE) for p in
                                                glob.glob(os.path.join(HERE, "sim", "worlds", "*.json"))))],
    zip_safe=False,
    # setuptools' own scratch space (build/lib.*, bdist.*) stays out of the
    # CMake build tree build/.
    options={"build": {"build_base": os.path.join("build-pip", "setuptools")},
             "egg_info": {"egg_base": "build-pip"}},
)
