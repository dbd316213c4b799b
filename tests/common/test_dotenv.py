"""zelkor.common.dotenv: parsing the settings file, the module on its own, and
the links and folders a rewrite follows: every link of a chain, symlinked
folders, sticky folders, and links of root's when the user is not root.
"""

import contextlib
import errno
import os
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from zelkor.common.dotenv import parse_dotenv, read_dotenv, update_dotenv
from zelkor.common.secrets import Secret

POSIX = os.name == "posix"
AS_ROOT = POSIX and os.geteuid() == 0
needs_root = pytest.mark.skipif(not AS_ROOT, reason="giving files and links to other users needs root")
posix_only = pytest.mark.skipif(not POSIX, reason="POSIX ownership, modes and symbolic links")

OTHER_UID = 65534  # nobody
USER_UID = 54321  # a user without a passwd entry, for saves made by someone who is not root


def test_imports_nothing_of_the_settings(subprocess_env):
    code = "import sys, zelkor.common.dotenv; print('zelkor.settings' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], env=subprocess_env(), capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


# -- reading ---------------------------------------------------------------------


def test_unreadable_file_warns(tmp_path):
    folder = tmp_path / "is-a-directory"
    folder.mkdir()
    with pytest.warns(RuntimeWarning, match="cannot read"):
        assert read_dotenv(folder) == {}


@pytest.mark.parametrize(
    "line, expected",
    [
        ("K=v", "v"),
        ("K = v  ", "v"),
        ("K=v # comment", "v"),
        ("K=v#not-a-comment", "v#not-a-comment"),
        ("K=", ""),
        ('K="a b # c"', "a b # c"),
        ('K="x\\ny\\t\\"q\\" \\\\"', 'x\ny\t"q" \\'),
        ("K='x\\ny \"q\"'", 'x\\ny "q"'),
        ('K="v" # trailing comment', "v"),
        ("export K=v", "v"),
        ("K=v\r", "v"),
        ("K=é ü 東京", "é ü 東京"),
        # what earlier versions wrote: double quotes with these escapes
        ('K="\\\\ \\" \\n \\r \\t $HOME `x` \\\'"', '\\ " \n \r \t $HOME `x` \''),
        # what a save writes now: the shell's escapes, line breaks as they are
        ('K="\\$(x) \\`x\\` \\\\ \\""', '$(x) `x` \\ "'),
        ('K="a\rb\r\nc"', "a\rb\r\nc"),
        ('K="\\x \\1"', "\\x \\1"),  # other backslashes are kept, as a shell keeps them
        ("K='it\\'s'", "it's"),
    ],
)
def test_parse_values(line, expected, tmp_path):
    path = tmp_path / "p.env"
    path.write_bytes((line + "\n").encode("utf-8"))
    assert read_dotenv(path) == {"K": expected}


def test_crlf_file_reads_like_lf(tmp_path):
    path = tmp_path / "crlf.env"
    path.write_bytes(b'A=1\r\nB="two"\r\n# note\r\nC=3 # c\r\nD=\'4\'\r\n')
    assert read_dotenv(path) == {"A": "1", "B": "two", "C": "3", "D": "4"}


def test_parse_multiline_quoted_and_roundtrip_of_text():
    text = 'A=1\n# comment\n\nB="line1\nline2"\nnot a setting\nC=\'x\ny\'\nD="unclosed\nE=5'
    entries = parse_dotenv(text)
    assert "".join(e.text for e in entries) == text
    values = {e.key: e.value for e in entries if e.key}
    assert values == {"A": "1", "B": "line1\nline2", "C": "x\ny", "E": "5"}


def test_last_duplicate_wins(tmp_path):
    path = tmp_path / "d.env"
    path.write_text("K=1\nK=2\n")
    assert read_dotenv(path) == {"K": "2"}


def test_utf8_bom_is_ignored(tmp_path):
    path = tmp_path / "bom.env"
    path.write_bytes("\ufeffZELKOR_WORKSPACE_ID=4\n".encode("utf-8"))
    assert read_dotenv(path) == {"ZELKOR_WORKSPACE_ID": "4"}


# -- rewriting -------------------------------------------------------------------


def test_update_merges_into_the_file(tmp_path):
    path = tmp_path / "cfg" / "x.env"
    path.parent.mkdir()
    path.write_text("# mine\nA=1\nB=2\nA=3\n")
    assert update_dotenv(path, {"A": "new $x", "B": None, "C": Secret("c`1`")}) == path
    assert path.read_text() == '# mine\nA="new \\$x"\nC="c\\`1\\`"\n'
    assert read_dotenv(path) == {"A": "new $x", "C": "c`1`"}


