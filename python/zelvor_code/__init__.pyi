from zelvor_code._native import *  # noqa: F401,F403
from zelvor_code._native import PanicException as PanicException

__version__: str
