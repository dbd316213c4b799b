"""The zelkor settings file: where it lives, how it is read, and how it is rewritten.

Where
    By default ``<user config dir>/.env``, where the user configuration folder
    is ``platformdirs.user_config_dir("zelkor", appauthor=False)``
    (``~/.config/zelkor/.env`` on Linux, ``~/Library/Application
    Support/zelkor/.env`` on macOS, ``%LOCALAPPDATA%\\zelkor\\.env`` on
    Windows). It is never looked for in the working directory, where a token
    could end up committed to a repository. The environment variable
    ``ZELKOR_DOTENV_PATH`` names another file instead; it is read each time
    the path is needed (:func:`get_dotenv_path`).

Format
    One ``KEY=VALUE`` per line, optionally preceded by ``export``; blank lines
    and lines starting with ``#`` are comments; lines may end in LF or CRLF.
    A value is either bare (surrounding blanks and a trailing `` # comment``
    are dropped), single-quoted (taken literally, except that ``\\'`` stands
    for ``'``) or double-quoted, where ``\\\\``, ``\\"``, ``\\$`` and a
    backslash before a backtick stand for the character after the backslash,
    as in a POSIX shell, and ``\\n``, ``\\r``, ``\\t`` for a line feed,
    carriage return and tab (files written by earlier versions use these);
    any other backslash is kept. Quoted values may span lines and keep their
    line breaks exactly. No variable interpolation is done.

Rewriting (:func:`update_dotenv`)
    - Only the given keys change; the file's other lines are kept as they are.
    - A written value is double-quoted, with a backslash before ``\\``, ``"``,
      ``$`` and the backtick and nothing else escaped (line breaks are written
      as they are), so sourcing the file with a POSIX shell yields the same
      values and expands or runs nothing.
    - A rewritten line keeps its ``export`` prefix and its line ending; a new
      line gets the ending most lines of the file have (LF for a new file).
    - Rewrites are serialised by a lock on a separate file beside the file
      (``<name>.lock``, kept there), taken around the read-modify-write: an
      exclusive ``fcntl.flock`` on POSIX, ``msvcrt.locking`` on Windows.
    - The new text goes to a temporary file in the same folder, which is
      flushed and renamed over the old one, so readers see the old or the
      new file.
    - On POSIX the file gets mode 0600. Symbolic links along the path (the
      file's own and those of its folders) are followed, and the rewrite
      refuses (``PermissionError``) unless nobody but the user and root can
      choose what is written: every link is owned by the user or root; every
      folder that holds a link or the file is owned by the user or root and
      not writable by group or others, except that a sticky folder (as
      ``/tmp``) may hold a link of the user's own; the file is the user's,
      a regular file, and not writable by group or others.
"""

import contextlib
import errno
import os
import re
import stat
import tempfile
import warnings
from pathlib import Path
from typing import Dict, Iterator, List, Mapping, NamedTuple, Optional, Tuple, Union

from zelkor.common.secrets import Secret, reveal

__all__ = [
    "DOTENV_PATH_ENV_VAR",
    "DotenvEntry",
    "get_dotenv_path",
    "parse_dotenv",
    "read_dotenv",
    "read_dotenv_text",
    "update_dotenv",
]

#: Environment variable naming the .env file to use instead of the default.
DOTENV_PATH_ENV_VAR = "ZELKOR_DOTENV_PATH"

_APP_NAME = "zelkor"
_DOTENV_FILE_NAME = ".env"

_POSIX = os.name == "posix"

if _POSIX:
    import fcntl
else:
    import msvcrt

_PathLike = Union[str, "os.PathLike[str]"]
#: A value to write: text, a wrapped secret (written as its text), or None to remove the key.
_Value = Union[str, Secret, None]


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
# Reading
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


def _scan_quoted(text: str, pos: int, quote: str) -> Optional[Tuple[str, int]]:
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


def read_dotenv_text(path: _PathLike) -> str:
    """The text of a .env file as stored: line endings untranslated, a BOM dropped.

    Quoted values keep their carriage returns, and a rewrite keeps the lines'
    endings.
    """
    with open(path, encoding="utf-8-sig", newline="") as handle:
        return handle.read()


def read_dotenv(path: Optional[_PathLike] = None) -> Dict[str, str]:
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
# Merging new values into the text
# --------------------------------------------------------------------------

# Inside double quotes a POSIX shell gives these four characters a meaning
# unless a backslash precedes them; everything else stays literal.
_SHELL_ESCAPES = str.maketrans({"\\": "\\\\", '"': '\\"', "$": "\\$", "`": "\\`"})


def _quote(value: Union[str, Secret]) -> str:
    """Double-quoted .env form of a value, read back unchanged by parse_dotenv and by sh.

    A wrapped secret gives up its text here, straight into the line written;
    no local of this frame keeps it.
    """
    return f'"{reveal(value).translate(_SHELL_ESCAPES)}"'


def _dominant_newline(text: str) -> str:
    """The line ending most lines of ``text`` have: CRLF or LF (LF on a tie or no lines)."""
    crlf = text.count("\r\n")
    return "\r\n" if crlf > text.count("\n") - crlf else "\n"


def _render(existing: Secret, values: Mapping[str, _Value]) -> Secret:
    """The new file text: the keys of ``values`` updated in place, everything else kept.

    A key whose value is None is removed. A key that occurs several times is
    written at its first place and its later copies are dropped (otherwise the
    last copy, still the old value, would win when the file is read). Keys not
    in the file yet are appended in the order of ``values``.

    The old and the new text hold the secrets of the file, so both travel
    wrapped: a failing write's traceback shows neither.
    """
    newline = _dominant_newline(reveal(existing))
    written = set()
    out: List[str] = []
    for entry in parse_dotenv(reveal(existing)):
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
    return Secret(text)


