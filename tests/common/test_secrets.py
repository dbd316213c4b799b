import json
import traceback
import types

import pytest

import zelkor.common.secrets as secrets_module
from zelkor.common.secrets import (
    MASK,
    MAX_ESCAPE_DEPTH,
    TOO_DEEP,
    Masker,
    Secret,
    collect_secrets,
    is_secret_name,
    mask_text,
    reveal,
    reveal_fields,
    wrap,
    wrap_fields,
)

PASSWORD = "PASSW0RD<&>'x"


@pytest.mark.parametrize(
    "name",
    [
        "password",
        "db_password",
        "passwd",
        "PASSPHRASE",
        "pwd",
        "token",
        "access_token",
        "refresh_token",
        "ZELKOR_SDK_TOKEN",
        "sdkToken",
        "csrftoken",
        "secret",
        "client_secret",
        "clientSecret",
        "secret_key",
        "secret_access_key",
        "ZELKOR_MLFLOW_SECRET_ACCESS_KEY",
        "api_key",
        "apiKey",
        "x-api-key",
        "private_key",
        "Authorization",
        "credentials",
    ],
)
def test_secret_names(name):
    assert is_secret_name(name)


@pytest.mark.parametrize(
    "name",
    ["user", "email", "token_type", "ZELKOR_SDK_TOKEN_ORIGIN", "access_key_id", "max_tokens", "tokens_used",
     "total_seat", "key", "password_policy", "", "___", 7, None],
)
def test_names_that_are_not_secret(name):
    assert not is_secret_name(name)


def test_secret_hides_its_text_wherever_it_is_shown():
    secret = Secret(PASSWORD)
    assert secret.get_secret_value() == PASSWORD
    shown = [repr(secret), str(secret), f"{secret}", "%s" % secret, repr({"password": secret}), repr([secret])]
    assert all(PASSWORD not in text and MASK in text for text in shown)
    assert not hasattr(secret, "__dict__")


def test_secret_compares_by_text_and_is_true_when_not_empty():
    assert Secret("a") == Secret("a") and Secret("a") != Secret("b")
    assert Secret("a") != "a"
    assert len({Secret("a"), Secret("a")}) == 1
    assert Secret("a") and not Secret("")
    with pytest.raises(TypeError, match="a secret is a str, not bytes"):
        Secret(b"x")


def test_a_local_secret_stays_masked_in_a_traceback_with_locals():
    def fails(password):
        password = wrap(password)
        raise ValueError("refused")

    with pytest.raises(ValueError) as info:
        fails(PASSWORD)
    text = "".join(traceback.TracebackException.from_exception(info.value, capture_locals=True).format())
    assert "password = Secret('***')" in text
    assert PASSWORD not in text


class _LoudText(str):
    def __repr__(self):
        return str.__str__(self)


def test_wrap_and_reveal_pass_other_values_through():
    secret = wrap("x")
    assert isinstance(secret, Secret) and wrap(secret) is secret
    assert reveal(secret) == "x"
    loud = wrap(_LoudText(PASSWORD))
    assert type(reveal(loud)) is str and reveal(loud) == PASSWORD and PASSWORD not in repr(loud)
    for value in (None, 3, b"x", ["x"]):
        assert wrap(value) is value and reveal(value) is value


def test_wrap_fields_wraps_texts_under_secret_names_at_every_depth_and_reveal_fields_undoes_it():
    body = {
        "email": "a@b.c",
        "password": PASSWORD,
        "nested": [{"api_key": "k"}, ("token", {"refresh_token": "r"})],
        "credentials": {"user": "u", "pass": ["p"]},
        "count": 2,
    }
    wrapped = wrap_fields(body)
    assert wrapped["email"] == "a@b.c" and wrapped["count"] == 2
    assert wrapped["password"] == Secret(PASSWORD)
    assert wrapped["nested"][0]["api_key"] == Secret("k")
    assert wrapped["nested"][1][0] == "token"  # a text is not a name
    assert wrapped["nested"][1][1]["refresh_token"] == Secret("r")
    assert wrapped["credentials"] == {"user": Secret("u"), "pass": [Secret("p")]}
    assert PASSWORD not in repr(wrapped)
    assert body["password"] == PASSWORD  # the caller's value is not changed
    assert reveal_fields(wrapped) == body


def test_collect_secrets_finds_values_under_secret_names_only():
    data = {
        "user": {"name": "alice", "token": "T0KEN", "session": {"password": 1234}},
        "items": [{"secret": Secret("S")}, {"secret": ""}, {"secret": True}, {"secret": None}],
        "password": {"old": "o", "new": ["n"]},
        "note": "password",
        "other mapping": types.MappingProxyType({"api_key": "K"}),
    }
    found = {secret.get_secret_value() for secret in collect_secrets(data)}
    assert found == {"T0KEN", "1234", "S", "o", "n", "K"}


def _escaped(text, levels):
    """``text`` as a server may echo it: JSON-encoded ``levels`` times, with <, > and & as \\u escapes."""
    for _ in range(levels):
        text = json.dumps(text).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
        text = text.replace("'", "\\u0027")
    return text


@pytest.mark.parametrize("levels", [0, 1, 2, 3, MAX_ESCAPE_DEPTH])
def test_masker_finds_a_secret_at_every_escaping_depth(levels):
    text = _escaped(f"login failed for {PASSWORD} (bad)", levels)
    masked = Masker([PASSWORD]).text(text)
    assert PASSWORD not in masked and MASK in masked
    assert "login failed for" in masked


