"""What every text enumeration of the package is: a str and an Enum at once."""

import enum
import pickle

__all__ = ["check_text_enumeration"]


def check_text_enumeration(cls):
    assert issubclass(cls, str) and issubclass(cls, enum.Enum)
    for member in cls:
        assert isinstance(member, str)
        assert member == member.value
        assert hash(member) == hash(member.value)
        assert str(member) == member.value
        assert f"{member}" == member.value and "%s" % member == member.value
        assert f"{member:>8}" == f"{member.value:>8}"
        assert cls(member.value) is member
        assert pickle.loads(pickle.dumps(member)) is member
