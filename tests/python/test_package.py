"""The package as a script sees it: what it exports, and type stubs that say what the extension
module has, name for name and parameter for parameter."""

import ast
import os

import aerotile
import aerotile._aerotile as extension

STUB = os.path.join(os.path.dirname(aerotile.__file__), "_aerotile.pyi")


def stub():
    with open(STUB) as file:
        return ast.parse(file.read())


def parameters(function):
    """The parameter names of a pybind11 function, from the signature in its docstring."""
    signature = function.__doc__.split("\n")[0]
    inside = signature[signature.index("(") + 1:signature.rindex(") ->")]
    names, depth, current = [], 0, ""
    for character in inside + ",":
        depth += character in "([" and 1 or character in ")]" and -1 or 0
        if character == "," and depth == 0:
            names.append(current.split(":")[0].strip())
            current = ""
        else:
            current += character
    return [name for name in names if name not in ("*", "self", "")]


def test_the_stub_names_what_the_extension_has():
    tree = stub()
    functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    constants = {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)}
    public = {name for name in dir(extension) if not name.startswith("_")} | {"__version__"}
    assert public == set(functions) | set(classes) | constants
    for name, node in functions.items():
        stubbed = [a.arg for a in node.args.args + node.args.kwonlyargs]
        assert stubbed == parameters(getattr(extension, name)), name
    for name, node in classes.items():
        members = {m.name for m in node.body if isinstance(m, ast.FunctionDef)} | \
            {m.target.id for m in node.body if isinstance(m, ast.AnnAssign)}
        runtime = {m for m in vars(getattr(extension, name)) if not m.startswith("_")}
        assert members - {"__init__"} == runtime, name


def test_the_package_exports_the_extension_and_its_records():
    for name in dir(extension):
        if not name.startswith("_"):
            assert getattr(aerotile, name) is getattr(extension, name), name
    for name in ["Error", "ServiceError", "KeyRefused", "Throttled", "NoImagery", "CannotConnect",
                 "MosaicError", "DecodeError", "InvalidArgument", "Tile", "ImageryMetadata",
                 "Locations", "Settings", "TileAnswer", "MosaicLayout"]:
        assert name in aerotile.__all__, name
    for name in aerotile.__all__:
        value = getattr(aerotile, name)
        if isinstance(value, type) and issubclass(value, BaseException):
            assert issubclass(value, aerotile.Error), name
