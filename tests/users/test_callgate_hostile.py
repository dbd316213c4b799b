"""Hostile settings, request clients and credentials for zelkor.users.callgate."""

from hypothesis import given
from hypothesis import strategies as st

from tests.support.components import import_native
from tests.support.hostile import (
    agree, anything, Boom, examples, is_a, module_names, mostly, outcome, Raised, ref_result, ref_str, same_arg,
    same_failure, Settings, show, StrSub, text_of, texts, unchanged,
)

users = import_native("zelkor.users.callgate")


class Gate:
    """The request client: records what it was asked and answers as told."""

    _snapshot_skip = ("log", "base_url")

    def __init__(self, reply, raises=False, refuses_base_url=False):
        self.reply, self.raises, self.refuses_base_url = reply, raises, refuses_base_url
        self.log = []

    def __setattr__(self, name, value):
        if name == "base_url":
            if self.refuses_base_url:
                raise Boom("base_url")
            self.log.append(("base_url", value))
        object.__setattr__(self, name, value)

    def _answer(self, how, kwargs):
        self.log.append((how, kwargs))
        if self.raises:
            raise Boom(how)
        return self.reply

    def post(self, **kwargs):
        return self._answer("post", kwargs)

    def get(self, **kwargs):
        return self._answer("get", kwargs)

    def _repr_pretty_(self, p, cycle):
        p.text(f"Gate({show(self.reply)}, raises={self.raises}, refuses_base_url={self.refuses_base_url})")


def same_log(a, b):
    if len(a) != len(b):
        return False
    for (how_a, what_a), (how_b, what_b) in zip(a, b):
        if how_a != how_b:
            return False
        if how_a == "base_url":
            if not (type(what_a) is str and what_a == what_b):
                return False
            continue
        if list(what_a) != list(what_b):
            return False
        for k in what_b:
            x, y = what_a[k], what_b[k]
            if type(y) is dict:
                if type(x) is not dict or list(x) != list(y) or any(x[i] is not y[i] for i in y):
                    return False
            elif not same_arg(x, y):
                return False
    return True


replies = mostly(
    st.none() | st.fixed_dictionaries({"user": mostly(st.dictionaries(st.text(max_size=3), anything, max_size=2)
                                                       | st.none(), anything)},
                                      optional={"token": texts, "x": anything}),
    st.dictionaries(st.sampled_from(["token", "x"]), anything, max_size=2) | anything,
)
settings_objects = mostly(
    st.builds(Settings, ZELKOR_API_PROTOCOL=mostly(st.sampled_from(["https", "http", None, 8]), anything),
              ZELKOR_API_SERVER_URL=mostly(st.sampled_from(["example.test:8080", "10.0.0.1"]) | texts, anything)),
    st.builds(Settings) | anything, 6)
gates = mostly(st.builds(Gate, replies, mostly(st.just(False), st.just(True)), mostly(st.just(False), st.just(True))),
               anything, 6)


def clone_gate(g):
    return Gate(g.reply, g.raises, g.refuses_base_url) if is_a(g, Gate) else g


def ref_login(settings_obj, gate, email, password):
    ref_str("email", email)
    ref_str("password", password)
    protocol = text_of(settings_obj.ZELKOR_API_PROTOCOL)
    server = text_of(settings_obj.ZELKOR_API_SERVER_URL)
    gate.base_url = "".join([protocol, "://", server])
    return ref_result(dict, gate.post(endpoint="/v1/sdk/users/login", json_data={"email": email, "password": password}))


def ref_logout(gate, token):
    ref_str("token", token)
    gate.post(endpoint="/v1/sdk/users/logout", json_data={"token": token})


def ref_profile(gate):
    reply = ref_result(dict, gate.get(endpoint="/v1/sdk/users/user_profile"))
    return ref_result(dict, reply["user"])


credentials = mostly(texts, texts.map(StrSub) | anything, 9)


class TestAccountCalls:
    @examples()
    @given(settings_obj=settings_objects, gate=gates, email=credentials, password=credentials)
    def test_login(self, settings_obj, gate, email, password):
        native_gate, model_gate = clone_gate(gate), clone_gate(gate)
        with module_names(users, settings=settings_obj, callgate=native_gate), unchanged(settings_obj, email, password):
            native = outcome(users.login_and_get_token, email, password)
        expected = outcome(ref_login, settings_obj, model_gate, email, password)
        agree(native, expected)
        if is_a(gate, Gate):
            assert same_log(native_gate.log, model_gate.log), (native_gate.log, model_gate.log)

    @examples()
    @given(gate=gates, token=credentials)
    def test_logout(self, gate, token):
        native_gate, model_gate = clone_gate(gate), clone_gate(gate)
        with module_names(users, callgate=native_gate), unchanged(token):
            native = outcome(users.logout_and_delete_token, token)
            by_keyword = outcome(users.logout_and_delete_token, token=token)
        expected = outcome(ref_logout, model_gate, token)
        agree(native, expected)
        agree(by_keyword, expected)
        if is_a(gate, Gate):
            assert same_log(native_gate.log[: len(model_gate.log)], model_gate.log)

    @examples()
    @given(gate=gates, args=st.lists(anything, max_size=1))
    def test_profile(self, gate, args):
        native_gate, model_gate = clone_gate(gate), clone_gate(gate)
        with module_names(users, callgate=native_gate):
            native = outcome(users.fetch_user_profile, *args)
        if args:
            same_failure(native, Raised(TypeError("fetch_user_profile() takes no arguments (1 given)")))
            return
        agree(native, outcome(ref_profile, model_gate))
        if is_a(gate, Gate):
            assert same_log(native_gate.log, model_gate.log)
