/* Drives the hidden-visibility shim: each broken input must come back with
 * its own kind, not as an error of none. */
#include <stdio.h>

/* Runs three broken inputs through shim_error_kind and compares the number that comes back, 1 for
   an unsupported image and 2 for a malformed one, then expects 4 from shim_canceled_kind; a
   mismatch is printed and makes the exit status 1. */
int shim_error_kind(const unsigned char* data, size_t size);
int shim_canceled_kind(void);

int main(void) {
    static const unsigned char gif[] = "GIF";
    static const unsigned char truncatedJPEG[] = {0xFF, 0xD8, 0xFF};
    /* The whole 8-byte signature and two bytes of a chunk length, so the format is recognised
       before the data runs out. */
    static const unsigned char truncatedPNG[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0};
    struct {
        const char* name;
        const unsigned char* data;
        size_t size;
        int want;
    } cases[] = {
        {"unsupported", gif, 3, 1},
        {"truncated JPEG", truncatedJPEG, sizeof truncatedJPEG, 2},
        {"truncated PNG", truncatedPNG, sizeof truncatedPNG, 2},
    };
    int failed = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const int got = shim_error_kind(cases[i].data, cases[i].size);
        if (got != cases[i].want) {
            fprintf(stderr, "%s: kind %d, want %d\n", cases[i].name, got, cases[i].want);
            failed = 1;
        }
    }
    if (shim_canceled_kind() != 4) {
        fprintf(stderr, "canceled: the context's reason was lost\n");
        failed = 1;
    }
    return failed;
}
