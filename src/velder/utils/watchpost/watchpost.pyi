# Type stubs for the companion module velder.utils.watchpost.watchpost: it
# has no contents; importing it loads libquillet.so.0.
from typing import Any, Dict

__test__: Dict[Any, Any]
