"""zelkor: the Python client SDK of the zelkor MLOps platform.

Importing the package imports nothing else: the submodules you use
(``zelkor.settings``, ``zelkor.users.callgate``, ``zelkor.workspaces.methods``,
``zelkor.inference_services.dialectory``, ...) load when you import them.

Names of the package itself, each loaded on first use:

``__version__``
    The version of the installed distribution (its metadata).
``get_joined_workspaces``
    :func:`zelkor.workspaces.methods.get_joined_workspaces`.
``set_joined_workspaces``
    :func:`zelkor.workspaces.methods.set_joined_workspace`.
"""

from typing import TYPE_CHECKING, Any, List

if TYPE_CHECKING:
    from zelkor.workspaces.methods import get_joined_workspaces
    from zelkor.workspaces.methods import set_joined_workspace as set_joined_workspaces

    __version__: str

__all__ = ["__version__", "get_joined_workspaces", "set_joined_workspaces"]

# Top-level name -> the name in zelkor.workspaces.methods. Looked up at every
# access, not cached here, so a rebinding in that module is what callers get.
_WORKSPACE_FUNCTIONS = {
    "get_joined_workspaces": "get_joined_workspaces",
    "set_joined_workspaces": "set_joined_workspace",
}


def __getattr__(name: str) -> Any:
    if name in _WORKSPACE_FUNCTIONS:
        import zelkor.workspaces.methods as methods

        return getattr(methods, _WORKSPACE_FUNCTIONS[name])
    if name == "__version__":
        from importlib import metadata

        try:
            return metadata.version(__name__)
        except metadata.PackageNotFoundError:
            raise AttributeError(
                f"module {__name__!r} has no attribute '__version__': "
                "the zelkor distribution's metadata is not installed"
            ) from None
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> List[str]:
    return sorted(set(globals()) | set(__all__))
