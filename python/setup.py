"""Builds the extension korveth_ulv for pip (see pyproject.toml).

The extension is the package's __init__ (korveth_ulv/__init__.*.so), so that
its stub (__init__.pyi) and py.typed lie in a package directory, where type
checkers look for them; `import korveth_ulv` is the same module as the one
CMake builds.

Where the library comes from, by KORVETH_ULV_LIBRARY:
  system   the installed one, through pkg-config (libkorveth-ulv-dev, or a
           prefix on PKG_CONFIG_PATH); its directory is recorded as the
           extension's run path unless the loader searches it anyway
  bundled  its sources from this checkout (../src), compiled into the
           extension
  unset    system when pkg-config finds korveth_ulv of this version, else
           bundled
"""

import os
import re
import shlex
import subprocess
import sys
import sysconfig
from concurrent.futures import ThreadPoolExecutor

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def fail(message):
    sys.exit("korveth_ulv: " + message)


def project_version():
    """The project's version, from the top CMakeLists.txt, else pkg-config's."""
    try:
        with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
            m = re.search(r"project\(\s*korveth_ulv\s+VERSION\s+([0-9.]+)", f.read())
        if m:
            return m.group(1)
    except OSError:
        pass
    found = pkg_config("--modversion")
    if found:
        return found.strip()
    fail("cannot tell the version: no ../CMakeLists.txt and no korveth_ulv for pkg-config")


def pkg_config(*args):
    try:
        return subprocess.run(["pkg-config", *args, "korveth_ulv"], check=True,
                              capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None


def library_sources():
    """The library's sources as the top CMakeLists.txt lists them."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"set\(korveth_sources\b(.*?)\)", text, re.S)
    if not m:
        fail("../CMakeLists.txt lists no korveth_sources")
    listed = re.sub(r"#[^\n]*", "", m.group(1)).split()
    platform = "src/PlatformWin.cpp" if os.name == "nt" else "src/PlatformPosix.cpp"
    sources = [os.path.join(ROOT, s) for s in listed + [platform]]
    missing = [s for s in sources if not os.path.isfile(s)]
    if missing or not any(s.endswith("Persistence.cpp") for s in sources):
        fail("korveth_sources in ../CMakeLists.txt names no such files: " + ", ".join(missing))
    return sources


def pybind11_include():
    try:
        import pybind11
        return pybind11.get_include()
    except ImportError:
        pass
    # Debian's pybind11-dev: the headers without the Python package.
    try:
        out = subprocess.run(["pkg-config", "--cflags-only-I", "pybind11"], check=True,
                             capture_output=True, text=True).stdout
        dirs = [a[2:] for a in shlex.split(out) if a.startswith("-I")]
    except (OSError, subprocess.CalledProcessError):
        dirs = []
    for d in dirs + ["/usr/include", "/usr/local/include"]:
        if os.path.exists(os.path.join(d, "pybind11", "pybind11.h")):
            return d
    fail("pybind11 is missing (pip install pybind11, or the pybind11-dev package)")


def extension(version):
    choice = os.environ.get("KORVETH_ULV_LIBRARY", "")
    if choice not in ("", "system", "bundled"):
        fail("KORVETH_ULV_LIBRARY must be system or bundled, not " + repr(choice))
    found = pkg_config("--modversion")
    if choice == "system" and found is None:
        fail("pkg-config finds no korveth_ulv (install libkorveth-ulv-dev, or set PKG_CONFIG_PATH)")
    system = choice == "system" or (choice == "" and found is not None and found.strip() == version)
    if not system and not os.path.isdir(os.path.join(ROOT, "src")):
        fail("no library to build against: install libkorveth-ulv-dev, or build from a checkout")

    sources = sorted(os.path.join("python", f) for f in os.listdir(HERE) if f.endswith(".cpp"))
    sources = [os.path.join(ROOT, s) for s in sources]
    # Without debug information: a wheel is for running (the debug build is
    # CMake's).
    args = dict(include_dirs=[pybind11_include()], extra_compile_args=["-std=c++17", "-g0"])
    if system:
        cflags = shlex.split(pkg_config("--cflags"))
        libs = shlex.split(pkg_config("--libs"))
        libdir = pkg_config("--variable=libdir").strip()
        args["extra_compile_args"] += cflags
        args["extra_link_args"] = libs
        default_dirs = {"/lib", "/usr/lib", "/lib64", "/usr/lib64",
                        "/usr/lib/" + (sysconfig.get_config_var("MULTIARCH") or "")}
        if os.path.realpath(libdir) not in default_dirs:
            args["runtime_library_dirs"] = [libdir]
    else:
        sources += library_sources()
        args["include_dirs"] += [os.path.join(ROOT, "include"), os.path.join(ROOT, "src")]
        args["define_macros"] = [("KORVETH_ULV_STATIC", None), ("KORVETH_ULV_BUILDING", None)]
        args["extra_compile_args"] += ["-fvisibility=hidden", "-fvisibility-inlines-hidden",
                                       "-pthread"]
        args["extra_link_args"] = ["-pthread"]
    # Paths relative to this folder, as setuptools wants them.
    sources = [os.path.relpath(s, HERE) for s in sources]
    return Extension("korveth_ulv.__init__", sources, language="c++", **args)


class BuildExt(build_ext):
    """Compiles an extension's sources side by side (one per processor, at
    most 8) instead of one after the other, and puts the stub beside it."""

    def build_extension(self, ext):
        compiler = self.compiler

        def compile_parallel(sources, output_dir=None, macros=None, include_dirs=None,
                             debug=0, extra_preargs=None, extra_postargs=None, depends=None):
            macros, objects, extra, pp_opts, build = compiler._setup_compile(
                output_dir, macros, include_dirs, sources, depends, extra_postargs)
            cc_args = compiler._get_cc_args(pp_opts, debug, extra_preargs)

            def one(obj):
                src, ext_ = build[obj]
                compiler._compile(obj, src, ext_, cc_args, extra, pp_opts)

            jobs = min(os.cpu_count() or 1, 8)
            with ThreadPoolExecutor(max_workers=jobs) as pool:
                list(pool.map(one, objects))
            return objects

        if hasattr(compiler, "_setup_compile") and hasattr(compiler, "_compile"):
            compiler.compile = compile_parallel
        super().build_extension(ext)

    def run(self):
        super().run()
        # The stub beside the extension, and the marker that says the
        # package is typed.
        package = os.path.join(self.build_lib, "korveth_ulv")
        os.makedirs(package, exist_ok=True)
        self.copy_file(os.path.join(HERE, "korveth_ulv.pyi"), os.path.join(package, "__init__.pyi"))
        with open(os.path.join(package, "py.typed"), "w", encoding="utf-8"):
            pass


version = project_version()
setup(version=version, ext_modules=[extension(version)], cmdclass={"build_ext": BuildExt})
