# Builds the example producer against velder's public headers. The project
# is described in pyproject.toml; this file adds the extension module, whose
# include folder only an installed velder knows:
#     pip install ./examples/producer
import tempfile

from setuptools import Extension, setup

from velder.utils.tidewire import get_include

# A fresh build folder for every build, outside the source tree: setuptools
# rebuilds an extension only when its sources are newer than a build/ left
# by an earlier build, so an in-tree build/ would silently give a module
# compiled against another velder's headers.
with tempfile.TemporaryDirectory(prefix="velder-producer-build-") as build_base:
    setup(
        ext_modules=[
            Extension(
                "velder_producer",
                ["velder_producer.c"],
                include_dirs=[get_include()],  # <velder/tidewire.h>, <velder/spsc_queue.h>
            )
        ],
        options={"build": {"build_base": build_base}},
    )
