"""The record base of the SDK, ``BasePydanticInfo``, and ``DatabaseType``.

``BasePydanticInfo`` is a pydantic model that behaves the same under pydantic
1.10 and 2.x:

- a number given to a ``str`` field becomes its decimal text (pydantic 2:
  ``coerce_numbers_to_str``; pydantic 1 does it by itself);
- a ``Union[str, int, bool]`` field keeps an ``int`` an ``int`` and a ``bool``
  a ``bool`` (pydantic 2 does it by itself; pydantic 1: ``smart_union``);
- fields the input holds but the record does not declare are ignored (the
  default of both generations), so newer servers can add keys;
- validation errors do not echo the input values (pydantic 1 never does;
  pydantic 2: ``hide_input_in_errors``), so a failed record cannot print a
  password that was part of its input;
- fields whose name marks a secret (:func:`zelkor.common.secrets.is_secret_name`:
  ``password``, ``secret_access_key``, ``token``, ``db_password``...) are
  masked in ``repr()`` and ``str()``; they stay plain ``str`` fields that
  callers read and that ``dict()``/``model_dump()`` return unchanged.

Records may be created by the model metaclass from a namespace whose
``__annotations__`` are texts: pydantic resolves them against the globals of
the module named by the namespace's ``__module__`` (``sys.modules``), in both
generations.
"""

from typing import Any, Iterator, Tuple

import pydantic

from zelkor.common.secrets import MASK, is_masked_field, is_secret_name
from zelkor.common.values import DatabaseType

__all__ = ["BasePydanticInfo", "DatabaseType", "PYDANTIC_V2", "is_secret_field_name"]


def _version_tuple(text: str) -> Tuple[int, ...]:
    parts = []
    for piece in text.split(".")[:2]:
        digits = "".join(ch for ch in piece if ch.isdigit())
        parts.append(int(digits) if digits else 0)
    return tuple(parts)


_PYDANTIC_VERSION = _version_tuple(str(pydantic.VERSION))
PYDANTIC_V2: bool = _PYDANTIC_VERSION >= (2,)

# pydantic 2 gained coerce_numbers_to_str in 2.4, pydantic 1 smart_union in 1.9.
if _PYDANTIC_VERSION < (1, 10) or (2,) <= _PYDANTIC_VERSION < (2, 4):
    raise ImportError(f"zelkor needs pydantic 1.10.x or pydantic >= 2.4 (found {pydantic.VERSION})")

#: Kept under its old name for callers that import it from here.
is_secret_field_name = is_secret_name


class _Masked:
    """Stands for a secret value in a repr."""

    __slots__ = ()

    def __repr__(self) -> str:
        return repr(MASK)


_MASKED = _Masked()


def _masked_repr_args(items: Any) -> Iterator[Tuple[Any, Any]]:
    for name, value in items:
        if name is not None and is_masked_field(str(name), value):
            yield name, _MASKED
        else:
            yield name, value


if PYDANTIC_V2:
    from pydantic import ConfigDict

    class BasePydanticInfo(pydantic.BaseModel):
        """Base of the SDK's validated records (pydantic 2)."""

        model_config = ConfigDict(
            coerce_numbers_to_str=True,
            hide_input_in_errors=True,
            extra="ignore",
        )

        def __repr_args__(self) -> Any:
            return list(_masked_repr_args(super().__repr_args__()))

else:

    class BasePydanticInfo(pydantic.BaseModel):  # type: ignore[no-redef]
        """Base of the SDK's validated records (pydantic 1)."""

        class Config:
            smart_union = True
            extra = "ignore"

        def __repr_args__(self) -> Any:
            return list(_masked_repr_args(super().__repr_args__()))
