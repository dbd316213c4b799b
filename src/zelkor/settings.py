"""Settings of the zelkor SDK: one shared, mutable object, ``settings``.

The settings are read once, when this module is first imported, from two
sources; for each key the first source that gives a non-empty value wins:

1. the process environment;
2. the user's zelkor .env file;
3. the default (below).

An empty value (``KEY=`` in the file, or an environment variable set to the
empty text) counts as unset.

The .env file
    ``ZELKOR_DOTENV_PATH``, or ``.env`` in the per-user zelkor configuration
    folder (never the working directory); its place, format and rewriting
    are described in :mod:`zelkor.common.dotenv`, and
    :func:`zelkor.common.utils.save_settings_to_dotenv` writes the same file.

Keys (environment variable or .env key = attribute of ``settings``):

``ZELKOR_API_PROTOCOL``
    Scheme of the platform's REST server, default ``"https"``.
``ZELKOR_API_SERVER_URL``
    Host (and optional port and path prefix) of the REST server, without the
    scheme, e.g. ``"zelkor.example.com"``; default ``None``.
``ZELKOR_SDK_TOKEN``
    The SDK token of the logged-in user, or ``None``. Secret: never shown in
    a repr.
``ZELKOR_SDK_TOKEN_ORIGIN``
    The server the token was issued for, as ``"scheme://host:port"``
    (:func:`url_origin`); the request client sends the token to that server
    only. Assigning ``ZELKOR_SDK_TOKEN`` records the server configured at that
    moment (``ZELKOR_API_PROTOCOL`` and ``ZELKOR_API_SERVER_URL``), as does
    loading a token whose source names no origin (a file written before the
    origin was kept); a token held while no server is configured belongs to
    the first one configured. Assign this attribute after the token to name
    another server.
``ZELKOR_WORKSPACE_ID``
    The selected workspace's id, as decimal text, or ``None``.
``ZELKOR_API_TIMEOUT``
    Time-out of one REST request in seconds (a positive number), or ``None``
    for the request client's default (30 s): a deadline for the whole
    request, reading the reply included.
``ZELKOR_API_MAX_RESPONSE_BYTES``
    Largest reply the request client accepts, in bytes after decompression
    (a positive whole number), or ``None`` for its default (16 MiB).
``ZELKOR_MLFLOW_MAX_LIST_PAGES``
    At most how many pages of an object-store listing the artifact size reads
    (a positive whole number; 1,000 by default, a million objects) before it
    gives up on a store that does not stop handing out pages.
``ZELKOR_MLFLOW_STORAGE_URL``, ``ZELKOR_MLFLOW_ACCESS_KEY_ID``, ``ZELKOR_MLFLOW_SECRET_ACCESS_KEY``
    The MLflow model registry's object store: its endpoint URL and its
    credentials (the secret key is never shown in a repr). When at least one
    of the three is set, ``settings.model_registry`` is a
    :class:`ModelRegistrySettings` whose ``data`` is an
    :class:`MLFlowModelRegistryData` holding them (a missing one is
    ``None``: boto3 then falls back to its own defaults); otherwise
    ``settings.model_registry`` is ``None``.

All attributes are plain attributes: assign them to change the settings of
the running process, and call
:func:`zelkor.common.utils.save_settings_to_dotenv` to keep them.
:meth:`Settings.reload` reads both sources again into the same object.

Each load remembers every key's value and where it came from ("env",
"file" or "default"); a key that the process assigns, or whose value it
changes, counts as "set" until it is saved (:meth:`Settings.source_of`).
A save writes only the keys that are "set", so a value that came from the
environment alone (a CI secret, say) stays out of the file unless the
process sets it.
"""

import os
import warnings
from typing import Callable, Dict, FrozenSet, Iterable, Mapping, NamedTuple, Optional, TypeVar, Union
from urllib.parse import urlsplit

