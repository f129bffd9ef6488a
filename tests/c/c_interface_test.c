/* The C interface used from C: the header compiles as C99, and the entry
 * points keep their promises about codes, buffers, options and handles. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorlix/quorlix.h"

/* Five test functions exercise the library through its C entry points, and main turns the shared
   failure count into the exit status. CHECK adds to that count and carries on, so one failed check
   does not hide the ones after it. The JPEG inputs come from buildJPEG, which writes the same
   picture with or without a comment segment; the bytes without it are the exact output expected
   from cleaning the bytes with it. Each result handle is freed before its variable takes another. */
static int failures = 0;

/* The condition is evaluated once, so calls with side effects can stand inside it, as
   testCleanInto does. The do/while makes the macro a single statement. */
#define CHECK(cond)                                                        \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

/* SOI, a comment, then the tables, frame and scan of an 8x8 grey picture. */
static size_t buildJPEG(unsigned char* out, int withComment) {
    /* Nothing checks the room in out: the picture takes 123 bytes, or 140 with the 17-byte comment
       segment, against the callers' 256. */
    size_t n = 0;
    /* Each comma is a sequence point, so the repeated n++ in one statement runs strictly left to
       right. */
    out[n++] = 0xFF, out[n++] = 0xD8;
    if (withComment) {
        static const char text[] = "taken at home";
        /* A segment length counts its own two bytes but not the marker: 13 characters without the
           NUL, plus 2, gives 15. */
        const size_t len = sizeof text - 1 + 2;
        out[n++] = 0xFF, out[n++] = 0xFE, out[n++] = 0, out[n++] = (unsigned char)len;
        memcpy(out + n, text, sizeof text - 1);
        n += sizeof text - 1;
    }
    /* Length 67 is 2 length bytes, 1 table byte and 64 quantiser values. */
    out[n++] = 0xFF, out[n++] = 0xDB, out[n++] = 0, out[n++] = 67, out[n++] = 0;
    memset(out + n, 1, 64);
    n += 64;
    {
        static const unsigned char sof[] = {0xFF, 0xC0, 0, 11, 8, 0, 8, 0, 8, 1, 1, 0x11, 0};
        memcpy(out + n, sof, sizeof sof);
        n += sizeof sof;
    }
    /* Length 20 is 2 length bytes, 1 table byte, 16 code counts and 1 symbol. The first count is
       1; the 16 zeros below are the other 15 counts and the symbol. */
    out[n++] = 0xFF, out[n++] = 0xC4, out[n++] = 0, out[n++] = 20, out[n++] = 0, out[n++] = 1;
    memset(out + n, 0, 16);
    n += 16;
    {
        static const unsigned char sos[] = {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 0x3F, 0};
        /* The 0xFF 0x00 pair is a stuffed data byte, not a marker; the scan ends at the 0xFF 0xD9
           after it. */
        static const unsigned char scan[] = {0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD9};
        memcpy(out + n, sos, sizeof sos);
        n += sizeof sos;
        memcpy(out + n, scan, sizeof scan);
        n += sizeof scan;
    }
    return n;
}

static void testVersionAndNames(void) {
    int major = 0, minor = 0, patch = 0;
    CHECK(sscanf(quorlix_version_string(), "%d.%d.%d", &major, &minor, &patch) == 3);
    /* Version 1.2.3 would have to give 10203. */
    CHECK(quorlix_version() == major * 10000 + minor * 100 + patch);
    CHECK(strcmp(quorlix_code_name(QUORLIX_OK), "ok") == 0);
    CHECK(strcmp(quorlix_code_name(QUORLIX_ERR_MALFORMED), "malformed") == 0);
    CHECK(strcmp(quorlix_code_name(QUORLIX_ERR_OUTPUT_TOO_SMALL), "output_too_small") == 0);
    /* Codes outside the known set must still give a string, since strcmp needs one. */
    CHECK(strcmp(quorlix_code_name(-1), "unknown") == 0);
    CHECK(strcmp(quorlix_code_name(99), "unknown") == 0);
}

