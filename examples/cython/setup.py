# Builds the Cython producer: Cython finds velder/tidewire.pxd, and the C
# compiler velder/tidewire.h, in the folder that velder.get_include() returns.
#     pip install ./examples/cython
import tempfile

from Cython.Build import cythonize
from setuptools import Extension, setup

from velder import get_include

# Every build in a fresh folder outside the source tree, the generated C
# file included (see examples/producer/setup.py).
with tempfile.TemporaryDirectory(prefix="velder-cython-build-") as build_base:
    setup(
        ext_modules=cythonize(
            [Extension("cython_producer", ["cython_producer.pyx"], include_dirs=[get_include()])],
            include_path=[get_include()],
            build_dir=build_base,
        ),
        options={"build": {"build_base": build_base}},
    )