# The file's names stay importable from here for callers that read it through the settings.
from zelkor.common.dotenv import DOTENV_PATH_ENV_VAR, DotenvEntry, get_dotenv_path, parse_dotenv, read_dotenv, read_dotenv_text
from zelkor.common.secrets import MASK, Secret, is_masked_field, is_secret_name, wrap

_PathLike = Union[str, "os.PathLike[str]"]
#: A setting's value as saved: text, a wrapped secret, or None for unset.
_Value = Union[str, Secret, None]

__all__ = [
    "DOTENV_PATH_ENV_VAR", "DotenvEntry", "MLFLOW_KEYS", "MLFlowModelRegistryData", "OWNED_KEYS", "ModelRegistrySettings", "Settings",
    "get_dotenv_path", "parse_dotenv", "read_dotenv", "read_dotenv_text", "settings", "url_origin",
]

DEFAULT_API_PROTOCOL = "https"
DEFAULT_MLFLOW_MAX_LIST_PAGES = 1000

_MLFLOW_STORAGE_URL = "ZELKOR_MLFLOW_STORAGE_URL"
_MLFLOW_ACCESS_KEY_ID = "ZELKOR_MLFLOW_ACCESS_KEY_ID"
_MLFLOW_SECRET_ACCESS_KEY = "ZELKOR_MLFLOW_SECRET_ACCESS_KEY"

#: Plain keys: attribute name == key.
_PLAIN_KEYS = (
    "ZELKOR_API_PROTOCOL",
    "ZELKOR_API_SERVER_URL",
    "ZELKOR_SDK_TOKEN",
    "ZELKOR_SDK_TOKEN_ORIGIN",
    "ZELKOR_WORKSPACE_ID",
    "ZELKOR_API_TIMEOUT",
    "ZELKOR_API_MAX_RESPONSE_BYTES",
    "ZELKOR_MLFLOW_MAX_LIST_PAGES",
)
#: The model registry's three keys, in the order of MLFlowModelRegistryData's fields.
MLFLOW_KEYS = (_MLFLOW_STORAGE_URL, _MLFLOW_ACCESS_KEY_ID, _MLFLOW_SECRET_ACCESS_KEY)

#: Every key that the settings read and that save_settings_to_dotenv writes.
OWNED_KEYS = _PLAIN_KEYS + MLFLOW_KEYS

def _shown(name: str, value: object) -> str:
    """``name=value`` as a repr shows it: the value of a secret masked, a missing one (None) visible."""
    return f"{name}={repr(MASK) if is_masked_field(name, value) else repr(value)}"


class MLFlowModelRegistryData:
    """Connection data of an MLflow model registry's S3-compatible store.

    ``storage_url`` is the object store's endpoint URL, ``access_key_id`` and
    ``secret_access_key`` its credentials. The secret key never appears in
    the repr.
    """

    __slots__ = ("storage_url", "access_key_id", "secret_access_key")

    def __init__(
        self,
        storage_url: Optional[str] = None,
        access_key_id: Optional[str] = None,
        secret_access_key: Optional[str] = None,
    ) -> None:
        self.storage_url = storage_url
        self.access_key_id = access_key_id
        self.secret_access_key = secret_access_key

    def __repr__(self) -> str:
        return f"{type(self).__name__}({', '.join(_shown(name, getattr(self, name)) for name in self.__slots__)})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, MLFlowModelRegistryData):
            return NotImplemented
        return all(getattr(self, name) == getattr(other, name) for name in self.__slots__)

    __hash__ = None  # type: ignore[assignment]  # mutable


class ModelRegistrySettings:
    """The configured model registry: ``data`` is its connection data or None."""

    __slots__ = ("data",)

    def __init__(self, data: Optional[MLFlowModelRegistryData] = None) -> None:
        self.data = data

    def __repr__(self) -> str:
        return f"{type(self).__name__}(data={self.data!r})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, ModelRegistrySettings):
            return NotImplemented
        return self.data == other.data

    __hash__ = None  # type: ignore[assignment]  # mutable


