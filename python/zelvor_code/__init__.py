"""zelvor_code: a software-development agent runtime with a native core."""

from zelvor_code import _native
from zelvor_code._native import *  # noqa: F401,F403
from zelvor_code._native import PanicException  # noqa: F401

__version__ = _native.__version__
