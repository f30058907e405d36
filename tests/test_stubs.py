"""The shipped type stub and the compiled module agree on names and signatures."""

import ast
import inspect
from pathlib import Path

import tamberlo
from support.common import FakeTransport, SessionRecorder
from tamberlo import facts, service

STUB = Path(tamberlo.__file__).with_name("service.pyi")


def stub_tree():
    return ast.parse(STUB.read_text())


def params(node):
    """(name, default source or None) for each parameter after self."""
    args = node.args.args
    defaults = [None] * (len(args) - len(node.args.defaults)) + [ast.unparse(d) for d in node.args.defaults]
    pairs = list(zip((a.arg for a in args), defaults))
    return pairs[1:] if pairs and pairs[0][0] == "self" else pairs


def runtime_params(fn, bound=False):
    sig = inspect.signature(fn)
    out = []
    for i, p in enumerate(sig.parameters.values()):
        if bound is False and i == 0 and p.name == "self":
            continue
        out.append((p.name, None if p.default is inspect.Parameter.empty else repr(p.default)))
    return out


def report_shapes():
    """{TypedDict name: its keys in order, those of its bases first} of the reports' shapes."""
    return {shape.__name__: list(shape.__annotations__) for shape in (facts.HealthReport, facts.StatusReport)}


def test_module_names_in_order():
    tree = stub_tree()
    names = []
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            names += [a.asname for a in node.names if a.asname]
        elif isinstance(node, ast.AnnAssign):
            names.append(node.target.id)
        elif isinstance(node, ast.Assign):
            names += [t.id for t in node.targets]
        elif isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.append(node.name)
    runtime = [n for n in vars(service) if not n.startswith("__") or n == "__notice__"]
    assert names == runtime


def test_functions_and_methods_match():
    tree = stub_tree()
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            assert params(node) == runtime_params(getattr(service, node.name)), node.name
        if isinstance(node, ast.ClassDef):
            cls = getattr(service, node.name)
            stub_ops = [n.name for n in node.body if isinstance(n, ast.FunctionDef) and n.name != "__init__"]
            assert stub_ops == [n for n in vars(cls) if not n.startswith("__")]
            for fn in node.body:
                if not isinstance(fn, ast.FunctionDef) or fn.name == "running":
                    continue
                target = cls if fn.name == "__init__" else getattr(cls, fn.name)
                assert params(fn) == runtime_params(target, bound=fn.name == "__init__"), fn.name


def test_report_shapes_have_the_keys_of_real_reports():
    """Each method typed as returning one of the stub's report shapes returns a dict with
    exactly the shape's keys, in its order: on a service that never started and on one with a
    recorder."""
    tree = stub_tree()
    shapes = report_shapes()
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "RecorderService")
    typed = {
        fn.name: fn.returns.id
        for fn in cls.body
        if isinstance(fn, ast.FunctionDef) and isinstance(fn.returns, ast.Name) and fn.returns.id in shapes
    }
    assert set(typed) == {"health", "status"}
    idle = service.RecorderService(object(), lambda: None, serial="S1")
    busy = service.RecorderService(object(), lambda: None, serial="S1")
    busy._recorder = SessionRecorder(
        FakeTransport(connected=True, seconds_since_message=1.0, last_message_at=100.0, host="127.0.0.1"),
        counts=(3, {"heart_beat": 3}),
        session_id=7,
    )
    for svc in (idle, busy):
        for name, shape in typed.items():
            assert list(getattr(svc, name)()) == shapes[shape], name


def test_typed_marker_ships():
    assert STUB.with_name("py.typed").exists()