@pytest.mark.parametrize(
    "text",
    [
        '{"detail": "{\\"msg\\": \\"PASSW0RD\\\\u003c\\\\u0026\\\\u003e\\\\u0027x\\"}"}',  # escaped in an escaped string
        "<html>bad PASSW0RD\\u003C\\u0026\\u003E\\u0027x</html>",  # upper-case hex in a non-JSON body
        "PASSW0RD\\u003c\\u0026\\u003e\\u0027\\u0078",  # every character escaped, letters too
        "a\\/b PASSW0RD<&>\\u0027x",  # mixed escaped and plain
    ],
)
def test_masker_decodes_escapes_in_nested_strings_and_other_bodies(text):
    masked = Masker([PASSWORD]).text(text)
    assert MASK in masked
    for level in range(4):
        assert _escaped(PASSWORD, level).strip('"') not in masked


def test_masker_finds_non_ascii_secrets_escaped_as_surrogate_pairs():
    secret = "pässwörd-\U0001f511"
    assert Masker([secret]).text(json.dumps({"detail": secret})) == '{"detail": "***"}'


def test_masker_keeps_a_text_without_secrets_as_it_came():
    text = 'path C:\\Users\\x and "\\u003cb\\u003e" \\n'
    assert Masker([PASSWORD, "t"]).text(text) == text


def test_masker_gives_up_on_text_escaped_too_deeply():
    assert Masker([PASSWORD]).text(_escaped(PASSWORD, MAX_ESCAPE_DEPTH + 2)) == TOO_DEEP


@pytest.mark.parametrize(
    "secret, text, expected",
    [
        ("t", "reading the profile: GET http://host/t", "reading the profile: GET http://host/***"),
        ("t", "t", "***"),
        ("t", "token t, t_x, tt, 2t, (t)", "token ***, t_x, tt, 2t, (***)"),
        ("a-b", "xa-b a-b a-bc", "xa-b *** a-bc"),
        ("1234567", "id 12345678 or 1234567.", "id 12345678 or ***."),
        ("12345678", "id 912345678x or 12345678", "id 9***x or ***"),
    ],
)
def test_short_secrets_match_whole_tokens_only(secret, text, expected):
    assert Masker([secret]).text(text) == expected


def test_masker_masks_the_longest_secret_first():
    assert Masker(["abcdefgh", "abcdefgh-longer"]).text("x abcdefgh-longer y") == "x *** y"


def test_masker_masks_secret_fields_whatever_their_length_and_texts_everywhere():
    reply = {
        "detail": [{"msg": f"bad value {PASSWORD}", "password": "p", "token": 7, "secret": None}],
        PASSWORD: "as a key",
        "items": ("ok", f"<{PASSWORD}>"),
        "count": 3,
        "credentials": {"user": "u"},
    }
    assert Masker([PASSWORD]).value(reply) == {
        "detail": [{"msg": "bad value ***", "password": MASK, "token": MASK, "secret": None}],
        MASK: "as a key",
        "items": ["ok", "<***>"],
        "count": 3,
        "credentials": MASK,
    }


def test_masker_of_collects_from_a_body_and_extra_secrets():
    masker = Masker.of({"email": "e@x.io", "password": PASSWORD}, "T0KEN-123", None, "")
    assert masker.text(f"e@x.io {PASSWORD} T0KEN-123") == "e@x.io *** ***"
    assert masker.extended(["e@x.io"]).text("e@x.io") == MASK
    assert not Masker([None, ""]) and Masker([None, ""]).text("x\\u0041") == "x\\u0041"
    assert mask_text(f"a {PASSWORD}", [PASSWORD]) == "a ***"


def test_a_masker_shows_and_keeps_no_plain_secret():
    masker = Masker([PASSWORD, "T0KEN"])
    assert PASSWORD not in repr(masker)
    assert all(isinstance(secret, Secret) for secret in masker._secrets)


class _FailingText(str):
    """A text whose search fails halfway through masking, as a MemoryError would."""

    def find(self, *args):
        raise MemoryError("no memory")

    def replace(self, *args):
        raise MemoryError("no memory")


@pytest.mark.parametrize("secret", ["sh0rt", PASSWORD])
def test_the_masking_frames_hold_no_plain_secret_when_masking_fails(secret):
    with pytest.raises(MemoryError) as info:
        Masker([secret]).text(_FailingText("some text"))
    # The masker's frames only: this test's own and its fake text's hold the secret on purpose.
    frames = [
        frame
        for frame in traceback.TracebackException.from_exception(info.value, capture_locals=True).stack
        if frame.filename == secrets_module.__file__
    ]
    assert "_mask_one" in [frame.name for frame in frames]
    assert all(secret not in value for frame in frames for value in frame.locals.values())


@pytest.mark.parametrize("value, masked", [("x", True), ("", True), (None, False)])
def test_reprs_and_masked_replies_show_a_secret_field_by_one_rule(value, masked):
    from typing import Optional

    from zelkor.common.schemas import BasePydanticInfo
    from zelkor.settings import MLFlowModelRegistryData

    class Login(BasePydanticInfo):
        password: Optional[str] = None

    shown = repr(MASK) if masked else repr(value)
    assert f"password={shown}" in repr(Login(password=value))
    assert f"secret_access_key={shown}" in repr(MLFlowModelRegistryData(secret_access_key=value))
    assert Masker(["unrelated"]).value({"password": value}) == {"password": MASK if masked else value}


def test_a_user_info_held_apart_gives_each_of_its_secrets_as_written_and_decoded():
    from zelkor.common.secrets import userinfo_secrets

    found = {secret.get_secret_value() for secret in userinfo_secrets(Secret("me%40x.io:p%3Ass"))}
    assert found == {"me%40x.io:p%3Ass", "me%40x.io", "me@x.io", "p%3Ass", "p:ss"}
    assert userinfo_secrets(None) == []
