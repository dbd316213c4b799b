"""What the SDK treats as a secret, how it keeps one out of sight, how it masks one.

Every module that has to decide whether a value is secret, or to hide one,
asks this module; none keeps a rule of its own.

- :func:`is_secret_name` -- whether a field, key, setting or option of that
  name holds a secret. The name is split into words (at ``_``, ``-``, ``.``,
  blanks and lower-to-upper case changes): it is secret when its last word
  ends with "password", "passwd", "passphrase", "secret", "token",
  "apikey", "credential" or "credentials", or is "pwd" or
  "authorization"; or when its last word is "key" after "api", "private"
  or a word ending with "secret". So ``password``, ``db_password``,
  ``ZELKOR_SDK_TOKEN``, ``secret_access_key``, ``clientSecret`` are secret;
  ``token_type``, ``ZELKOR_SDK_TOKEN_ORIGIN``, ``access_key_id`` and
  ``max_tokens`` are not. :func:`is_masked_field` says whether a value
  under a name is shown (in a repr, a message, a masked reply) as
  :data:`MASK`: under a secret name, any value but ``None``.
- :class:`Secret` -- holds one secret text; its ``repr`` and ``str`` are
  masked, so a frame's locals, a log line or an f-string do not show it.
  :meth:`Secret.get_secret_value` gives the text back, and only the code
  that writes a request or a settings file calls it. :func:`wrap` and
  :func:`reveal` turn a value into a :class:`Secret` and back (``None`` and
  other values pass through); :func:`wrap_fields` and :func:`reveal_fields`
  do it to every value under a secret name in a JSON-like value;
  :func:`collect_secrets` gathers those values as secrets.
- :class:`Masker` -- masks a fixed set of secrets (held as :class:`Secret`)
  in texts and in JSON-like values, replacing each with :data:`MASK`:

  * JSON escapes (``\\uXXXX`` for any character, and ``\\"``, ``\\\\``,
    ``\\/``, ``\\n`` and the rest) are decoded at every nesting depth
    before matching, so a secret that a server echoes escaped, or escaped
    inside an escaped string, is found. A text is returned as it came when
    no secret is found in it; otherwise masked, and decoded down to the
    deepest level where a secret hid. A text that holds escapes deeper than
    :data:`MAX_ESCAPE_DEPTH` levels is replaced whole by :data:`TOO_DEEP`
    (unless the masker has no secrets: it then returns every text as it
    came).
  * A secret of :data:`SHORT_SECRET` characters or fewer is matched only as
    a whole token (not preceded or followed by a letter, digit or ``_``),
    so that a short token does not garble the words of a message; a longer
    one is matched wherever it occurs.
  * In JSON-like values (:meth:`Masker.value`), a value under a secret name
    is masked whatever its length or content; every text is masked as
    above, keys included.

  The masker's own locals hold no plain secret once it returns, also when
  it fails. :meth:`Masker.of` builds one from a request body and more
  secrets, :meth:`Masker.extended` adds secrets, :func:`mask_text` masks
  one text.
- URLs: :func:`userinfo_span` says where a URL's user-info lies, also in a
  URL written without ``scheme://`` (:func:`authority_start`: where it would
  go back); :func:`url_secrets` and
  :func:`userinfo_secrets` are the secrets a URL or its user-info carries;
  :func:`mask_userinfo` masks the user-info of the URLs in a text.
"""

import re
from typing import Any, Callable, Iterable, List, Mapping, Optional, Set, Tuple, Union
from urllib.parse import unquote, urlsplit

__all__ = [
    "MASK",
    "MAX_ESCAPE_DEPTH",
    "SHORT_SECRET",
    "TOO_DEEP",
    "Masker",
    "Secret",
    "authority_start",
    "collect_secrets",
    "is_masked_field",
    "is_secret_name",
    "mask_text",
    "mask_userinfo",
    "reveal",
    "reveal_fields",
    "url_secrets",
    "userinfo_secrets",
    "userinfo_span",
    "wrap",
    "wrap_fields",
]

#: What stands in the place of a secret.
MASK = "***"
#: Secrets of at most this many characters are matched as whole tokens only.
SHORT_SECRET = 7
#: Levels of JSON escaping that a masker decodes before it gives up on a text.
MAX_ESCAPE_DEPTH = 16
#: What a text escaped more deeply than that is replaced by.
TOO_DEEP = "(a text escaped too deeply to show)"

_WORD_RE = re.compile(r"[A-Z]+(?![a-z])|[A-Z]?[a-z0-9]+|[A-Z]")
_SECRET_WORD_ENDINGS = (
    "password",
    "passwd",
    "passphrase",
    "secret",
    "token",
    "apikey",
    "credential",
    "credentials",
)
_SECRET_WORDS = frozenset({"pwd", "authorization"})
_KEY_OWNERS = frozenset({"api", "private"})
_SCHEME = r"[A-Za-z][A-Za-z0-9+.-]*://"
_SCHEME_RE = re.compile(_SCHEME)
# The user-info of a URL: after "scheme://", up to the last "@" of its authority.
_USERINFO_RE = re.compile(rf"({_SCHEME})[^/?#\s]*@")

