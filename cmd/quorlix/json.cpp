// JSON writer; see json.hpp.
