"""A mapping that is not a dict, as another host module might hand one over."""

from collections.abc import MutableMapping

from tests.support.hostile import show

__all__ = ["Mapping"]


class Mapping(MutableMapping):
    """Item access, keys and iteration over ``content``, a plain dict."""

    def __init__(self, content):
        self.content = dict(content)

    def __getitem__(self, key):
        return self.content[key]

    def __setitem__(self, key, value):
        self.content[key] = value

    def __delitem__(self, key):
        del self.content[key]

    def __iter__(self):
        return iter(self.content)

    def __len__(self):
        return len(self.content)

    def _repr_pretty_(self, p, cycle):
        p.text(f"Mapping({show(self.content)})")