# One level of JSON string escapes; a surrogate pair decodes as one character.
_ESCAPE_RE = re.compile(
    r"\\(?:u([dD][89abAB][0-9a-fA-F]{2})\\u([dD][c-fC-F][0-9a-fA-F]{2})|u([0-9a-fA-F]{4})|([\"\\/bfnrt]))"
)
_SIMPLE_ESCAPES = {'"': '"', "\\": "\\", "/": "/", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t"}


def _words(name: str) -> List[str]:
    return [word.lower() for word in _WORD_RE.findall(name)]


def is_secret_name(name: object) -> bool:
    """Whether a field, key, setting or option of this name holds a secret (see the module docstring)."""
    if not isinstance(name, str):
        return False
    words = _words(name)
    if not words:
        return False
    last = words[-1]
    if last in _SECRET_WORDS or last.endswith(_SECRET_WORD_ENDINGS):
        return True
    return last == "key" and any(word in _KEY_OWNERS or word.endswith("secret") for word in words[:-1])


def is_masked_field(name: object, value: Any) -> bool:
    """Whether ``value`` under ``name`` is shown as :data:`MASK`: under a secret name, unless it is ``None``."""
    return value is not None and is_secret_name(name)


class Secret:
    """A secret text whose ``repr`` and ``str`` are masked.

    Two secrets are equal when their texts are; a secret is true when its
    text is not empty.
    """

    __slots__ = ("_value",)

    def __init__(self, value: str) -> None:
        if not isinstance(value, str):
            raise TypeError(f"a secret is a str, not {type(value).__name__}")
        # An exact copy: a subclass of str could show itself in its own repr.
        self._value = str.__str__(value)

    def get_secret_value(self) -> str:
        """The secret text itself."""
        return self._value

    def __repr__(self) -> str:
        return f"{type(self).__name__}({MASK!r})"

    def __str__(self) -> str:
        return MASK

    def __bool__(self) -> bool:
        return bool(self._value)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Secret):
            return self._value == other._value
        return NotImplemented

    def __hash__(self) -> int:
        return hash((Secret, self._value))


def wrap(value: Any) -> Any:
    """A ``str`` (or a subclass) as a :class:`Secret`; a :class:`Secret`, ``None`` or another value as it is."""
    return Secret(value) if isinstance(value, str) else value


def reveal(value: Any) -> Any:
    """The text of a :class:`Secret`; any other value as it is."""
    return value.get_secret_value() if isinstance(value, Secret) else value


def _map_leaves(data: Any, leaf: Callable[[Any], Any]) -> Any:
    """A copy of a JSON-like value with `leaf` applied to each value that is no dict, list or tuple."""
    if isinstance(data, dict):
        return {key: _map_leaves(value, leaf) for key, value in data.items()}
    if isinstance(data, (list, tuple)):
        return type(data)(_map_leaves(item, leaf) for item in data)
    return leaf(data)


def wrap_fields(data: Any) -> Any:
    """A copy of a JSON-like value with each ``str`` under a secret name wrapped as a :class:`Secret`.

    Dicts, lists and tuples are copied; other values are kept.
    """
    if isinstance(data, dict):
        return {key: (_map_leaves(value, wrap) if is_secret_name(key) else wrap_fields(value))
                for key, value in data.items()}
    if isinstance(data, (list, tuple)):
        return type(data)(wrap_fields(item) for item in data)
    return data


def reveal_fields(data: Any) -> Any:
    """A copy of a JSON-like value with every :class:`Secret` in it replaced by its text."""
    return _map_leaves(data, reveal)


def collect_secrets(data: Any) -> List[Secret]:
    """The values under secret names anywhere in a JSON-like value, as secrets.

    Texts, secrets and numbers (not booleans) count; empty texts do not.
    """
    found: List[Secret] = []

    def visit(value: Any, secret: bool) -> None:
        if isinstance(value, Mapping):
            for key, item in value.items():
                visit(item, secret or is_secret_name(key))
        elif isinstance(value, (list, tuple)):
            for item in value:
                visit(item, secret)
        elif secret and isinstance(value, Secret):
            if value:
                found.append(value)
        elif secret and isinstance(value, (str, int)) and not isinstance(value, bool):
            text = str(value)
            if text:
                found.append(Secret(text))

    visit(data, False)
    return found


def _is_word_character(character: str) -> bool:
    return character.isalnum() or character == "_"


def _mask_one(text: str, secret: Secret) -> str:
    # The secret is read through its wrapper at each use, so no local of
    # this frame holds it when a failure's traceback keeps the frame.
    size = len(secret.get_secret_value())
    if size > SHORT_SECRET:
        return text.replace(secret.get_secret_value(), MASK)
    pieces: List[str] = []
    start = index = 0
    while True:
        index = text.find(secret.get_secret_value(), index)
        if index < 0:
            break
        end = index + size
        if (index == 0 or not _is_word_character(text[index - 1])) and (
            end == len(text) or not _is_word_character(text[end])
        ):
            pieces += (text[start:index], MASK)
            start = index = end
        else:
            index += 1
    pieces.append(text[start:])
    return "".join(pieces)