# --------------------------------------------------------------------------
# The settings object
# --------------------------------------------------------------------------


_DEFAULT_PORTS = {"http": 80, "https": 443}
_TOKEN_KEY = "ZELKOR_SDK_TOKEN"
_TOKEN_ORIGIN_KEY = "ZELKOR_SDK_TOKEN_ORIGIN"
_SERVER_KEYS = ("ZELKOR_API_PROTOCOL", "ZELKOR_API_SERVER_URL")


def url_origin(url: object) -> Optional[str]:
    """The origin of an http or https URL: ``"scheme://host:port"``.

    Scheme and host are lower-cased and the default port is written out, so
    two URLs of the same server give the same text (an IPv6 host keeps its
    brackets). Anything else (not text, another scheme, no host, a port that
    is not a number from 0 to 65535) gives None.
    """
    if not isinstance(url, str):
        return None
    try:
        parts = urlsplit(url)
        port = parts.port
    except ValueError:
        return None
    scheme = parts.scheme.lower()
    host = parts.hostname
    if scheme not in _DEFAULT_PORTS or not host:
        return None
    if ":" in host:
        host = f"[{host}]"
    return f"{scheme}://{host}:{_DEFAULT_PORTS[scheme] if port is None else port}"


_Number = TypeVar("_Number", int, float)


def _parse_positive(key: str, raw: Optional[str], convert: Callable[[str], _Number], expected: str) -> Optional[_Number]:
    """``raw`` converted, or None (with a warning) unless it is a positive finite number."""
    if raw is None:
        return None
    try:
        value: Optional[_Number] = convert(raw)
    except ValueError:
        value = None
    if value is None or not 0 < value < float("inf"):
        warnings.warn(f"zelkor: ignoring {key}={raw!r}: expected {expected}", RuntimeWarning, stacklevel=3)
        return None
    return value


def _saved_form(key: str, value: object) -> _Value:
    """A setting's value as a save takes it: text, a secret's wrapped, or None."""
    if value is None or isinstance(value, Secret):
        return value
    return Secret(str(value)) if is_secret_name(key) else str(value)


class _Loaded(NamedTuple):
    """A key's value as loaded or last saved (text, None: unset) and its source."""

    value: _Value
    source: str


