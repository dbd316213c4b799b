"""Helpers of the zelkor SDK: persisting the settings to the user's .env file.

:func:`save_settings_to_dotenv` rewrites the file that :mod:`zelkor.settings`
reads, under these rules:

- Only the keys that the process set since it loaded the settings or last
  saved them (assigned, or changed) are written; the file's other lines,
  and its values of keys the process did not set, are kept as they are. A
  value that came from the environment alone is therefore never written
  unless the process sets it, and two processes that save different keys
  do not undo each other's.
- A written value is double-quoted, with a backslash before ``\\``, ``"``,
  ``$`` and the backtick and nothing else escaped (line breaks are written
  as they are), so sourcing the file with a POSIX shell yields the same
  values and expands or runs nothing.
- A rewritten line keeps its ``export`` prefix and its line ending; a new
  line gets the ending most lines of the file have (LF for a new file).
- Saves are serialised by a lock on a separate file beside the .env
  (``<name>.lock``, kept there), taken around the read-modify-write: an
  exclusive ``fcntl.flock`` on POSIX, ``msvcrt.locking`` on Windows.
- The new text goes to a temporary file in the same folder, which is flushed
  and renamed over the old one, so readers see the old or the new file.
- On POSIX the file gets mode 0600, and the save refuses (``PermissionError``)
  unless the file, the folder that receives it and, when the path is a
  symbolic link, the link are owned by the user, and neither the file nor
  the folder is writable by group or others.
"""

import contextlib
import errno
import os
import stat
import tempfile
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Union

import zelkor.settings as _settings_module
from zelkor.settings import Settings, get_dotenv_path, parse_dotenv, read_dotenv_text

__all__ = ["save_settings_to_dotenv"]

_POSIX = os.name == "posix"

if _POSIX:
    import fcntl
else:
    import msvcrt

# Inside double quotes a POSIX shell gives these four characters a meaning
# unless a backslash precedes them; everything else stays literal.
_SHELL_ESCAPES = str.maketrans({"\\": "\\\\", '"': '\\"', "$": "\\$", "`": "\\`"})


def _quote(value: str) -> str:
    """Double-quoted .env form of a value, read back unchanged by parse_dotenv and by sh."""
    return f'"{value.translate(_SHELL_ESCAPES)}"'


def _dominant_newline(text: str) -> str:
    """The line ending most lines of ``text`` have: CRLF or LF (LF on a tie or no lines)."""
    crlf = text.count("\r\n")
    return "\r\n" if crlf > text.count("\n") - crlf else "\n"


def _render(existing: str, values: Dict[str, Optional[str]]) -> str:
    """The new file text: the keys of ``values`` updated in place, everything else kept.

    A key whose value is None is removed. A key that occurs several times is
    written at its first place and its later copies are dropped (otherwise the
    last copy, still the old value, would win when the file is read). Keys not
    in the file yet are appended in the order of ``values``.
    """
    newline = _dominant_newline(existing)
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
        ending = "\r\n" if entry.text.endswith("\r\n") else "\n" if entry.text.endswith("\n") else newline
        prefix = "export " if entry.text.lstrip().startswith("export") else ""
        out.append(f"{prefix}{key}={_quote(value)}{ending}")
    text = "".join(out)
    appended = [
        f"{key}={_quote(value)}{newline}"
        for key, value in values.items()
        if value is not None and key not in written
    ]
    if appended:
        if text and not text.endswith("\n"):
            text += newline
        text += "".join(appended)
    return text


def _refusal(path: Path, reason: str) -> PermissionError:
    return PermissionError(f"zelkor: refusing to save the settings to {str(path)!r}: {reason}")


def _not_private(st: os.stat_result, what: str) -> Optional[str]:
    """Why a file or folder with this status is not the user's alone, or None."""
    if st.st_uid != os.geteuid():
        return f"{what} is owned by another user (uid {st.st_uid})"
    if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        return f"{what} is writable by group or others (mode {stat.S_IMODE(st.st_mode):#o})"
    return None


