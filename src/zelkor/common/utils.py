"""Helpers of the zelkor SDK: persisting the settings to the user's .env file.

:func:`save_settings_to_dotenv` rewrites the file that :mod:`zelkor.settings`
reads. It writes only the keys that the process set since it loaded the
settings or last saved them (assigned, or changed); the file's other lines,
and its values of keys the process did not set, are kept as they are. A
value that came from the environment alone is therefore never written unless
the process sets it, and two processes that save different keys do not undo
each other's. How the file is rewritten (quoting, line endings, the lock,
the atomic replace, owner-only permissions and the files it refuses) is
:func:`zelkor.common.dotenv.update_dotenv`'s business.
"""

import os
from pathlib import Path
from typing import Union

import zelkor.settings as _settings_module
from zelkor.common.dotenv import get_dotenv_path, update_dotenv
from zelkor.settings import Settings

__all__ = ["save_settings_to_dotenv"]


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
    on POSIX the file gets mode 0600. Symbolic links along the path are
    followed: the real file is replaced and the links kept.

    Parameters
    ----------
    dotenv_path : str or os.PathLike, optional
        File to write instead of the default one.

    Returns
    -------
    pathlib.Path
        The file written (the real file, when links lead to it).

    Raises
    ------
    PermissionError
        On POSIX, when someone other than the user and root could choose or
        change what is written: a link along the path owned by another user;
        a folder holding a link or the file that another user owns, or that
        group or others can write (a sticky folder may hold the user's own
        link); or a file that is not the user's or is writable by group or
        others. The message names the path and the link, folder or file that
        fails. Nothing is written.
    """
    path = Path(dotenv_path).expanduser() if dotenv_path is not None else get_dotenv_path()
    # The module attribute is read at each call, so a replaced settings object
    # is the one saved; only its attributes are used.
    current = _settings_module.settings
    tracked = isinstance(current, Settings)
    values = current.unsaved_values() if tracked else Settings.to_dotenv_values(current)
    target = update_dotenv(path, values)
    if tracked:
        current.mark_saved(values)
    return target
