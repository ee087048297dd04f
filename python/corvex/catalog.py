"""The API catalog: the names of the APIs and what each takes and gives.

The same as reqtool --list-apis and reqtool --describe, as Python objects.
"""

import fnmatch as _fnmatch
from typing import List, NamedTuple, Optional

from . import _corvex


class Param(NamedTuple):
    """One input or output of an API."""

    name: str
    type: str
    kind: str  # "required", "optional" or "output"
    password: bool

    @property
    def required(self):
        return self.kind == "required"


class Api(NamedTuple):
    """What an API takes (inputs, required ones first as the catalog orders them) and gives."""

    name: str  # the display name, as calls use it: "volume-create"
    catalog_name: str  # "rova_volume_create"
    inputs: List[Param]
    outputs: List[Param]


def _matches(name, pattern):
    if any(c in pattern for c in "*?["):
        return _fnmatch.fnmatchcase(name.lower(), pattern.lower())
    return pattern.lower() in name.lower()


def apis(pattern: Optional[str] = None) -> List[str]:
    """The display names of the APIs, in the catalog's order.

    pattern: a part of the name, or a shell pattern for the whole name when
    it holds "*", "?" or "["; letter case does not count. None: every API.
    """
    names = _corvex._catalog_names()
    if pattern is None:
        return names
    return [name for name in names if _matches(name, pattern)]


def describe(api: str) -> Api:
    """The inputs and outputs of api (display or catalog name); KeyError when there is none."""
    described = _corvex._catalog_describe(api)
    if described is None:
        raise KeyError("the catalog has no API called %r" % api)
    name, catalog_name, params = described
    items = [Param(*p) for p in params]
    return Api(name, catalog_name, [p for p in items if p.kind != "output"],
               [p for p in items if p.kind == "output"])