def _safe_target(path: Path) -> Path:
    """The file a save replaces: ``path``, or its target when it is a symbolic link.

    Creates the target's folder when it is missing (owner-only). On POSIX,
    another user must not be able to choose or change what is written: the
    link, the target and its folder must be the user's, and the target and
    folder writable by nobody else (a link's own mode means nothing). The
    target is resolved once; everything after uses the resolved path.
    """
    is_link = path.is_symlink()
    if _POSIX and is_link:
        link_owner = os.lstat(str(path)).st_uid
        if link_owner != os.geteuid():
            raise _refusal(path, f"it is a symbolic link owned by another user (uid {link_owner})")
    target = Path(os.path.realpath(str(path))) if is_link else path
    folder = target.parent
    if not folder.is_dir():
        folder.mkdir(mode=0o700, parents=True, exist_ok=True)
    if not _POSIX:
        return target
    named = f"its target {str(target)!r}" if is_link else "it"
    reason = _not_private(os.stat(str(folder)), f"the folder {str(folder)!r}")
    if reason is None:
        try:
            st = os.lstat(str(target))
        except FileNotFoundError:
            return target
        if not stat.S_ISREG(st.st_mode):
            reason = f"{named} is not a regular file"
        else:
            reason = _not_private(st, named)
    if reason is not None:
        raise _refusal(path, reason)
    return target


@contextlib.contextmanager
def _locked(target: Path) -> Iterator[None]:
    """Hold the exclusive lock of ``target``'s lock file (created beside it, mode 0600).

    The lock file is never removed: a process that removed it could let a
    second one lock a new file while a third still holds the old one.
    """
    flags = os.O_RDWR | os.O_CREAT
    for optional in ("O_NOFOLLOW", "O_CLOEXEC", "O_NOINHERIT"):
        flags |= getattr(os, optional, 0)
    fd = os.open(str(target.with_name(target.name + ".lock")), flags, 0o600)
    try:
        if _POSIX:
            fcntl.flock(fd, fcntl.LOCK_EX)
        else:
            # LK_LOCK gives up after ten one-second tries; a save waits longer.
            while True:
                try:
                    msvcrt.locking(fd, msvcrt.LK_LOCK, 1)
                    break
                except OSError as exc:
                    if exc.errno != errno.EDEADLOCK:
                        raise
        try:
            yield
        finally:
            if _POSIX:
                fcntl.flock(fd, fcntl.LOCK_UN)
            else:
                msvcrt.locking(fd, msvcrt.LK_UNLCK, 1)
    finally:
        os.close(fd)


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
    """Write the settings that this process set to the user's zelkor .env file.

    The file is the one the settings are read from (see :mod:`zelkor.settings`):
    ``ZELKOR_DOTENV_PATH`` when set, else ``.env`` in the per-user zelkor
    configuration folder; ``dotenv_path`` names another one. The folder is
    created if needed (owner-only on POSIX).

    Of the keys that the settings own (``ZELKOR_API_PROTOCOL``,
    ``ZELKOR_API_SERVER_URL``, ``ZELKOR_SDK_TOKEN``, ``ZELKOR_WORKSPACE_ID``,
    ``ZELKOR_API_TIMEOUT``, the ``ZELKOR_MLFLOW_*`` keys, ...), those that
    the process assigned or changed since the settings were loaded or last
    saved are updated in place, or appended when new; such a key whose
    setting is None is removed. Every other line of the file (comments,
    other keys, owned keys the process did not set) is kept as it was, so a
    value taken from the environment is not written unless the process sets
    it. A replaced settings object that is not a :class:`Settings` has all
    its keys written.

    Values are written double-quoted with ``\\``, ``"``, ``$`` and the
    backtick escaped by a backslash, so that they survive the round trip and
    sourcing the file with a POSIX shell expands nothing. Rewritten lines
    keep their line endings; new lines get the file's dominant one.

    The read-modify-write holds an exclusive lock on ``<file>.lock`` beside
    the file, so concurrent saves of different keys all arrive. The write is
    atomic (temporary file in the same folder, then :func:`os.replace`), and
    on POSIX the file gets mode 0600. A symbolic link at the path is
    followed: its target is replaced and the link kept.

    Parameters
    ----------
    dotenv_path : str or os.PathLike, optional
        File to write instead of the default one.

    Returns
    -------
    pathlib.Path
        The file written (the target, when the path is a symbolic link).

    Raises
    ------
    PermissionError
        On POSIX, when the link at the path, the file or its folder is owned
        by another user, or the file or its folder is writable by group or
        others; the message names the path and the reason. Nothing is written.
    """
    path = Path(dotenv_path).expanduser() if dotenv_path is not None else get_dotenv_path()
    target = _safe_target(path)
    # The module attribute is read at each call, so a replaced settings object
    # is the one saved; only its attributes are used.
    current = _settings_module.settings
    tracked = isinstance(current, Settings)
    values = current._unsaved_values() if tracked else Settings.to_dotenv_values(current)
    with _locked(target):
        try:
            existing = read_dotenv_text(target)
        except FileNotFoundError:
            existing = ""
        _write_atomically(target, _render(existing, values))
    if tracked:
        current._remember_saved(values)
    return target
