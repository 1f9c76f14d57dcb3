import importlib


def test_package_imports_native_module():
    pkg = importlib.import_module("zelvor_code")
    native = importlib.import_module("zelvor_code._native")
    assert pkg.__version__ == native.__version__
    assert native.__name__ == "zelvor_code._native"
