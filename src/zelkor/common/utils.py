"""Helpers of the zelkor SDK: persisting the settings to the user's .env file."""

import os
import tempfile
from pathlib import Path
from typing import Dict, List, Optional, Union

import zelkor.settings as _settings_module
from zelkor.settings import Settings, get_dotenv_path, parse_dotenv

__all__ = ["save_settings_to_dotenv"]

_POSIX = os.name == "posix"


def _quote(value: str) -> str:
    """Double-quoted .env form of a value; parse_dotenv reads it back unchanged."""
    escaped = (
        value.replace("\\", "\\\\")
        .replace('"', '\\"')
        .replace("\n", "\\n")
        .replace("\r", "\\r")
        .replace("\t", "\\t")
    )
    return f'"{escaped}"'


def _render(existing: str, values: Dict[str, Optional[str]]) -> str:
    """The new file text: owned keys updated in place, everything else kept.

    A key whose value is None is removed. A key that occurs several times is
    written at its first place and its later copies are dropped (otherwise the
    last copy, still the old value, would win when the file is read). Keys not
    in the file yet are appended in the order of ``values``.
    """
    written = set()
    out: List[str] = []
    for entry in parse_dotenv(existing):
        key = entry.key
        if key is None or key not in values:
            out.append(entry.text)
            continue
        if key in written:
            continue
        written.add(key)
        value = values[key]
        if value is None:
            continue
        newline = "\r\n" if entry.text.endswith("\r\n") else "\n"
        prefix = "export " if entry.text.lstrip().startswith("export") else ""
        out.append(f"{prefix}{key}={_quote(value)}{newline}")
    text = "".join(out)
    appended = [
        f"{key}={_quote(value)}\n"
        for key, value in values.items()
        if value is not None and key not in written
    ]
    if appended:
        if text and not text.endswith("\n"):
            text += "\n"
        text += "".join(appended)
    return text


def _write_atomically(path: Path, text: str) -> None:
    """Replace ``path`` by a file holding ``text``, readable by its owner only.

    The text goes to a temporary file in the same folder, which is flushed to
    disk and then renamed over the target with :func:`os.replace`, so a reader
    sees either the old or the new file, never a part of one.
    """
    folder = path.parent
    fd, name = tempfile.mkstemp(dir=str(folder), prefix=f".{path.name}.", suffix=".tmp")
    tmp_name: Optional[str] = name
    try:
        if _POSIX:
            os.fchmod(fd, 0o600)  # mkstemp already does; make it explicit
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as handle:
            fd = -1
            handle.write(text)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(name, str(path))
        tmp_name = None
    finally:
        if fd >= 0:
            os.close(fd)
        if tmp_name is not None:
            try:
                os.unlink(tmp_name)
            except OSError:
                pass
    if _POSIX:
        # Make the rename itself durable.
        try:
            dir_fd = os.open(str(folder), os.O_RDONLY)
        except OSError:
            return
        try:
            os.fsync(dir_fd)
        except OSError:
            pass
        finally:
            os.close(dir_fd)


def save_settings_to_dotenv(dotenv_path: Union[str, "os.PathLike[str]", None] = None) -> Path:
    """Write the current settings to the user's zelkor .env file.

    The file is the one the settings are read from (see :mod:`zelkor.settings`):
    ``ZELKOR_DOTENV_PATH`` when set, else ``.env`` in the per-user zelkor
    configuration folder; ``dotenv_path`` names another one. The folder is
    created if needed (owner-only on POSIX).

    The keys that the settings own (``ZELKOR_API_PROTOCOL``,
    ``ZELKOR_API_SERVER_URL``, ``ZELKOR_SDK_TOKEN``, ``ZELKOR_WORKSPACE_ID``,
    ``ZELKOR_API_TIMEOUT`` and the ``ZELKOR_MLFLOW_*`` keys) are updated in
    place, or appended when new; a key whose setting is None is removed. Every
    other line of the file (comments, other keys) is kept as it was. Values
    are written double-quoted with escapes, so spaces, quotes, backslashes and
    line breaks survive the round trip.

    The write is atomic (temporary file in the same folder, then
    :func:`os.replace`), and on POSIX the file gets mode 0600. A symbolic link
    at the path is followed: its target is replaced and the link kept.

    Parameters
    ----------
    dotenv_path : str or os.PathLike, optional
        File to write instead of the default one.

    Returns
    -------
    pathlib.Path
        The file written.
    """
    path = Path(dotenv_path).expanduser() if dotenv_path is not None else get_dotenv_path()
    if path.is_symlink():
        path = Path(os.path.realpath(str(path)))
    folder = path.parent
    if not folder.is_dir():
        folder.mkdir(mode=0o700, parents=True, exist_ok=True)
    try:
        existing = path.read_text(encoding="utf-8-sig")
    except FileNotFoundError:
        existing = ""
    # The module attribute is read at each call, so a replaced settings object
    # is the one saved; only its attributes are used.
    values = Settings.to_dotenv_values(_settings_module.settings)
    _write_atomically(path, _render(existing, values))
    return path
