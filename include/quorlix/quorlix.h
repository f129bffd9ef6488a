/* quorlix: remove privacy metadata from images without decoding the picture.
 *
 * The C interface, for C programs and for bindings in other languages. It is
 * compiled into libquorlix (shared and static) beside the C++ interface
 * (quorlix.hpp) and gives the same results: the cleaned bytes are those of
 * the C++ Clean and of the console program, and the reports are the JSON
 * objects that the console program prints with -json.
 *
 * Stability: functions, codes and option fields are only ever added, at the
 * end; none changes meaning. The shared library exports these symbols under
 * the version node QUORLIX_1.
 *
 * Ownership: inputs are borrowed for the length of a call and never kept.
 * Every call that returns a quorlix_result returns a handle that owns its
 * output bytes, message and report; the pointers read from a handle stay
 * valid until quorlix_result_free(handle). A handle is never NULL: when memory
 * runs out, the call returns a static handle whose code is QUORLIX_ERR_OTHER
 * and whose message is "out of memory" (freeing it does nothing).
 *
 * Threads: no call keeps global state, and any number of threads may call at
 * once, each with its own buffers. A handle may be read from any thread, and
 * freed once. quorlix_clean_file reads an input of 16 MiB or more with one
 * short-lived thread of its own besides the caller's.
 *
 * No C++ exception crosses this interface.
 */
#ifndef QUORLIX_QUORLIX_H
#define QUORLIX_QUORLIX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- result codes ---------------------------------------------------------
 * Frozen numbers; new codes are only appended. */
typedef enum quorlix_code {
    QUORLIX_OK = 0,
    QUORLIX_ERR_UNSUPPORTED = 1,      /* not in a format quorlix handles */
    QUORLIX_ERR_MALFORMED = 2,        /* breaks its format's structure */
    QUORLIX_ERR_METADATA_REMAINS = 3, /* the output would still carry privacy
                                         metadata, so none is given */
    QUORLIX_ERR_CANCELED = 4,         /* the options' cancel flag was set */
    QUORLIX_ERR_DEADLINE = 5,         /* the options' timeout passed */
    QUORLIX_ERR_MISUSE = 6,           /* a bad argument (NULL where a
                                         buffer is needed, short options) */
    QUORLIX_ERR_OTHER = 7,            /* anything else: input over the size
                                         limit, out of memory, file errors */
    QUORLIX_ERR_OUTPUT_TOO_SMALL = 8  /* quorlix_clean_into: the buffer is too
                                         small; the needed size is given */
} quorlix_code;

/* A static name for a code: "ok", "unsupported", "malformed",
 * "metadata_remains", "canceled", "deadline", "misuse", "other",
 * "output_too_small"; "unknown" for a number that is none of them. */
const char* quorlix_code_name(int code);

/* ---- options ----------------------------------------------------------------
 * Set `size` to sizeof(quorlix_options) (QUORLIX_OPTIONS_INIT does, with every
 * choice off); fields are only ever appended, and the library reads only the
 * fields that the given size covers, so a caller built against an older
 * header keeps working. A NULL options pointer means all defaults. */
typedef struct quorlix_options {
    size_t size;
    /* Keep the EXIF Orientation (2 to 8) as a minimal EXIF block. */
    int keep_orientation;
    /* Keep ICC colour profiles. */
    int keep_icc;
    /* Keep only what a decoder needs to draw the picture. */
    int thorough;
    /* Stop with QUORLIX_ERR_DEADLINE after this many milliseconds; 0 for no
     * limit of the caller's own (each walk of an input is still bounded by
     * the library's own deadline). */
    uint32_t timeout_ms;
    /* When not NULL, read as the walk goes: once it holds a nonzero value
     * (set from any thread) the call stops with QUORLIX_ERR_CANCELED. */
    const int* cancel;
} quorlix_options;

#define QUORLIX_OPTIONS_INIT {sizeof(quorlix_options), 0, 0, 0, 0, NULL}

/* ---- results ---------------------------------------------------------------- */
typedef struct quorlix_result quorlix_result;

quorlix_code quorlix_result_code(const quorlix_result* result);
/* The output bytes (cleaning into memory), or NULL with *size 0. `size` may be
 * NULL. */
const uint8_t* quorlix_result_data(const quorlix_result* result, size_t* size);
/* The error message for people ("" on success); it may change between
 * versions: test the code. */