def _snapshot(root):
    """Every entry below root: name, owner, mode, and the bytes of regular files."""
    return sorted(
        (str(p.relative_to(root)), p.lstat().st_uid, p.lstat().st_mode, p.read_bytes() if p.is_file() and not p.is_symlink() else b"")
        for p in root.rglob("*")
    )


def _folder(path, mode=0o700, uid=None):
    path.mkdir()
    os.chmod(path, mode)  # past the umask: a sticky or group-writable mode is the point
    if uid is not None:
        os.chown(path, uid, -1)
    return path


def _link(path, target, uid=None):
    path.symlink_to(target)
    if uid is not None:
        os.lchown(path, uid, -1)
    return path


def _file(path, text="KEEP=1\n", mode=0o600):
    path.write_text(text)
    os.chmod(path, mode)
    return path


# Each layout builds below ``root`` (the user's own folder, 0700) and gives the
# path to save to and what the refusal names: the link or folder that fails.


def _chain_through_another_users_link(root):
    # The user's link -> another user's link in that user's folder -> the
    # user's own file, which would get the token and mode 0600.
    mine = _file(_folder(root / "mine") / "important.conf", "do not touch\n", 0o644)
    theirs = _link(_folder(root / "theirs", 0o755, OTHER_UID) / "planted", mine, OTHER_UID)
    path = _link(root / ".env", theirs)
    return path, f"the symbolic link {str(theirs)!r} is owned by another user (uid {OTHER_UID})"


def _symlinked_folder_of_another_user(root):
    real = _folder(root / "real-config")
    config = _link(root / "config", real, OTHER_UID)
    return config / ".env", f"the symbolic link {str(config)!r} is owned by another user (uid {OTHER_UID})"


def _link_in_a_folder_of_another_user(root):
    mine = _file(_folder(root / "mine") / ".env")
    theirs = _folder(root / "theirs", 0o755, OTHER_UID)
    hop = _link(theirs / "hop", mine)
    return _link(root / ".env", hop), f"the folder {str(theirs)!r} is owned by another user (uid {OTHER_UID})"


def _second_link_in_a_group_writable_folder(root):
    mine = _file(_folder(root / "mine") / ".env")
    shared = _folder(root / "shared", 0o775)
    hop = _link(shared / "hop", mine)
    return _link(root / ".env", hop), f"the folder {str(shared)!r} is writable by group or others (mode 0o775)"


def _link_itself_in_a_world_writable_folder(root):
    mine = _file(_folder(root / "mine") / ".env")
    shared = _folder(root / "shared", 0o777)
    return _link(shared / ".env", mine), f"the folder {str(shared)!r} is writable by group or others (mode 0o777)"


def _sticky_folder_holding_another_users_link(root):
    mine = _file(_folder(root / "mine") / ".env")
    sticky = _folder(root / "tmp-like", 0o1777)
    hop = _link(sticky / "hop", mine, OTHER_UID)
    return _link(root / ".env", hop), f"the symbolic link {str(hop)!r} is owned by another user (uid {OTHER_UID})"


def _symlinked_folder_to_a_folder_of_another_user(root):
    theirs = _folder(root / "theirs", 0o755, OTHER_UID)
    config = _link(root / "config", theirs)
    return config / ".env", f"the folder {str(theirs)!r} is owned by another user (uid {OTHER_UID})"


@posix_only
@needs_root
@pytest.mark.parametrize(
    "layout",
    [
        _chain_through_another_users_link,
        _symlinked_folder_of_another_user,
        _link_in_a_folder_of_another_user,
        _second_link_in_a_group_writable_folder,
        _link_itself_in_a_world_writable_folder,
        _sticky_folder_holding_another_users_link,
        _symlinked_folder_to_a_folder_of_another_user,
    ],
)
def test_refuses_a_chain_that_others_control(tmp_path, layout):
    root = _folder(tmp_path / "root")
    path, reason = layout(root)
    before = _snapshot(root)
    with pytest.raises(PermissionError) as caught:
        update_dotenv(path, {"ZELKOR_SDK_TOKEN": "secret-token"})
    assert str(caught.value) == f"zelkor: refusing to save the settings to {str(path)!r}: {reason}"
    assert _snapshot(root) == before  # nothing written, no mode changed, no lock or temporary file


@posix_only
def test_follows_a_chain_of_the_users_own_links(tmp_path):
    """Relative targets, ``..`` after a link and a symlinked folder, resolved as the kernel does."""
    real = _file(_folder(_folder(tmp_path / "dotfiles") / "zelkor") / "settings.env")
    _link(tmp_path / "dotfiles" / "current", "zelkor")  # a folder link
    hop = _link(_folder(tmp_path / "links") / "hop", "../dotfiles/current/settings.env")
    config = _link(tmp_path / "config", "links")  # the folder of the first link is a link too
    path = _link(tmp_path / "links" / ".env", "hop")
    via = config / ".env"
    assert update_dotenv(via, {"ZELKOR_WORKSPACE_ID": "5"}) == real
    assert read_dotenv(real) == {"KEEP": "1", "ZELKOR_WORKSPACE_ID": "5"}
    assert path.is_symlink() and hop.is_symlink() and config.is_symlink()
    assert sorted(p.name for p in real.parent.iterdir()) == ["settings.env", "settings.env.lock"]


