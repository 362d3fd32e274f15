"""The typed stub src/python/veskari.pyi against the built module.

The stub is hand-written, so these tests keep it from drifting: the same
classes in registration order, the same bases, the same members in the same
order, constructors where the module has them, positional-only parameters of
the module's types, and properties with setters where the module has them.
"""
import ast
import os
import re
import types

import pytest

import veskari

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STUB_PATH = os.path.join(REPO, "src", "python", "veskari.pyi")

CLASSES = [
    "Client", "World", "Vehicle", "ImageResult", "ControllerReference",
    "ThrottleControllerReference", "RateControllerReference", "AttitudeControllerReference",
    "VelocityControllerReference", "PositionControllerReference", "VehicleState", "Mission",
    "MissionInfo", "BenchmarkingDescription", "ProceduralGenerationDescription",
    "BenchmarkingInterface",
]
HOOKS = ["_init", "_tick", "_cleanup"]
# What every extension module has in its namespace without defining it.
STANDARD_MODULE_ENTRIES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__",
                           "__file__", "__cached__", "__builtins__"}


def parse_stub():
    with open(STUB_PATH) as stub:
        source = stub.read()
    return ast.parse(source, STUB_PATH, feature_version=(3, 6))


STUB = parse_stub()
STUB_CLASSES = [node for node in STUB.body if isinstance(node, ast.ClassDef)]


def stub_class(name):
    return next(node for node in STUB_CLASSES if node.name == name)


def module_class(name):
    assert hasattr(veskari, name), "the module has no class {}".format(name)
    return getattr(veskari, name)


def is_dunder(name):
    return name.startswith("__") and name.endswith("__")


def stub_functions(class_node):
    """Every def of a class, also those under `if sys.version_info ...`."""
    found = []
    for node in class_node.body:
        if isinstance(node, ast.FunctionDef):
            found.append(node)
        elif isinstance(node, ast.If):
            found.extend(n for n in node.body + node.orelse if isinstance(n, ast.FunctionDef))
    return found


def decorator_names(function):
    return [ast.unparse(decorator) for decorator in function.decorator_list]


def stub_members(class_node):
    """Member names in order of first definition, dunders left out."""
    names = []
    for function in stub_functions(class_node):
        if not is_dunder(function.name) and function.name not in names:
            names.append(function.name)
    return names


def runtime_members(cls):
    # pybind11 adds dunders of its own (and, in later releases,
    # _pybind11_conduit_v1_); every other entry is something the module bound.
    return [name for name in vars(cls)
            if not is_dunder(name) and not name.startswith("_pybind11")]


def has_constructor(cls):
    # A class bound without py::init keeps pybind11's refusing slot wrapper.
    return not isinstance(vars(cls)["__init__"], types.WrapperDescriptorType)


def normalise_type(text):
    text = text.strip()
    text = re.sub(r"numpy\.ndarray\[[^\]]*\]\]", "numpy.ndarray", text)
    text = text.replace("veskari::", "").replace("veskari.", "")
    return text


def split_top_level(text):
    parts, depth, current = [], 0, ""
    for char in text:
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    if current.strip():
        parts.append(current.strip())
    return parts


def runtime_signature(doc):
    """(parameters after self as (name, type), return type) from a pybind11
    signature line such as "f(self: veskari.X, arg0: str) -> None"."""
    assert "Overloaded function" not in doc, "one signature per name"
    match = re.match(r"^\w*\((.*)\) -> (.*)$", doc.strip().splitlines()[0])
    assert match, doc
    parameters = [tuple(part.split(": ", 1)) for part in split_top_level(match.group(1))]
    return [(name, normalise_type(kind)) for name, kind in parameters[1:]], \
        normalise_type(match.group(2))


def stub_signature(function):
    arguments = function.args
    assert not (arguments.vararg or arguments.kwarg or arguments.kwonlyargs or arguments.defaults), \
        function.name
    parameters = arguments.args
    assert parameters[0].arg == "self", function.name
    return [(p.arg, ast.unparse(p.annotation)) for p in parameters[1:]], \
        ast.unparse(function.returns)


def types_match(runtime, stub):
    # pybind11 spells a list it could not name the items of as plain `list`.
    return runtime == stub or (runtime == "list" and stub.startswith("List["))


# The module as a whole.

def test_module_defines_the_sixteen_classes_in_registration_order():
    own = [name for name in vars(veskari) if name not in STANDARD_MODULE_ENTRIES]
    assert own == CLASSES


def test_stub_declares_the_module_classes_in_order():
    assert [node.name for node in STUB_CLASSES] == CLASSES
    assert [node.name for node in STUB_CLASSES] == \
        [name for name in vars(veskari) if name not in STANDARD_MODULE_ENTRIES]


def test_stub_top_level_holds_only_imports_and_classes():
    for node in STUB.body:
        assert isinstance(node, (ast.Import, ast.ImportFrom, ast.ClassDef)), ast.dump(node)


