# Builds the pybind11 producer against velder's public headers.
#     pip install ./examples/pybind11
import tempfile

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup

from velder import get_include

# Every build in a fresh folder outside the source tree (see
# examples/producer/setup.py).
with tempfile.TemporaryDirectory(prefix="velder-pybind11-build-") as build_base:
    setup(
        ext_modules=[
            Pybind11Extension("pybind11_producer", ["pybind11_producer.cpp"], include_dirs=[get_include()],
                              cxx_std=17)
        ],
        options={"build": {"build_base": build_base}},
    )