# --------------------------------------------------------------------------
# Who controls the file: the whole chain of links and folders
# --------------------------------------------------------------------------

_ROOT_UID = 0
# As the kernel does, give up on a chain longer than this (Linux: 40).
_MAX_LINKS = 40


class _Refused(Exception):
    """Why the save is refused; the caller adds the path it was asked to write."""


def _owned_by_another(st: os.stat_result, what: str) -> str:
    return f"{what} is owned by another user (uid {st.st_uid})"


def _writable_by_others(st: os.stat_result, what: str) -> str:
    return f"{what} is writable by group or others (mode {stat.S_IMODE(st.st_mode):#o})"


def _check_folder(folder: str, link_owner: Optional[int]) -> None:
    """A folder that holds the file (``link_owner`` None) or a link owned by ``link_owner``.

    Whoever may write the folder may replace what it holds. A sticky folder
    lets nobody replace another user's entry, so it may hold the user's own
    link; the file itself never lives in a folder others can write.
    """
    st = os.stat(folder)
    what = f"the folder {folder!r}"
    if st.st_uid not in (os.geteuid(), _ROOT_UID):
        raise _Refused(_owned_by_another(st, what))
    if not st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        return
    if st.st_mode & stat.S_ISVTX and link_owner == os.geteuid():
        return
    raise _Refused(_writable_by_others(st, what))


def _check_link(link: str, st: os.stat_result, is_the_path: bool) -> None:
    """A link's owner chooses where it points; a link's own mode means nothing."""
    if st.st_uid not in (os.geteuid(), _ROOT_UID):
        named = "it is a symbolic link" if is_the_path else f"the symbolic link {link!r} is"
        raise _Refused(f"{named} owned by another user (uid {st.st_uid})")
    _check_folder(os.path.dirname(link), st.st_uid)


def _resolve(path: Path) -> Tuple[str, bool]:
    """The real path behind ``path`` and whether a link was followed on the way.

    Resolves one component at a time, as the kernel does, so that every link
    met (a link of a folder along the path too, and links that links point
    to) is seen, and each such link and the folder holding it must pass
    :func:`_check_link`. Components that do not exist yet are taken as they
    are.
    """
    given = os.path.join(os.getcwd(), str(path))
    pending = [part for part in given.split(os.sep) if part]
    resolved = os.sep
    followed = 0
    while pending:
        part = pending.pop(0)
        if part == ".":
            continue
        if part == "..":
            resolved = os.path.dirname(resolved)
            continue
        candidate = os.path.join(resolved, part)
        try:
            st = os.lstat(candidate)
        except FileNotFoundError:
            if ".." in pending:
                # The kernel cannot climb out of a folder that does not exist,
                # and once created it would lead to what nobody checked.
                raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), candidate) from None
            return os.path.join(candidate, *pending), followed > 0
        if not stat.S_ISLNK(st.st_mode):
            resolved = candidate
            continue
        # The path itself, when no link came before it, is "it" in messages.
        _check_link(candidate, st, is_the_path=not followed and not pending)
        followed += 1
        if followed > _MAX_LINKS:
            raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), str(path))
        target = os.readlink(candidate)
        if os.path.isabs(target):
            resolved = os.sep
        pending[:0] = [p for p in target.split(os.sep) if p]
    return resolved, followed > 0


def _safe_target(path: Path) -> Path:
    """The file a rewrite replaces: ``path`` with every link along it followed.

    Creates the file's folder when it is missing (owner-only). On POSIX,
    nobody but the user and root may be able to choose or change what is
    written (see the module docstring). The path is resolved once; everything
    after uses the resolved path.
    """
    if not _POSIX:
        target = Path(os.path.realpath(str(path))) if path.is_symlink() else path
        target.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
        return target
    try:
        return _checked_target(path)
    except _Refused as refused:
        raise PermissionError(f"zelkor: refusing to save the settings to {str(path)!r}: {refused}") from None


def _checked_target(path: Path) -> Path:
    real, followed = _resolve(path)
    target = Path(real) if followed else path
    target.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
    _check_folder(os.path.dirname(real), None)
    try:
        st = os.lstat(real)
    except FileNotFoundError:
        return target
    named = f"its target {real!r}" if followed else "it"
    if not stat.S_ISREG(st.st_mode):
        raise _Refused(f"{named} is not a regular file")
    # Not even root's: a file the user did not make is not the user's to replace.
    if st.st_uid != os.geteuid():
        raise _Refused(_owned_by_another(st, named))
    if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        raise _Refused(_writable_by_others(st, named))
    return target


# --------------------------------------------------------------------------
# Locking and writing
# --------------------------------------------------------------------------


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


def _write_atomically(path: Path, text: Secret) -> None:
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
            handle.write(reveal(text))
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


def update_dotenv(path: _PathLike, values: Mapping[str, _Value]) -> Path:
    """Set the keys of ``values`` in the .env file at ``path``; None removes a key.

    A value is a text or a :class:`~zelkor.common.secrets.Secret`, whose text
    is written.

    Follows the rules of the module docstring: lines of other keys kept,
    shell-safe quoting, line endings kept, a lock around the
    read-modify-write, an atomic replace, mode 0600 and the refusal of files
    that others control (``PermissionError`` naming the path and the link,
    folder or file that fails; nothing is written then). Returns the file
    written: the real file when links lead to it.
    """
    target = _safe_target(Path(path))
    with _locked(target):
        try:
            existing = Secret(read_dotenv_text(target))
        except FileNotFoundError:
            existing = Secret("")
        _write_atomically(target, _render(existing, values))
    return target