class Settings:
    """The SDK's settings; see the module docstring for keys and sources.

    The SDK token and the registry's secret key never appear in the repr.
    """

    ZELKOR_API_PROTOCOL: Optional[str]
    ZELKOR_API_SERVER_URL: Optional[str]
    ZELKOR_SDK_TOKEN: Optional[str]
    ZELKOR_SDK_TOKEN_ORIGIN: Optional[str]
    ZELKOR_WORKSPACE_ID: Optional[str]
    ZELKOR_API_TIMEOUT: Optional[float]
    ZELKOR_API_MAX_RESPONSE_BYTES: Optional[int]
    ZELKOR_MLFLOW_MAX_LIST_PAGES: int
    model_registry: Optional[ModelRegistrySettings]

    def __init__(self, environ: Optional[Mapping[str, str]] = None, dotenv_path: Optional[_PathLike] = None) -> None:
        self.reload(environ=environ, dotenv_path=dotenv_path)

    def reload(self, environ: Optional[Mapping[str, str]] = None, dotenv_path: Optional[_PathLike] = None) -> "Settings":
        """Read the environment (or ``environ``) and the .env file again.

        Every attribute is reset from the sources, so values assigned in the
        process and not saved are lost; each key's value and source are
        remembered anew (:meth:`source_of`). Returns the object itself.
        """
        env = os.environ if environ is None else environ
        if dotenv_path is None:
            dotenv_path = get_dotenv_path(env)
        file_values = read_dotenv(dotenv_path)

        def pick(key: str) -> Optional[str]:
            for source in (env, file_values):
                value = source.get(key)
                if value:
                    return value
            return None

        self.ZELKOR_API_PROTOCOL = pick("ZELKOR_API_PROTOCOL") or DEFAULT_API_PROTOCOL
        self.ZELKOR_API_SERVER_URL = pick("ZELKOR_API_SERVER_URL")
        self._load_token((env, file_values))
        self.ZELKOR_WORKSPACE_ID = pick("ZELKOR_WORKSPACE_ID")
        timeout, max_bytes = "ZELKOR_API_TIMEOUT", "ZELKOR_API_MAX_RESPONSE_BYTES"
        self.ZELKOR_API_TIMEOUT = _parse_positive(timeout, pick(timeout), float, "a positive number of seconds")
        self.ZELKOR_API_MAX_RESPONSE_BYTES = _parse_positive(
            max_bytes, pick(max_bytes), int, "a positive whole number of bytes"
        )
        self.ZELKOR_MLFLOW_MAX_LIST_PAGES = _parse_positive(
            "ZELKOR_MLFLOW_MAX_LIST_PAGES", pick("ZELKOR_MLFLOW_MAX_LIST_PAGES"), int, "a positive whole number of pages"
        ) or DEFAULT_MLFLOW_MAX_LIST_PAGES
        mlflow = [pick(key) for key in MLFLOW_KEYS]
        configured = any(value is not None for value in mlflow)
        self.model_registry = ModelRegistrySettings(MLFlowModelRegistryData(*mlflow)) if configured else None
        self._remember_loaded(env, file_values)
        return self

    def _remember_loaded(self, env: Mapping[str, str], file_values: Mapping[str, str]) -> None:
        """Note each key's value after a load and the source it came from.

        A save compares against this to write only what the process set.
        """
        loaded: Dict[str, _Loaded] = {}
        for key, value in Settings.to_dotenv_values(self).items():
            if value is not None and env.get(key):
                source = "env"
            elif value is not None and file_values.get(key):
                source = "file"
            else:
                source = "default"
            loaded[key] = _Loaded(value, source)
        self._loaded = loaded
        self._assigned: FrozenSet[str] = frozenset()

    def unsaved_values(self) -> Dict[str, _Value]:
        """The keys set since the last load or save (assigned or changed), with their values."""
        unsaved: Dict[str, _Value] = {}
        for key, value in Settings.to_dotenv_values(self).items():
            previous = self._loaded.get(key)
            # Compared as secrets: a text and a wrapped secret of the same text are the same value.
            if key in self._assigned or wrap(None if previous is None else previous.value) != wrap(value):
                unsaved[key] = value
        return unsaved

    def mark_saved(self, written: Mapping[str, _Value]) -> None:
        """After a save: the written values are now the file's."""
        loaded = dict(self._loaded)
        for key, value in written.items():
            loaded[key] = _Loaded(value, "default" if value is None else "file")
        self._loaded = loaded
        self._assigned = self._assigned.difference(written)

    def source_of(self, key: str) -> str:
        """Where the current value of ``key`` (a .env key) came from.

        "env", "file" or "default" as loaded (or "file" once saved), or "set"
        when the process has assigned or changed it since: the keys that the
        next save writes. An unknown key raises ``KeyError``.
        """
        if key in self.unsaved_values():
            return "set"
        return self._loaded[key].source

    def _load_token(self, sources: Iterable[Mapping[str, str]]) -> None:
        """The token from the first source that has one, with that source's origin.

        An origin kept beside another token (a token from the environment,
        the origin in the file) does not belong to this one.
        """
        for source in sources:
            token = source.get(_TOKEN_KEY)
            if token:
                break
        else:
            self.ZELKOR_SDK_TOKEN = None
            return
        self.ZELKOR_SDK_TOKEN = token
        recorded = source.get(_TOKEN_ORIGIN_KEY)
        if recorded:
            origin = url_origin(recorded)
            if origin is None:
                warnings.warn(
                    f"zelkor: ignoring {_TOKEN_ORIGIN_KEY}={recorded!r}: expected "
                    "scheme://host:port of an http or https server",
                    RuntimeWarning,
                    stacklevel=3,
                )
            else:
                self.ZELKOR_SDK_TOKEN_ORIGIN = origin

    def _configured_origin(self) -> Optional[str]:
        """Origin of the server that ZELKOR_API_PROTOCOL and ZELKOR_API_SERVER_URL name, or None."""
        server = getattr(self, "ZELKOR_API_SERVER_URL", None)
        if not server:
            return None
        protocol = getattr(self, "ZELKOR_API_PROTOCOL", None) or DEFAULT_API_PROTOCOL
        return url_origin(f"{protocol}://{server}")

    def __setattr__(self, name: str, value: object) -> None:
        object.__setattr__(self, name, value)
        # A token is bound to the server it came from, so that pointing the
        # settings at another server does not hand that server the token.
        if name == _TOKEN_KEY:
            object.__setattr__(self, _TOKEN_ORIGIN_KEY, self._configured_origin() if value else None)
        elif name in _SERVER_KEYS and getattr(self, _TOKEN_KEY, None) and not getattr(self, _TOKEN_ORIGIN_KEY, None):
            object.__setattr__(self, _TOKEN_ORIGIN_KEY, self._configured_origin())

    def to_dotenv_values(self) -> Dict[str, _Value]:
        """The owned keys and their current values as text (None: unset), secrets wrapped.

        The value of a secret (the token, the registry's secret key) is a
        :class:`~zelkor.common.secrets.Secret`, so that no frame of a save
        shows it; the file writer alone takes its text.

        This is what :func:`zelkor.common.utils.save_settings_to_dotenv`
        writes. Registry data that is not an :class:`MLFlowModelRegistryData`
        is not persisted.
        """
        values = {key: getattr(self, key, None) for key in _PLAIN_KEYS}
        registry = getattr(self, "model_registry", None)
        data = getattr(registry, "data", None) if registry is not None else None
        if isinstance(data, MLFlowModelRegistryData):
            values.update(zip(MLFLOW_KEYS, (data.storage_url, data.access_key_id, data.secret_access_key)))
        else:
            values.update(dict.fromkeys(MLFLOW_KEYS))
        return {key: _saved_form(key, value) for key, value in values.items()}

    def __repr__(self) -> str:
        shown = (_shown(key, getattr(self, key, None)) for key in _PLAIN_KEYS + ("model_registry",))
        return f"{type(self).__name__}({', '.join(shown)})"

    __str__ = __repr__


