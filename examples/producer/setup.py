# Builds the example producer against velder's public headers. The project
# is described in pyproject.toml; this file adds the extension module, whose
# include folder only an installed velder knows:
#     pip install ./examples/producer
from setuptools import Extension, setup

from velder.utils.tidewire import get_include

setup(
    ext_modules=[
        Extension(
            "velder_producer",
            ["velder_producer.c"],
            include_dirs=[get_include()],  # <velder/tidewire.h>, <velder/spsc_queue.h>
        )
    ],
)
