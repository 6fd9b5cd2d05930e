"""Builds the earshot package: the detector library compiled from this
repository's sources into one extension module (earshot._earshot) with
pybind11, and the pure-Python layer over it.

Offline, from Debian's packages (python3-pybind11, python3-numpy,
python3-setuptools, python3-wheel); see docs/python.md:

    pip install ./python                  # in a venv made with --system-site-packages
    pip wheel --no-deps -w dist ./python  # a wheel

KISS FFT's source comes from third_party/kissfft (scripts/setup fetches it)
or from the directory named by KISSFFT_SOURCE_DIR.
"""
import glob
import os
import re

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def stub(path):
    """A one-line source under python/build that includes `path`: setuptools
    places objects beside their sources' relative paths, which must not
    leave the build directory."""
    os.makedirs(os.path.join(HERE, "build", "sources"), exist_ok=True)
    name = os.path.relpath(path, ROOT).replace(os.sep, "_").replace("..", "up")
    out = os.path.join("build", "sources", name)
    text = f'#include "{os.path.abspath(path)}"\n'
    full = os.path.join(HERE, out)
    if not os.path.exists(full) or open(full).read() != text:
        with open(full, "w") as f:
            f.write(text)
    return out


def library_sources():
    sources = []
    for folder in ("detector", "model", "dsp"):
        sources += sorted(glob.glob(os.path.join(ROOT, folder, "*.cpp")))
    return [stub(s) for s in sources]


def kissfft_dir():
    path = os.environ.get("KISSFFT_SOURCE_DIR") or os.path.join(ROOT, "third_party", "kissfft")
    if not os.path.isfile(os.path.join(path, "kiss_fftr.c")):
        raise SystemExit(f"KISS FFT source not found in {path}: run scripts/setup, or set "
                         "KISSFFT_SOURCE_DIR to a directory holding kiss_fft.c and kiss_fftr.c")
    return path


def version():
    with open(os.path.join(ROOT, "detector", "earshot.h")) as header:
        return re.search(r'#define EARSHOT_VERSION "([0-9.]+)"', header.read()).group(1)


kiss = kissfft_dir()
extension = Pybind11Extension(
    "earshot._earshot",
    ["src/binding.cpp"] + library_sources(),
    include_dirs=[ROOT, kiss],
    define_macros=[("FIXED_POINT", "16"), ("EARSHOT_STATIC", "1")],
    # The library's objects stay private to the module (it exports only
    # PyInit__earshot), as they do in libearshot.
    extra_compile_args=["-O2", "-fvisibility=hidden"],
    libraries=["kissfft_q15"],
    cxx_std=17,
)

setup(
    name="earshot",
    version=version(),
    description="Earshot wake-word engine: detect a trigger phrase in 16-bit audio",
    packages=["earshot"],
    package_data={"earshot": ["py.typed", "*.pyi"]},
    # KISS FFT is C: built apart, with its own flags, and linked in.
    libraries=[("kissfft_q15", {
        "sources": [stub(os.path.join(kiss, "kiss_fft.c")), stub(os.path.join(kiss, "kiss_fftr.c"))],
        "include_dirs": [kiss],
        "macros": [("FIXED_POINT", "16")],
        "cflags": ["-O2", "-fPIC", "-fvisibility=hidden"],
    })],
    ext_modules=[extension],
    cmdclass={"build_ext": build_ext},
    install_requires=["numpy"],
    python_requires=">=3.9",
    zip_safe=False,
)