const char* quorlix_result_message(const quorlix_result* result);
/* The report as one compact JSON object, the one the console program prints
 * with -json: for a cleaning the keys format, input_bytes, output_bytes,
 * removed (and kept when an option was given); for an inspection format,
 * input_bytes, has_exif, ... ("" when the call failed). */
const char* quorlix_result_json(const quorlix_result* result);
/* Frees a handle and everything it owns; NULL is ignored. */
void quorlix_result_free(quorlix_result* result);

/* ---- entry points ------------------------------------------------------------ */

/* The largest accepted input in bytes (512 MiB). */
#define QUORLIX_MAX_INPUT_BYTES ((size_t)536870912)

/* Cleans an image held in memory. On success the handle holds the output
 * bytes and the report. */
quorlix_result* quorlix_clean(const void* input, size_t input_size, const quorlix_options* options);

/* The most bytes a cleaning of `input_size` bytes may write with these
 * options: the input size, plus 64 when keep_orientation is set (the one EXIF
 * block it may write back), and SIZE_MAX when that sum does not fit in a
 * size_t. A buffer of this size always suffices for a photo, a movie or a
 * recording; a document (PDF, office) is written anew and may need a little
 * more, which quorlix_clean_into reports with QUORLIX_ERR_OUTPUT_TOO_SMALL. */
size_t quorlix_clean_bound(size_t input_size, const quorlix_options* options);

/* Cleans into memory the caller owns and may reuse call after call (output
 * must not overlap input). Returns QUORLIX_OK with *written set to the output
 * length; QUORLIX_ERR_OUTPUT_TOO_SMALL with *written set to the size needed;
 * any other code with *written 0. After any failure the buffer's contents are
 * unspecified (the output may be written while the input is read). `report`, when not NULL, receives a handle with the code, message and
 * report JSON (no bytes), to be freed by the caller; pass NULL to skip it. */
quorlix_code quorlix_clean_into(const void* input, size_t input_size, void* output, size_t output_capacity,
                                const quorlix_options* options, size_t* written, quorlix_result** report);

/* Reports which metadata an image carries: the keys of the console program's
 * -info -json, or with `verbose` nonzero those of -info -v -json (the decoded
 * EXIF, XMP and IPTC of a JPEG). Only the timeout and the cancel flag of the
 * options apply; NULL is fine. */
quorlix_result* quorlix_info(const void* input, size_t input_size, int verbose, const quorlix_options* options);

/* Cleans the file at `input_path` into `output_path` (written atomically and
 * synced, then read back and checked), as the console program does. The
 * handle holds the report and no bytes. A library built without its file
 * layer returns QUORLIX_ERR_OTHER. */
quorlix_result* quorlix_clean_file(const char* input_path, const char* output_path,
                                   const quorlix_options* options);

/* Says what an image gives away, in plain words: the keys of the console
 * program's -info -findings -json ("format", "findings": category, key,
 * title, values, container, removed_by; "notes"). Only the timeout and the
 * cancel flag of the options apply; NULL is fine. */
quorlix_result* quorlix_findings(const void* input, size_t input_size, const quorlix_options* options);

/* ---- version ------------------------------------------------------------------ */

/* The library's version as major * 10000 + minor * 100 + patch. */
int quorlix_version(void);
/* The same as text: "1.0.5". */
const char* quorlix_version_string(void);

/* ---- operating system errors ------------------------------------------------
 * Added after the calls above; a handle from any of them may be read. */

/* The errno value of the operating system call whose failure ended the call
 * (ENOENT for a missing input file, EACCES, EISDIR, ENOSPC, ...), or 0 when
 * the call succeeded or failed for another reason. Such failures have the
 * code QUORLIX_ERR_OTHER. */
int quorlix_result_errno(const quorlix_result* result);
/* The path that failed operating system call was about, as given to it; ""
 * when quorlix_result_errno is 0. */
const char* quorlix_result_path(const quorlix_result* result);

/* ---- formats -------------------------------------------------------------------- */

/* Every format the library cleans, as a static JSON array in the order the
 * library tries them, one object per format name a report can give:
 *   {"name":"jpeg","extensions":["jpg","jpeg","jpe","jfif"],"media_types":["image/jpeg"]}
 * The extensions are the usual lower-case file name endings without the dot;
 * formats are recognised by content, never by name. */
const char* quorlix_formats(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORLIX_QUORLIX_H */