static void testClean(void) {
    unsigned char dirty[256], clean[256];
    const size_t dirtySize = buildJPEG(dirty, 1), cleanSize = buildJPEG(clean, 0);
    quorlix_options options = QUORLIX_OPTIONS_INIT;
    quorlix_result* r = quorlix_clean(dirty, dirtySize, &options);
    /* Starts at a value that cannot equal cleanSize, so a call that leaves it unset fails the
       comparison below. */
    size_t size = 1;
    const uint8_t* data = quorlix_result_data(r, &size);
    CHECK(quorlix_result_code(r) == QUORLIX_OK);
    CHECK(size == cleanSize && data != NULL && memcmp(data, clean, cleanSize) == 0);
    CHECK(strcmp(quorlix_result_message(r), "") == 0);
    CHECK(strstr(quorlix_result_json(r), "\"format\":\"jpeg\"") != NULL);
    CHECK(strstr(quorlix_result_json(r), "\"comments\":true") != NULL);
    quorlix_result_free(r);
    quorlix_result_free(NULL);

    /* NULL options are the defaults. */
    r = quorlix_clean(dirty, dirtySize, NULL);
    CHECK(quorlix_result_code(r) == QUORLIX_OK);
    quorlix_result_free(r);
}

static void testCleanInto(void) {
    unsigned char dirty[256], clean[256], out[256];
    const size_t dirtySize = buildJPEG(dirty, 1), cleanSize = buildJPEG(clean, 0);
    size_t written = 7;
    quorlix_result* report = NULL;

    /* The bound comes from the input size alone, 140 here, though the cleaned picture needs only
       123. */
    CHECK(quorlix_clean_bound(dirtySize, NULL) == dirtySize);
    CHECK(quorlix_clean_into(dirty, dirtySize, out, sizeof out, NULL, &written, &report) == QUORLIX_OK);
    CHECK(written == cleanSize && memcmp(out, clean, cleanSize) == 0);
    CHECK(quorlix_result_code(report) == QUORLIX_OK);
    CHECK(strstr(quorlix_result_json(report), "\"output_bytes\":") != NULL);
    CHECK(quorlix_result_data(report, NULL) == NULL);
    quorlix_result_free(report);

    /* Exactly the room needed, one byte less, and none. */
    CHECK(quorlix_clean_into(dirty, dirtySize, out, cleanSize, NULL, &written, NULL) == QUORLIX_OK);
    CHECK(written == cleanSize);
    /* With one byte too few, the call still reports the full length needed, so a caller can
       allocate that much and try again. */
    CHECK(quorlix_clean_into(dirty, dirtySize, out, cleanSize - 1, NULL, &written, &report) ==
          QUORLIX_ERR_OUTPUT_TOO_SMALL);
    CHECK(written == cleanSize);
    CHECK(quorlix_result_code(report) == QUORLIX_ERR_OUTPUT_TOO_SMALL);
    quorlix_result_free(report);
    /* NULL with zero capacity asks for the size; NULL with a capacity of 10, below, is misuse. */
    CHECK(quorlix_clean_into(dirty, dirtySize, NULL, 0, NULL, &written, NULL) == QUORLIX_ERR_OUTPUT_TOO_SMALL);
    CHECK(written == cleanSize);

    /* Misuse: no place for the length, NULL output with room, overlap. */
    CHECK(quorlix_clean_into(dirty, dirtySize, out, sizeof out, NULL, NULL, NULL) == QUORLIX_ERR_MISUSE);
    CHECK(quorlix_clean_into(dirty, dirtySize, NULL, 10, NULL, &written, NULL) == QUORLIX_ERR_MISUSE);
    /* The 136 bytes offered would hold the 123 needed, so only the overlap with the input can
       cause the refusal. */
    CHECK(quorlix_clean_into(dirty, dirtySize, dirty + 4, dirtySize - 4, NULL, &written, &report) ==
          QUORLIX_ERR_MISUSE);
    CHECK(written == 0);
    CHECK(strstr(quorlix_result_message(report), "overlaps") != NULL);
    quorlix_result_free(report);
    /* A broken input gives its code and no length. */
    CHECK(quorlix_clean_into(dirty, 3, out, sizeof out, NULL, &written, NULL) == QUORLIX_ERR_MALFORMED);
    CHECK(written == 0);
}

