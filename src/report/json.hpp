// A small compact JSON writer and the JSON forms of the library's records,
// as the console program prints them; the C interface gives the same forms.
// (They keep the console program's namespace.)
//
// Strings are made safe for embedding in HTML ("<", ">", "&" escaped) and for
// JavaScript (U+2028, U+2029 escaped); bytes that are not valid UTF-8 become
// U+FFFD, one per byte. Byte sequences are written as padded base64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorlix/findings.hpp"
#include "quorlix/quorlix.hpp"

namespace quorlix::cli {

// Builds one compact JSON value; the caller nests begin/end calls correctly
// and gives a key before each member of an object.
class JSONWriter {
public:
    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view name);

    void string(std::string_view text);
    void boolean(bool value);
    void integer(std::int64_t value);
    void unsignedInteger(std::uint64_t value);
    void bytes(ByteView data);
    void null();

    const std::string& text() const noexcept { return out_; }

private:
    // Writes the comma that separates this value from the one before it.
    void separate();

    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written yet
    bool afterKey_ = false;
};

// `text` as a quoted, escaped JSON string.
std::string jsonQuote(std::string_view text);
// Standard base64 with padding.
std::string base64(ByteView data);

// The format names of movies: "mp4", "mov", "3gp", "3g2", "m4v".
inline bool isMovieFormat(std::string_view format) {
    return format == "mp4" || format == "mov" || format == "3gp" || format == "3g2" || format == "m4v";
}

// The format names of documents: the office ones, "docx", "docm", "xlsx",
// "xlsm", "pptx", "pptm", "odt", "ods", "odp", "odg", and "pdf".
inline bool isDocumentFormat(std::string_view format) {
    return format == "docx" || format == "docm" || format == "xlsx" || format == "xlsm" || format == "pptx" ||
           format == "pptm" || format == "odt" || format == "ods" || format == "odp" || format == "odg" ||
           format == "pdf";
}

// The format names of recordings: "mp3", "flac", "ogg", "opus", "wav", "aiff".
inline bool isAudioFormat(std::string_view format) {
    return format == "mp3" || format == "flac" || format == "ogg" || format == "opus" || format == "wav" ||
           format == "aiff";
}

// The JSON forms of the records, each one compact value without a line break.
std::string toJSON(const Report& report);
std::string toJSON(const Info& info);
std::string toJSON(const DetailedInfo& info);
// {"format":...,"findings":[{"category":...,"key":...,"title":...,"values":[...],
// "container":...,"removed_by":"default"|"thorough"|"nothing"},...],"notes":[...]}
std::string toJSON(const Findings& findings);
// {"error":<message>,"ok":false}, the message's file names as given (not
// quoted as in the message for a terminal)
std::string errorJSON(const Error& err);

}  // namespace quorlix::cli
