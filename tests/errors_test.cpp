/*
 * Checks that an error's text and its kind are separate: message() gives the composed text, while
 * is() finds the kind through wrapped errors.
 */
#include <gtest/gtest.h>

#include "engine/internal.hpp"

namespace quorlix {
namespace {

TEST(Errors, DetailErrorComposesMessageAndWrapsKind) {
    Error err = malformed("empty input");
    EXPECT_EQ(err.message(), "malformed image: empty input");
    EXPECT_TRUE(err.is(ErrMalformedImage));
    EXPECT_FALSE(err.is(ErrUnsupportedImage));
    EXPECT_FALSE(err.is(ErrMetadataRemains));
}

TEST(Errors, WrappedChainIsSearched) {
    Error inner = c2paRemains();
    // Wrap gets only new text and inner, so outer can match ErrMetadataRemains only by way of
    // inner.
    Error outer = Error::Wrap("post-clean verification failed: " + inner.message(), inner);
    EXPECT_EQ(outer.message(),
              "post-clean verification failed: privacy metadata remains after cleaning: C2PA detected but not removed");
    EXPECT_TRUE(outer.is(ErrMetadataRemains));
    EXPECT_FALSE(outer.is(ErrMalformedImage));
}

TEST(Errors, PlainErrorsHaveNoKind) {
    for (const char* text : {"input exceeds 536870912 bytes", "input and output paths must differ", "unexpected EOF"}) {
        Error err = Error::New(text);
        EXPECT_FALSE(err.is(ErrUnsupportedImage)) << text;
        EXPECT_FALSE(err.is(ErrMalformedImage)) << text;
        EXPECT_FALSE(err.is(ErrMetadataRemains)) << text;
    }
}

TEST(Errors, EmptyErrorIsFalseAndHasNoMessage) {
    Error none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.message(), "");
    EXPECT_FALSE(none.is(ErrMalformedImage));
    // Tested in both directions, because an empty target must not count as a match for a real
    // error.
    EXPECT_FALSE(ErrMalformedImage.is(none));
}

}  // namespace
}  // namespace quorlix
