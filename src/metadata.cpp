/*
 * Defines the tag-name tables that the header declares, both of them empty.
 */
#include "metadata.hpp"

namespace quorlix {

const std::map<std::uint16_t, std::string_view> exifTagNames{};
const std::map<std::uint16_t, std::string_view> gpsTagNames{};

}  // namespace quorlix
