"""Helpers shared by the model-framework evaluators."""

from typing import Any, Iterable, List

__all__ = ["has_method_names"]


def has_method_names(obj: Any, names: Iterable[str]) -> None:
    """Check that ``obj`` has a callable attribute for each of ``names``.

    Parameters
    ----------
    obj : object
        The model (or model wrapper) to inspect.
    names : iterable of str
        Method names; a single ``str`` counts as one name.

    Returns
    -------
    None

    Raises
    ------
    AttributeError
        If any name is missing on ``obj`` or is not callable; the message
        names every such method and the object's type.
    TypeError
        If a name is not a ``str``.

    Examples
    --------
    >>> has_method_names([], ["append", "pop"])
    >>> has_method_names([], ["predict"])
    Traceback (most recent call last):
    ...
    AttributeError: 'list' object has no method 'predict'
    """
    if isinstance(names, str):
        names = [names]
    missing: List[str] = []
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"method names must be str, not {type(name).__name__}: {name!r}")
        if name not in missing and not callable(getattr(obj, name, None)):
            missing.append(name)
    if missing:
        cls = type(obj)
        type_name = (
            cls.__qualname__ if cls.__module__ == "builtins" else f"{cls.__module__}.{cls.__qualname__}"
        )
        listed = ", ".join(repr(name) for name in missing)
        noun = "method" if len(missing) == 1 else "methods"
        raise AttributeError(f"{type_name!r} object has no {noun} {listed}")
