// Option parser; see flags.hpp.