@posix_only
def test_a_dangling_link_creates_its_target(tmp_path):
    target = tmp_path / "mine" / "new" / ".env"
    _folder(tmp_path / "mine")
    path = _link(tmp_path / ".env", target)
    assert update_dotenv(path, {"K": "v"}) == target
    assert read_dotenv(path) == {"K": "v"}
    assert stat.S_IMODE(target.stat().st_mode) == 0o600


@posix_only
@pytest.mark.parametrize(
    "make, expected",
    [
        pytest.param(lambda t: (_link(t / "a", "b"), _link(t / "b", "a"))[0], errno.ELOOP, id="link-loop"),
        # Made, the missing folder would lead back past it to a link nobody checked.
        pytest.param(lambda t: _link(t / "b", "missing/../b/.env"), errno.ENOENT, id="up-out-of-a-missing-folder"),
    ],
)
def test_paths_the_kernel_would_not_resolve_are_errors(tmp_path, make, expected):
    with pytest.raises(OSError) as caught:
        update_dotenv(make(tmp_path), {"K": "v"})
    assert caught.value.errno == expected
    assert not (tmp_path / "missing").exists()


@posix_only
def test_the_users_own_link_may_sit_in_a_sticky_folder(tmp_path):
    mine = _file(_folder(tmp_path / "mine") / ".env")
    link = _link(_folder(tmp_path / "tmp-like", 0o1777) / ".env", mine)
    assert update_dotenv(link, {"K": "v"}) == mine
    assert read_dotenv(mine) == {"KEEP": "1", "K": "v"}


# -- a user who is not root: root's links count as safe, but not in a sticky folder


@pytest.fixture
def user_tree():
    """A folder of USER_UID's (0700) that USER_UID can reach (tmp_path's parents are root's, 0700)."""
    base = Path(tempfile.mkdtemp(prefix="zelkor-dotenv-", dir="/tmp"))  # not TMPDIR, which may lie in a folder only root can enter
    os.chown(base, USER_UID, USER_UID)
    try:
        yield base
    finally:
        shutil.rmtree(base)


@contextlib.contextmanager
def acting_as(uid):
    os.setegid(uid)
    os.seteuid(uid)
    try:
        yield
    finally:
        os.seteuid(0)
        os.setegid(0)


def _users_file(base):
    folder = _folder(base / "mine", uid=USER_UID)
    path = _file(folder / ".env")
    os.chown(path, USER_UID, USER_UID)
    return path


@posix_only
@needs_root
def test_roots_link_in_roots_folder_is_followed_for_another_user(user_tree):
    mine = _users_file(user_tree)
    link = _link(_folder(user_tree / "etc", 0o755) / "zelkor.env", mine)
    with acting_as(USER_UID):
        assert update_dotenv(link, {"K": "v"}) == mine
    assert read_dotenv(mine) == {"KEEP": "1", "K": "v"}
    assert mine.stat().st_uid == USER_UID


@posix_only
@needs_root
def test_a_sticky_folder_may_hold_the_users_own_link(user_tree):
    mine = _users_file(user_tree)
    link = _link(_folder(user_tree / "tmp-like", 0o1777) / ".env", mine, USER_UID)
    with acting_as(USER_UID):
        assert update_dotenv(link, {"K": "v"}) == mine
    assert read_dotenv(mine) == {"KEEP": "1", "K": "v"}


@posix_only
@needs_root
def test_a_sticky_folder_may_not_hold_roots_link_for_another_user(user_tree):
    # In /tmp, root's link may be one that root's own tools left for anybody.
    mine = _users_file(user_tree)
    sticky = _folder(user_tree / "tmp-like", 0o1777)
    link = _link(sticky / ".env", mine)
    with acting_as(USER_UID), pytest.raises(PermissionError) as caught:
        update_dotenv(link, {"K": "v"})
    assert str(caught.value).endswith(f"the folder {str(sticky)!r} is writable by group or others (mode 0o1777)")
    assert read_dotenv(mine) == {"KEEP": "1"}


@posix_only
@needs_root
def test_roots_file_is_not_the_users_to_replace(user_tree):
    folder = _folder(user_tree / "mine", uid=USER_UID)
    path = _file(folder / ".env")  # root's
    with acting_as(USER_UID), pytest.raises(PermissionError, match=r"it is owned by another user \(uid 0\)$"):
        update_dotenv(path, {"K": "v"})
