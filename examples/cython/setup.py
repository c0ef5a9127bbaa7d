# Builds the Cython producer: Cython finds velder/tidewire.pxd, and the C
# compiler velder/tidewire.h, in the folder that velder.get_include() returns
# (setuptools hands a .pyx source to Cython, with the include_dirs).
#     pip install ./examples/cython
import tempfile

from setuptools import Extension, setup

from velder import get_include

# Every build in a fresh folder outside the source tree, the generated C
# file included (see examples/producer/setup.py).
with tempfile.TemporaryDirectory(prefix="velder-cython-build-") as build_base:
    setup(
        ext_modules=[Extension("cython_producer", ["cython_producer.pyx"], include_dirs=[get_include()])],
        options={"build": {"build_base": build_base}, "build_ext": {"cython_c_in_temp": "1"}},
    )