def test_stub_syntax_suits_the_oldest_supported_interpreter():
    # feature_version in parse_stub is best effort; these are the constructs
    # a stub writer reaches for and 3.6 cannot read.
    for node in ast.walk(STUB):
        if isinstance(node, ast.BinOp):
            assert not isinstance(node.op, ast.BitOr), "use Union[...], not X | Y"
        if isinstance(node, ast.Subscript) and isinstance(node.value, ast.Name):
            assert node.value.id not in {"list", "dict", "tuple", "set", "type"}, \
                "use typing's generics"
        if isinstance(node, ast.arguments):
            assert not node.posonlyargs, "mark positional-only parameters with a __ prefix"


# Class by class.

@pytest.mark.parametrize("name", CLASSES)
def test_class_bases_match(name):
    runtime_bases = [base.__name__ for base in module_class(name).__bases__
                     if base.__module__ == "veskari"]
    assert [ast.unparse(base) for base in stub_class(name).bases] == runtime_bases


@pytest.mark.parametrize("name", CLASSES)
def test_class_members_match_in_order(name):
    assert stub_members(stub_class(name)) == runtime_members(module_class(name))


@pytest.mark.parametrize("name", CLASSES)
def test_constructor_declared_exactly_where_the_module_has_one(name):
    cls = module_class(name)
    declared = [f for f in stub_functions(stub_class(name)) if f.name == "__init__"]
    assert bool(declared) == has_constructor(cls)
    if declared:
        _same_signature(declared[0], vars(cls)["__init__"].__doc__)


def _same_signature(function, doc):
    runtime_parameters, runtime_result = runtime_signature(doc)
    stub_parameters, stub_result = stub_signature(function)
    assert len(stub_parameters) == len(runtime_parameters), function.name
    for (stub_name, stub_type), (runtime_name, runtime_type) in zip(stub_parameters,
                                                                    runtime_parameters):
        # pybind11 names unnamed (positional-only) arguments argN.
        assert re.fullmatch(r"arg\d+", runtime_name), (function.name, runtime_name)
        assert stub_name.startswith("__") and not stub_name.endswith("__"), \
            (function.name, stub_name)
        assert types_match(runtime_type, stub_type), (function.name, runtime_type, stub_type)
    assert types_match(runtime_result, stub_result), (function.name, runtime_result, stub_result)


def _methods_and_properties():
    for name in CLASSES:
        if not hasattr(veskari, name):
            continue  # reported by the class-level tests
        cls = getattr(veskari, name)
        for member in runtime_members(cls):
            yield pytest.param(name, member, id="{}.{}".format(name, member))


@pytest.mark.parametrize("class_name, member", list(_methods_and_properties()))
def test_member_signature_matches(class_name, member):
    runtime = vars(module_class(class_name))[member]
    functions = [f for f in stub_functions(stub_class(class_name)) if f.name == member]
    assert functions, "{}.{} missing from the stub".format(class_name, member)
    getters = [f for f in functions if "property" in decorator_names(f)]
    setters = [f for f in functions if "{}.setter".format(member) in decorator_names(f)]
    if isinstance(runtime, property):
        assert len(getters) == 1 and len(functions) == len(getters) + len(setters)
        _, getter_result = runtime_signature(runtime.fget.__doc__)
        _, stub_result = stub_signature(getters[0])
        assert types_match(getter_result, stub_result), (getter_result, stub_result)
        assert len(setters) == (runtime.fset is not None)
        if setters:
            assert len(stub_signature(setters[0])[0]) == 1
    else:
        assert not getters and not setters and len(functions) == 1, \
            "a method, declared once"
        _same_signature(functions[0], runtime.__doc__)


def test_hooks_are_declared_on_benchmarking_interface():
    assert set(HOOKS) <= set(stub_members(stub_class("BenchmarkingInterface")))
    assert set(HOOKS) <= set(runtime_members(veskari.BenchmarkingInterface))


@pytest.mark.parametrize("name", CLASSES)
def test_buffer_protocol_declared_only_where_supported(name):
    cls = module_class(name)
    declared = any(f.name == "__buffer__" for f in stub_functions(stub_class(name)))
    try:
        instance = cls()
    except TypeError:
        # No constructor without arguments (or none at all): nothing to
        # look at, so nothing may be promised.
        assert not declared
        return
    if declared:
        assert memoryview(instance).nbytes == 0
    else:
        with pytest.raises(TypeError):
            memoryview(instance)


def test_the_build_tree_has_the_stub_beside_the_module():
    # An IDE pointed at the build tree gets the types of the module it imports.
    module_dir = os.path.dirname(veskari.__file__)
    with open(os.path.join(module_dir, "veskari.pyi")) as beside, open(STUB_PATH) as source:
        assert beside.read() == source.read()