class _Attribute:
    """A plain attribute of the settings that notes its assignment.

    An assignment counts as setting the keys behind the attribute even when
    the value is unchanged, so a save writes them.
    """

    __slots__ = ("name", "keys")

    def __init__(self, name: str, keys: "tuple[str, ...]") -> None:
        self.name = name
        self.keys = keys

    def __get__(self, obj: Optional[object], owner: Optional[type] = None) -> object:
        if obj is None:
            return self
        try:
            return obj.__dict__[self.name]
        except KeyError:
            raise AttributeError(f"{type(obj).__name__!r} object has no attribute {self.name!r}") from None

    def __set__(self, obj: object, value: object) -> None:
        state = obj.__dict__
        state[self.name] = value
        # A new frozenset each time: a copy of vars() taken earlier stays as it was.
        state["_assigned"] = state.get("_assigned", frozenset()).union(self.keys)

    def __delete__(self, obj: object) -> None:
        try:
            del obj.__dict__[self.name]
        except KeyError:
            raise AttributeError(self.name) from None


for _key in _PLAIN_KEYS:
    setattr(Settings, _key, _Attribute(_key, (_key,)))
Settings.model_registry = _Attribute("model_registry", MLFLOW_KEYS)  # type: ignore[assignment]
del _key


#: The shared settings object of the process.
settings = Settings()
