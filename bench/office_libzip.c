/* The container rewrite of an office document done with libzip, for
   bench/office.sh: the input is copied, then every entry's time is set to
   1980-01-01 and its extra fields dropped, and each photo under a media
   folder is replaced by its cleaned bytes, taken from an already cleaned
   copy, and stored. Nothing is inflated to be cleaned or read back: this is
   only the part of the work libzip would take over.
     office_libzip INPUT CLEANED OUTPUT */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zip.h>

static int media(const char* name) {
    return strstr(name, "/media/") != NULL || strncmp(name, "Pictures/", 9) == 0;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s INPUT CLEANED OUTPUT\n", argv[0]);
        return 2;
    }
    int err = 0;
    zip_t* cleaned = zip_open(argv[2], ZIP_RDONLY, &err);
    if (!cleaned) return 1;
    char cmd[8192];
    snprintf(cmd, sizeof cmd, "cp -- '%s' '%s'", argv[1], argv[3]);
    if (system(cmd) != 0) return 1;
    zip_t* z = zip_open(argv[3], ZIP_CHECKCONS, &err);
    if (!z) return 1;
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(z, (zip_uint64_t)i, 0);
        if (!name) return 1;
        if (media(name)) {
            zip_stat_t st;
            if (zip_stat(cleaned, name, 0, &st) != 0) return 1;
            char* data = malloc(st.size ? st.size : 1);
            zip_file_t* f = zip_fopen(cleaned, name, 0);
            if (!data || !f || zip_fread(f, data, st.size) != (zip_int64_t)st.size) return 1;
            zip_fclose(f);
            zip_source_t* s = zip_source_buffer(z, data, st.size, 1);
            if (!s || zip_file_replace(z, (zip_uint64_t)i, s, 0) != 0) return 1;
            zip_set_file_compression(z, (zip_uint64_t)i, ZIP_CM_STORE, 0);
        }
        zip_file_extra_field_delete(z, (zip_uint64_t)i, ZIP_EXTRA_FIELD_ALL, ZIP_FL_CENTRAL | ZIP_FL_LOCAL);
        zip_file_set_dostime(z, (zip_uint64_t)i, 0, 0x21, 0);
    }
    if (zip_close(z) != 0) return 1;
    zip_close(cleaned);
    return 0;
}
