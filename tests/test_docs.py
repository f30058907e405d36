"""Every public name of the host layer says what it is: the API reference is made from these
docstrings (./run docs)."""

from __future__ import annotations

import importlib
import inspect
import pkgutil

import tamberlo


def public_names():
    """(qualified name, object) of every module of the package and every public class, function,
    method and property defined in it (the compiled module has its own test of its stub)."""
    for info in pkgutil.walk_packages(tamberlo.__path__, "tamberlo."):
        if info.name in ("tamberlo.__main__", "tamberlo.service"):
            continue
        module = importlib.import_module(info.name)
        yield info.name, module
        for name, obj in vars(module).items():
            if name.startswith("_") or getattr(obj, "__module__", None) != info.name:
                continue
            if inspect.isfunction(obj):
                yield f"{info.name}.{name}", obj
            elif inspect.isclass(obj):
                yield f"{info.name}.{name}", obj
                for member, value in vars(obj).items():
                    if not member.startswith("_") and (inspect.isfunction(value) or isinstance(value, property)):
                        yield f"{info.name}.{name}.{member}", value


def own_doc(obj) -> str | None:
    # A class's docstring is its own, not one inherited from a base.
    return vars(obj).get("__doc__") if inspect.isclass(obj) else obj.__doc__


def test_every_public_name_of_the_host_layer_has_a_docstring():
    names = list(public_names())
    assert "tamberlo.storage.Storage" in dict(names) and "tamberlo.cli.record" in dict(names)  # the walk found them
    lacking = [name for name, obj in names if not (own_doc(obj) or "").strip()]
    assert lacking == []