def _decode_once(text: str) -> str:
    def one(match: "re.Match[str]") -> str:
        high, low, code, simple = match.groups()
        if high is not None:
            return (chr(int(high, 16)) + chr(int(low, 16))).encode("utf-16", "surrogatepass").decode("utf-16")
        if code is not None:
            return chr(int(code, 16))
        return _SIMPLE_ESCAPES[simple]

    return _ESCAPE_RE.sub(one, text)


class Masker:
    """Masks a fixed set of secrets in texts and JSON-like values (see the module docstring).

    Parameters
    ----------
    secrets : iterable of str or Secret
        The secrets to mask; empty ones and ``None`` are ignored.
    """

    __slots__ = ("_secrets",)

    def __init__(self, secrets: Iterable[Union[str, Secret, None]] = ()) -> None:
        unique = {wrap(secret) for secret in secrets if secret}
        # Longest first, so that a secret holding another is masked whole.
        self._secrets: Tuple[Secret, ...] = tuple(
            sorted(unique, key=lambda secret: len(secret.get_secret_value()), reverse=True)
        )

    @classmethod
    def of(cls, data: Any, *more: Union[str, Secret, None]) -> "Masker":
        """A masker of the secrets under secret names in ``data`` and of ``more``."""
        return cls([*collect_secrets(data), *more])

    def extended(self, more: Iterable[Union[str, Secret, None]]) -> "Masker":
        """A masker of these secrets and of ``more``."""
        return Masker([*self._secrets, *more])

    def __bool__(self) -> bool:
        return bool(self._secrets)

    def __repr__(self) -> str:
        return f"<{type(self).__name__} of {len(self._secrets)} secret(s)>"

    def _mask_level(self, text: str) -> str:
        for secret in self._secrets:
            text = _mask_one(text, secret)
        return text

    def text(self, text: str) -> str:
        """``text`` with every secret masked, escaped or not."""
        if not self._secrets or not text:
            return text
        masked = self._mask_level(text)
        shown = masked
        for _ in range(MAX_ESCAPE_DEPTH):
            decoded = _decode_once(masked) if "\\" in masked else masked
            if decoded == masked:
                return shown
            masked = self._mask_level(decoded)
            if masked != decoded:
                # A secret hid at this depth: show the decoded form from here on.
                shown = masked
        return TOO_DEEP if "\\" in masked and _decode_once(masked) != masked else shown

    def value(self, value: Any) -> Any:
        """A copy of a JSON-like value with secret-named values masked whole and secrets masked in every text."""
        if isinstance(value, str):
            return self.text(value)
        if isinstance(value, Secret):
            return MASK
        if isinstance(value, dict):
            return {
                self.value(key): MASK if is_masked_field(key, item) else self.value(item)
                for key, item in value.items()
            }
        if isinstance(value, (list, tuple)):
            return [self.value(item) for item in value]
        return value


def mask_text(text: str, secrets: Iterable[Union[str, Secret, None]]) -> str:
    """``text`` with the given secrets masked; shorthand for ``Masker(secrets).text(text)``."""
    return Masker(secrets).text(text)


def mask_userinfo(text: str) -> str:
    """``text`` with the user-info of each URL in it masked: ``http://***@host/``."""
    return _USERINFO_RE.sub(rf"\1{MASK}@", text)


def authority_start(url: str) -> int:
    """Where the authority of ``url`` (user-info, host, port) begins: after a leading ``scheme://``, else at 0."""
    scheme = _SCHEME_RE.match(url)
    return scheme.end() if scheme else 0


def userinfo_span(url: str) -> Optional[Tuple[int, int]]:
    """Where the user-info of ``url`` lies: ``(start, end)``, with the "@" that closes it at ``end``; None without one.

    After ``scheme://`` it runs to the last "@" of the authority. A URL written
    without ``scheme://`` ("user:pw@host", "http:/user:pw@host") has no
    authority to bound it, so all that stands before its last "@" counts.
    """
    start = authority_start(url)
    if start == 0:
        at = url.rfind("@")
    else:
        ends = [index for index in (url.find(mark, start) for mark in "/?#") if index >= 0]
        at = url.rfind("@", start, min(ends, default=len(url)))
    return None if at < 0 else (start, at)


def url_secrets(url: str, *, query: bool = False) -> Set[str]:
    """User-info (and the query, if asked) of a URL, as written and decoded."""
    try:
        parts = urlsplit(url)
    except ValueError:
        return set()
    found = {parts.username or "", parts.password or "", parts.query if query else ""}
    found |= {unquote(text) for text in found}
    found.discard("")
    return found


def userinfo_secrets(userinfo: Optional[Secret]) -> List[Secret]:
    """The secrets of a URL's user-info held apart (``user:password``): it whole, its name and password,
    as written and decoded."""
    if userinfo is None:
        return []
    parts = url_secrets(f"http://{userinfo.get_secret_value()}@host") | {userinfo.get_secret_value()}
    return [Secret(text) for text in parts]
