# The cffi module over quorlix/quorlix.h; see that header for each call.
from typing import Any

ffi: Any
lib: Any
