# The extension module is built by cffi from build_native.py; everything
# else is in pyproject.toml.
from setuptools import setup

setup(cffi_modules=["build_native.py:ffibuilder"])
