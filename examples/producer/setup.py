# Builds the example producer against velder's public headers:
#     python setup.py build_ext --inplace
from setuptools import Extension, setup

import velder

setup(
    name="velder-producer-example",
    version="0.1.0",
    ext_modules=[
        Extension(
            "velder_producer",
            ["velder_producer.c"],
            include_dirs=[velder.get_include()],  # <velder/tidewire.h>, <velder/spsc_queue.h>
        )
    ],
)
