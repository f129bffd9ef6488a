// Checks shared by the inspection tests.
#pragma once

#include <gtest/gtest.h>

#include "quorlix/quorlix.hpp"

namespace quorlix {

// The fields Info and DetailedInfo share must agree, and the detailed record
// of a PNG or WebP file never carries decoded data.
inline void expectSameFacts(const InfoResult& quick, const DetailedInfoResult& detailed) {
    EXPECT_EQ(quick.error.message(), detailed.error.message());
    EXPECT_EQ(quick.info, static_cast<const Info&>(detailed.info));
    EXPECT_FALSE(detailed.info.EXIFData);
    EXPECT_FALSE(detailed.info.XMPData);
    EXPECT_FALSE(detailed.info.IPTCData);
}

}  // namespace quorlix
