"""Settings of the zelkor SDK: one shared, mutable object, ``settings``.

The settings are read once, when this module is first imported, from two
sources; for each key the first source that gives a non-empty value wins:

1. the process environment;
2. the user's zelkor .env file;
3. the default (below).

An empty value (``KEY=`` in the file, or an environment variable set to the
empty text) counts as unset.

The .env file
    By default ``<user config dir>/.env``, where the user configuration folder
    is ``platformdirs.user_config_dir("zelkor", appauthor=False)``
    (``~/.config/zelkor/.env`` on Linux, ``~/Library/Application
    Support/zelkor/.env`` on macOS, ``%LOCALAPPDATA%\\zelkor\\.env`` on
    Windows). It is never looked for in the working directory, where a token
    could end up committed to a repository. The environment variable
    ``ZELKOR_DOTENV_PATH`` names another file instead; it is read each time
    the path is needed (:func:`get_dotenv_path`), and
    :func:`zelkor.common.utils.save_settings_to_dotenv` writes the same file.

    Format: one ``KEY=VALUE`` per line, optionally preceded by ``export``;
    blank lines and lines starting with ``#`` are comments; lines may end in
    LF or CRLF. A value is either bare (surrounding blanks and a trailing
    `` # comment`` are dropped), single-quoted (taken literally, except that
    ``\\'`` stands for ``'``) or double-quoted, where ``\\\\``, ``\\"``, ``\\$``
    and a backslash before a backtick stand for the character after the
    backslash, as in a POSIX shell, and ``\\n``, ``\\r``, ``\\t`` for a line
    feed, carriage return and tab (files written by earlier versions use
    these); any other backslash is kept. Quoted values may span lines and
    keep their line breaks exactly. No variable interpolation is done.

    What a save writes (see :func:`zelkor.common.utils.save_settings_to_dotenv`)
    is double-quoted with only the shell's four escapes, so sourcing the file
    with a POSIX shell gives the same values and runs nothing.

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
import re
import warnings
from pathlib import Path
from typing import Callable, Dict, Iterable, List, Mapping, NamedTuple, Optional, TypeVar, Union
from urllib.parse import urlsplit

__all__ = [
    "DOTENV_PATH_ENV_VAR",
    "DotenvEntry",
    "MLFlowModelRegistryData",
    "OWNED_KEYS",
    "ModelRegistrySettings",
    "Settings",
    "get_dotenv_path",
    "parse_dotenv",
    "read_dotenv",
    "read_dotenv_text",
    "settings",
    "url_origin",
]

#: Environment variable naming the .env file to use instead of the default.
DOTENV_PATH_ENV_VAR = "ZELKOR_DOTENV_PATH"

_APP_NAME = "zelkor"
_DOTENV_FILE_NAME = ".env"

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
_MLFLOW_KEYS = (_MLFLOW_STORAGE_URL, _MLFLOW_ACCESS_KEY_ID, _MLFLOW_SECRET_ACCESS_KEY)

#: Every key that the settings read and that save_settings_to_dotenv writes.
OWNED_KEYS = _PLAIN_KEYS + _MLFLOW_KEYS

_MASK = "'***'"


def _mask(value: object) -> str:
    """repr of a secret: None stays visible, anything else is masked."""
    return "None" if value is None else _MASK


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
        return (
            f"{type(self).__name__}(storage_url={self.storage_url!r}, "
            f"access_key_id={self.access_key_id!r}, "
            f"secret_access_key={_mask(self.secret_access_key)})"
        )

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, MLFlowModelRegistryData):
            return NotImplemented
        return (self.storage_url, self.access_key_id, self.secret_access_key) == (
            other.storage_url,
            other.access_key_id,
            other.secret_access_key,
        )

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


def get_dotenv_path(environ: Optional[Mapping[str, str]] = None) -> Path:
    """Path of the user's zelkor .env file (``ZELKOR_DOTENV_PATH`` or the default).

    ``environ`` defaults to ``os.environ``, read at each call.
    """
    override = (os.environ if environ is None else environ).get(DOTENV_PATH_ENV_VAR)
    if override:
        return Path(override).expanduser()
    import platformdirs

    return Path(platformdirs.user_config_dir(_APP_NAME, appauthor=False)) / _DOTENV_FILE_NAME


# --------------------------------------------------------------------------
# .env parsing (shared with zelkor.common.utils, which rewrites the file)
# --------------------------------------------------------------------------

_KEY_RE = re.compile(r"[ \t]*(?:export[ \t]+)?([A-Za-z_][A-Za-z0-9_.]*)[ \t]*=[ \t]*")
# The shell's escapes inside double quotes, then those of earlier writers.
_DQ_ESCAPES = {"\\": "\\", '"': '"', "$": "$", "`": "`", "n": "\n", "r": "\r", "t": "\t", "'": "'"}


class DotenvEntry(NamedTuple):
    """One logical line of a .env file: its exact text and, if any, key and value."""

    text: str
    key: Optional[str]
    value: Optional[str]


def _line_end(text: str, pos: int) -> int:
    """Index just past the line that contains pos (past its newline, if any)."""
    nl = text.find("\n", pos)
    return len(text) if nl < 0 else nl + 1


def _scan_quoted(text: str, pos: int, quote: str):
    """Scan a quoted value starting at text[pos] == quote.

    Returns (value, index just past the closing quote) or None when the quote
    is never closed.
    """
    out: List[str] = []
    i = pos + 1
    n = len(text)
    while i < n:
        ch = text[i]
        if ch == quote:
            return "".join(out), i + 1
        if ch == "\\" and quote == '"' and i + 1 < n:
            nxt = text[i + 1]
            if nxt in _DQ_ESCAPES:
                out.append(_DQ_ESCAPES[nxt])
                i += 2
                continue
        if ch == "\\" and quote == "'" and i + 1 < n and text[i + 1] == "'":
            out.append("'")
            i += 2
            continue
        out.append(ch)
        i += 1
    return None


def parse_dotenv(text: str) -> List[DotenvEntry]:
    """Split .env text into entries; joining their ``text`` gives back ``text``.

    Comment, blank and malformed lines are entries without a key.
    """
    entries: List[DotenvEntry] = []
    pos = 0
    n = len(text)
    while pos < n:
        end = _line_end(text, pos)
        line = text[pos:end]
        stripped = line.strip()
        match = _KEY_RE.match(text, pos, end)
        if not stripped or stripped.startswith("#") or match is None:
            entries.append(DotenvEntry(line, None, None))
            pos = end
            continue
        key = match.group(1)
        vpos = match.end()
        first = text[vpos] if vpos < n else ""
        if first in ("'", '"'):
            scanned = _scan_quoted(text, vpos, first)
            if scanned is not None:
                value, after = scanned
                end = _line_end(text, after)
                rest = text[after:end].strip()
                if not rest or rest.startswith("#"):
                    entries.append(DotenvEntry(text[pos:end], key, value))
                    pos = end
                    continue
            # Unclosed quote or junk after the closing quote: keep the line,
            # ignore it.
            end = _line_end(text, pos)
            entries.append(DotenvEntry(text[pos:end], None, None))
            pos = end
            continue
        raw = text[vpos:end]
        # A " #" starts a comment in a bare value.
        comment = re.search(r"[ \t]#", raw)
        if comment is not None:
            raw = raw[: comment.start()]
        entries.append(DotenvEntry(line, key, raw.strip()))
        pos = end
    return entries


def read_dotenv_text(path: Union[str, "os.PathLike[str]"]) -> str:
    """The text of a .env file as stored: line endings untranslated, a BOM dropped.

    Quoted values keep their carriage returns, and a rewrite keeps the lines'
    endings.
    """
    with open(path, encoding="utf-8-sig", newline="") as handle:
        return handle.read()


def read_dotenv(path: Union[str, "os.PathLike[str]", None] = None) -> Dict[str, str]:
    """Key/value pairs of a .env file (the last of repeated keys wins).

    A missing file gives an empty dict; an unreadable one gives an empty dict
    and a warning.
    """
    p = Path(path) if path is not None else get_dotenv_path()
    try:
        text = read_dotenv_text(p)
    except FileNotFoundError:
        return {}
    except (OSError, UnicodeDecodeError) as exc:
        warnings.warn(
            f"zelkor: cannot read the settings file {str(p)!r}: {type(exc).__name__}: "
            f"{getattr(exc, 'strerror', None) or exc}",
            RuntimeWarning,
            stacklevel=2,
        )
        return {}
    values: Dict[str, str] = {}
    for entry in parse_dotenv(text):
        if entry.key is not None:
            values[entry.key] = entry.value if entry.value is not None else ""
    return values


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


def _parse_positive(
    key: str, raw: Optional[str], convert: Callable[[str], _Number], expected: str
) -> Optional[_Number]:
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


class _Loaded(NamedTuple):
    """A key's value as loaded or last saved (text, None: unset) and its source."""

    value: Optional[str]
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

    def __init__(
        self,
        environ: Optional[Mapping[str, str]] = None,
        dotenv_path: Union[str, "os.PathLike[str]", None] = None,
    ) -> None:
        self.reload(environ=environ, dotenv_path=dotenv_path)

    def reload(
        self,
        environ: Optional[Mapping[str, str]] = None,
        dotenv_path: Union[str, "os.PathLike[str]", None] = None,
    ) -> "Settings":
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
        self.ZELKOR_API_TIMEOUT = _parse_positive(
            "ZELKOR_API_TIMEOUT", pick("ZELKOR_API_TIMEOUT"), float, "a positive number of seconds"
        )
        self.ZELKOR_API_MAX_RESPONSE_BYTES = _parse_positive(
            "ZELKOR_API_MAX_RESPONSE_BYTES",
            pick("ZELKOR_API_MAX_RESPONSE_BYTES"),
            int,
            "a positive whole number of bytes",
        )
        self.ZELKOR_MLFLOW_MAX_LIST_PAGES = _parse_positive(
            "ZELKOR_MLFLOW_MAX_LIST_PAGES", pick("ZELKOR_MLFLOW_MAX_LIST_PAGES"), int, "a positive whole number of pages"
        ) or DEFAULT_MLFLOW_MAX_LIST_PAGES
        mlflow = {key: pick(key) for key in _MLFLOW_KEYS}
        if any(value is not None for value in mlflow.values()):
            self.model_registry = ModelRegistrySettings(
                MLFlowModelRegistryData(
                    storage_url=mlflow[_MLFLOW_STORAGE_URL],
                    access_key_id=mlflow[_MLFLOW_ACCESS_KEY_ID],
                    secret_access_key=mlflow[_MLFLOW_SECRET_ACCESS_KEY],
                )
            )
        else:
            self.model_registry = None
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
        self._assigned = frozenset()

    def _unsaved_values(self) -> Dict[str, Optional[str]]:
        """The keys set since the last load or save (assigned or changed), with their values."""
        unsaved: Dict[str, Optional[str]] = {}
        for key, value in Settings.to_dotenv_values(self).items():
            previous = self._loaded.get(key)
            if key in self._assigned or (None if previous is None else previous.value) != value:
                unsaved[key] = value
        return unsaved

    def _remember_saved(self, written: Mapping[str, Optional[str]]) -> None:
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
        if key in self._unsaved_values():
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
        elif (
            name in _SERVER_KEYS
            and getattr(self, _TOKEN_KEY, None)
            and not getattr(self, _TOKEN_ORIGIN_KEY, None)
        ):
            object.__setattr__(self, _TOKEN_ORIGIN_KEY, self._configured_origin())

    def to_dotenv_values(self) -> Dict[str, Optional[str]]:
        """The owned keys and their current values as text (None: unset).

        This is what :func:`zelkor.common.utils.save_settings_to_dotenv`
        writes. Registry data that is not an :class:`MLFlowModelRegistryData`
        is not persisted.
        """
        values: Dict[str, Optional[str]] = {}
        for key in _PLAIN_KEYS:
            value = getattr(self, key, None)
            values[key] = None if value is None else str(value)
        registry = getattr(self, "model_registry", None)
        data = getattr(registry, "data", None) if registry is not None else None
        if isinstance(data, MLFlowModelRegistryData):
            fields = (data.storage_url, data.access_key_id, data.secret_access_key)
        else:
            fields = (None, None, None)
        for key, value in zip(_MLFLOW_KEYS, fields):
            values[key] = None if value is None else str(value)
        return values

    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}("
            f"ZELKOR_API_PROTOCOL={getattr(self, 'ZELKOR_API_PROTOCOL', None)!r}, "
            f"ZELKOR_API_SERVER_URL={getattr(self, 'ZELKOR_API_SERVER_URL', None)!r}, "
            f"ZELKOR_SDK_TOKEN={_mask(getattr(self, 'ZELKOR_SDK_TOKEN', None))}, "
            f"ZELKOR_SDK_TOKEN_ORIGIN={getattr(self, 'ZELKOR_SDK_TOKEN_ORIGIN', None)!r}, "
            f"ZELKOR_WORKSPACE_ID={getattr(self, 'ZELKOR_WORKSPACE_ID', None)!r}, "
            f"ZELKOR_API_TIMEOUT={getattr(self, 'ZELKOR_API_TIMEOUT', None)!r}, "
            f"ZELKOR_API_MAX_RESPONSE_BYTES={getattr(self, 'ZELKOR_API_MAX_RESPONSE_BYTES', None)!r}, "
            f"model_registry={getattr(self, 'model_registry', None)!r})"
        )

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
Settings.model_registry = _Attribute("model_registry", _MLFLOW_KEYS)  # type: ignore[assignment]
del _key


#: The shared settings object of the process.
settings = Settings()
