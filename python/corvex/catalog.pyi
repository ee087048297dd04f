"""Type stubs of corvex.catalog: the API catalog."""

from typing import List, NamedTuple, Optional

class Param(NamedTuple):
    name: str
    type: str
    kind: str
    password: bool
    @property
    def required(self) -> bool: ...

class Api(NamedTuple):
    name: str
    catalog_name: str
    inputs: List[Param]
    outputs: List[Param]

def apis(pattern: Optional[str] = None) -> List[str]: ...
def describe(api: str) -> Api: ...
