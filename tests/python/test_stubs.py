"""The shipped .pyi stubs describe the native module exactly: every public name, member and signature."""

import ast
import inspect
import pathlib

import pytest

import zelvor_code
from zelvor_code import _native

STUB_DIR = pathlib.Path(zelvor_code.__file__).parent
KIND = inspect.Parameter


def stub_trees():
    """_native.pyi and the stub files it star-imports from the package."""
    trees = [ast.parse((STUB_DIR / "_native.pyi").read_text())]
    for node in trees[0].body:
        if isinstance(node, ast.ImportFrom) and node.module and node.module.startswith("zelvor_code."):
            trees.append(ast.parse((STUB_DIR / (node.module.split(".", 1)[1] + ".pyi")).read_text()))
    return trees


def stub_signature(fn: ast.FunctionDef, drop_self: bool):
    a = fn.args
    params = []
    positional = [(p, KIND.POSITIONAL_ONLY) for p in a.posonlyargs] + [(p, KIND.POSITIONAL_OR_KEYWORD) for p in a.args]
    defaults = [KIND.empty] * (len(positional) - len(a.defaults)) + [ast.literal_eval(d) for d in a.defaults]
    for (p, kind), default in zip(positional, defaults):
        params.append((p.arg, kind, default))
    if a.vararg:
        params.append((a.vararg.arg, KIND.VAR_POSITIONAL, KIND.empty))
    for p, d in zip(a.kwonlyargs, a.kw_defaults):
        params.append((p.arg, KIND.KEYWORD_ONLY, KIND.empty if d is None else ast.literal_eval(d)))
    if a.kwarg:
        params.append((a.kwarg.arg, KIND.VAR_KEYWORD, KIND.empty))
    return params[1:] if drop_self else params


def runtime_signature(obj, drop_self: bool):
    params = [(p.name, p.kind, p.default) for p in inspect.signature(obj).parameters.values()]
    if drop_self:
        params = params[1:]
        # "$self" makes the receiver positional-only; the rest keep their kinds.
    return params


def members(cls_node: ast.ClassDef):
    out = {}
    for node in cls_node.body:
        if isinstance(node, ast.FunctionDef):
            # A property, or the setter of one (which takes another type than its getter gives).
            is_property = any((isinstance(d, ast.Name) and d.id == "property") or
                              (isinstance(d, ast.Attribute) and d.attr == "setter") for d in node.decorator_list)
            out[node.name] = "property" if is_property else node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            out[node.target.id] = "attribute"
    return out


def top_level():
    out = {}
    for tree in stub_trees():
        for node in tree.body:
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                assert node.name not in out, f"{node.name} is declared twice"
                out[node.name] = node
    return out


STUBS = top_level()
PUBLIC = list(_native.__all__) + ["PanicException"]


def test_stubs_name_every_public_object_and_nothing_else():
    assert sorted(STUBS) == sorted(PUBLIC)
    assert (STUB_DIR / "py.typed").exists()
    assert (STUB_DIR / "__init__.pyi").exists()


@pytest.mark.parametrize("name", [n for n in PUBLIC if callable(getattr(_native, n))
                                  and not isinstance(getattr(_native, n), type)])
def test_function_signatures_match(name):
    assert runtime_signature(getattr(_native, name), False) == stub_signature(STUBS[name], False)


@pytest.mark.parametrize("name", [n for n in PUBLIC if isinstance(getattr(_native, n), type)])
def test_class_members_and_method_signatures_match(name):
    cls = getattr(_native, name)
    declared = members(STUBS[name])
    own = {k: v for k, v in vars(cls).items() if not k.startswith("_")}
    assert sorted(own) == sorted(k for k in declared if not k.startswith("_")), name
    for member, stub in declared.items():
        value = inspect.getattr_static(cls, member)
        if stub == "property":
            assert inspect.isgetsetdescriptor(value) or isinstance(value, property), member
        elif stub == "attribute":
            assert not callable(value), member
        elif not member.startswith("__"):
            static = isinstance(value, staticmethod)
            assert static == any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in stub.decorator_list)
            assert runtime_signature(getattr(cls, member), not static) == stub_signature(stub, not static), member
        else:
            assert hasattr(cls, member), member
    assert "__init__" not in declared, name  # constructors are declared as __new__, as the classes define them
    if "__new__" in declared:  # a class with a constructor: its signature is the stub's __new__
        assert runtime_signature(cls, False) == stub_signature(declared["__new__"], True), name
