"""setuptools' build and metadata folders outside the source tree, so that
building or installing from it (pip install ./python) leaves it as it was.
Everything else is in pyproject.toml."""

import atexit
import os
import shutil
import tempfile

from setuptools import setup

scratch = tempfile.mkdtemp(prefix="fvmail32-build-")
atexit.register(shutil.rmtree, scratch, True)
setup(options={"build": {"build_base": os.path.join(scratch, "build")}, "egg_info": {"egg_base": scratch}})