static void testOptionsAndMisuse(void) {
    unsigned char dirty[256];
    const size_t dirtySize = buildJPEG(dirty, 1);
    int cancel = 1;
    quorlix_options options = QUORLIX_OPTIONS_INIT;
    quorlix_result* r;

    /* The options hold a pointer to the flag, so changing cancel later affects the next call
       without touching the options. */
    options.cancel = &cancel;
    r = quorlix_clean(dirty, dirtySize, &options);
    CHECK(quorlix_result_code(r) == QUORLIX_ERR_CANCELED);
    /* A canceled call still returns a handle to free, but with no data and empty JSON. */
    CHECK(quorlix_result_data(r, NULL) == NULL && strcmp(quorlix_result_json(r), "") == 0);
    quorlix_result_free(r);
    r = quorlix_info(dirty, dirtySize, 0, &options);
    CHECK(quorlix_result_code(r) == QUORLIX_ERR_CANCELED);
    quorlix_result_free(r);
    cancel = 0;
    r = quorlix_clean(dirty, dirtySize, &options);
    CHECK(quorlix_result_code(r) == QUORLIX_OK);
    quorlix_result_free(r);

    /* A record from an older caller: only its size's worth is read, so the
     * cancel flag beyond it is not. */
    cancel = 1;
    /* The flag is set again first, so a success here shows that the pointer was not followed. */
    options.size = sizeof(size_t) + 3 * sizeof(int);
    r = quorlix_clean(dirty, dirtySize, &options);
    CHECK(quorlix_result_code(r) == QUORLIX_OK);
    quorlix_result_free(r);
    options.size = 0;
    /* The flag is still set, yet the bad size is what gets reported. */
    r = quorlix_clean(dirty, dirtySize, &options);
    CHECK(quorlix_result_code(r) == QUORLIX_ERR_MISUSE);
    quorlix_result_free(r);

    /* NULL with a length is misuse, whereas NULL with length 0 counts as an empty input and is
       malformed. */
    r = quorlix_clean(NULL, 10, NULL);
    CHECK(quorlix_result_code(r) == QUORLIX_ERR_MISUSE);
    quorlix_result_free(r);
    r = quorlix_clean(NULL, 0, NULL);
    CHECK(quorlix_result_code(r) == QUORLIX_ERR_MALFORMED);
    quorlix_result_free(r);
    r = quorlix_clean_file(NULL, "out.jpg", NULL);
    CHECK(quorlix_result_code(r) == QUORLIX_ERR_MISUSE);
    quorlix_result_free(r);
}

static void testInfo(void) {
    unsigned char dirty[256];
    const size_t dirtySize = buildJPEG(dirty, 1);
    quorlix_result* r = quorlix_info(dirty, dirtySize, 0, NULL);
    CHECK(quorlix_result_code(r) == QUORLIX_OK);
    CHECK(strstr(quorlix_result_json(r), "\"has_comments\":true") != NULL);
    CHECK(strstr(quorlix_result_json(r), "\"exif_data\"") == NULL);
    quorlix_result_free(r);
    r = quorlix_info(dirty, dirtySize, 1, NULL);
    CHECK(quorlix_result_code(r) == QUORLIX_OK);
    CHECK(strstr(quorlix_result_json(r), "\"has_comments\":true") != NULL);
    quorlix_result_free(r);
    /* Length 3 leaves out the literal's NUL. A failed call has empty JSON but a message that is
       not empty. */
    r = quorlix_info("GIF", 3, 0, NULL);
    CHECK(quorlix_result_code(r) == QUORLIX_ERR_UNSUPPORTED);
    CHECK(strcmp(quorlix_result_json(r), "") == 0);
    CHECK(strlen(quorlix_result_message(r)) > 0);
    quorlix_result_free(r);
}

int main(void) {
    testVersionAndNames();
    testClean();
    testCleanInto();
    testOptionsAndMisuse();
    testInfo();
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        /* Returning the count itself could wrap: on POSIX an exit status of 256 reads as 0. */
        return 1;
    }
    return 0;
}
