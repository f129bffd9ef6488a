/*
 * Checks what the command line prints and the exit code it returns, along with the printers behind
 * its reports. Some tests run the command in process through runInProcess, some hand built records
 * straight to the printers, and the Program tests start the built binary with its streams sent to
 * files. Expected output comes from the fixed texts at the top, from templates filled in per test
 * and from errors asked of the library itself. The files a test needs are made in a temporary
 * folder of its own that goes away with the fixture, so the tests share no files. A change to an
 * option, a help line or a report field usually has to be made in the matching fixed text here
 * too.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "console_run.hpp"
#include "engine/internal.hpp"
#include "metadata/metadata.hpp"
#include "report/json.hpp"
#include "report/quote.hpp"
#include "sample_images.hpp"
#include "test_files.hpp"
#include "webp_builder.hpp"

// POSIX leaves it to the program to declare this variable. runBinary hands it to posix_spawn so
// that the child gets the same environment as the test.
extern char** environ;

namespace quorlix::cli {
namespace {

namespace fs = std::filesystem;

// ---- fixed texts ------------------------------------------------------------------

constexpr std::string_view helpText =
    "quorlix, v1.0.5, 2026\n"
    "Author: The quorlix developers\n"
    "URL: https://quorlix.invalid\n"
    "\n"
    "Flags:\n"
    "  -i, -info\n"
    "     \tprint metadata info from image (no cleaning)\n"
    "  -v, -verbose\n"
    "     \twith -info: also show the EXIF, XMP and IPTC contents\n"
    "  -findings\n"
    "     \twith -info: what the file gives away (location, device, people...) in plain words;\n"
    "     \twith -check: those categories on each file's line\n"
    "  -json\n"
    "     \toutput report in JSON format\n"
    "  -keep orientation,icc\n"
    "     \tkeep the EXIF orientation (alone) and/or ICC colour profiles\n"
    "  -thorough\n"
    "     \tkeep only what draws the picture: thumbnails, vendor and unknown data go too\n"
    "  -preserve-times\n"
    "     \tgive each output its input's access and modification times\n"
    "  -version\n"
    "     \tprint version information\n"
    "\n"
    "Usage: quorlix [-json] input output\n"
    "       quorlix [-json] [-keep LIST] [-thorough] [-preserve-times] input output\n"
    "       quorlix [options] - -\n"
    "       quorlix -info [-v] [-json] input\n"
    "       quorlix -info -findings [-json] input\n"
    "       quorlix -inplace [options] PATH...\n"
    "       quorlix -outdir DIR [-force] [options] PATH...\n"
    "       quorlix -check [options] PATH...\n"
    "\n"
    "Many files (PATH: a file, or a folder with -r; -json then prints JSON Lines):\n"
    "  -inplace\n"
    "     \tclean each file in place (atomic replacement, permission bits kept)\n"
    "  -outdir DIR\n"
    "     \twrite cleaned copies under DIR, mirroring the folders walked\n"
    "  -force\n"
    "     \twith -outdir, replace files that exist\n"
    "  -check\n"
    "     \twrite nothing; list files that carry removable metadata, exit 1 if any\n"
    "  -r\n"
    "     \twalk folders recursively\n"
    "  -ext LIST\n"
    "     \tfile name endings taken while walking (default jpg,jpeg,jpe,jfif,png,webp,heic,heif,hif,avif,gif,mp4,mov,m4v,3gp,3g2,jxl,tif,tiff,dng,mp3,flac,ogg,oga,opus,spx,wav,aif,aiff,aifc,m4a,m4b,docx,docm,xlsx,xlsm,pptx,pptm,odt,ods,odp,odg,pdf)\n"
    "  -hidden\n"
    "     \twalk hidden files and folders too\n"
    "  -files-from FILE, -0\n"
    "     \tread paths from FILE, one per line or NUL-separated (- for standard input)\n"
    "  -j N\n"
    "     \tN workers (default: one per CPU)\n"
    "  -q\n"
    "     \tprint only failures and the summary\n"
    "\n"
    "An input of - is standard input; an output of - is standard output, and the report then goes\n"
    "to standard error.\n"
    "\n"
    "Description:\n"
    "  Privacy-focused image and movie metadata sanitizer.\n"
    "  Removes EXIF, XMP, IPTC, C2PA and other metadata from images and movies.\n"
    "\n"
    "Supported formats:\n"
    "  JPEG - removes EXIF, XMP, IPTC, comments, C2PA\n"
    "  PNG - removes eXIf, tEXt/zTXt/iTXt, tIME, iCCP, caBX (C2PA)\n"
    "  WebP - removes EXIF, XMP, ICCP\n"
    "  HEIF/HEIC, AVIF - removes EXIF and XMP items, C2PA; keeps every byte of the picture in place\n"
    "  GIF - removes comments, XMP, C2PA and application extensions except the loop count\n"
    "  JPEG XL - removes Exif, xml, jumb (C2PA), their brob boxes and JPEG reconstruction data\n"
    "  TIFF, DNG - rewrites each directory in place with the tags that draw the picture\n"
    "  MP4, MOV, 3GP, 3G2, M4V - blanks location, device, user data, XMP, C2PA and dates where they stand; keeps "
    "every byte of the picture and sound\n"
    "  MP3, FLAC, Ogg, Opus, WAV, AIFF - blanks ID3, APE, Vorbis comments, pictures, bext, iXML, LIST and XMP at the "
    "same size and cuts tags off an MP3's end; keeps every byte of the sound\n"
    "  DOCX, XLSX, PPTX (and macro forms), ODT, ODS, ODP, ODG - removes properties, people, revision IDs, printer "
    "settings, thumbnails and photos' metadata; copies untouched parts as they are\n"
    "  PDF - rewrites the last revision without Info, XMP, private data, thumbnails, annotation authors and photo "
    "metadata; keeps every glyph and vector\n"
    "\n"
    "Important: this tool removes metadata from the file container.\n"
    "A photograph can still reveal location, identity, documents, screens, license plates, reflections, or other "
    "sensitive information visually.\n";

// Compared both with printVersion alone and with the standard error of a -version run. The help
// text opens with its own spelling of the same version and year, so a new version number has to be
// put in both constants.
constexpr std::string_view versionText =
    "quorlix version v1.0.5 (2026)\n"
    "Author: The quorlix developers\n"
    "URL: https://quorlix.invalid\n";

// The parser's usage text after its first line.
constexpr std::string_view usageEntries =
    "  -0\tpaths in the -files-from list are separated by NUL\n"
    "  -check\n"
    "    \twrite nothing; list files that carry removable metadata, exit 1 if any\n"
    "  -ext LIST\n"
    "    \tfile name endings taken while walking (default jpg,jpeg,jpe,jfif,png,webp,heic,heif,hif,avif,gif,mp4,mov,m4v,3gp,3g2,jxl,tif,tiff,dng,mp3,flac,ogg,oga,opus,spx,wav,aif,aiff,aifc,m4a,m4b,docx,docm,xlsx,xlsm,pptx,pptm,odt,ods,odp,odg,pdf)\n"
    "  -files-from FILE\n"
    "    \tread paths from FILE, one per line (- for standard input)\n"
    "  -findings\n"
    "    \twith -info, say what the file gives away in plain words; with -check, list it per file\n"
    "  -force\n"
    "    \twith -outdir, replace files that exist\n"
    "  -hidden\n"
    "    \twalk hidden files and folders too\n"
    "  -i\tprint metadata info from image (no cleaning) (shorthand)\n"
    "  -info\n"
    "    \tprint metadata info from image (no cleaning)\n"
    "  -inplace\n"
    "    \tclean each file in place (atomic replacement, permission bits kept)\n"
    "  -j N\n"
    "    \tN workers (default: one per CPU; -j 1 keeps the order of the arguments)\n"
    "  -json\n"
    "    \toutput report in JSON format\n"
    "  -keep LIST\n"
    "    \tkeep what cleaning would remove: orientation (the EXIF orientation alone), icc (colour profiles), or "
    "both as orientation,icc\n"
    "  -outdir DIR\n"
    "    \twrite cleaned copies under DIR, mirroring the folders walked\n"
    "  -preserve-times\n"
    "    \tgive each output its input's access and modification times\n"
    "  -q\tprint only failures and the summary\n"
    "  -r\twalk folders recursively\n"
    "  -thorough\n"
    "    \tkeep only what draws the picture (thumbnails, vendor and unknown data go too)\n"
    "  -v\tshow detailed metadata content (shorthand)\n"
    "  -verbose\n"
    "    \tshow detailed metadata content\n"
    "  -version\n"
    "    \tprint version information\n";

// The parser's usage starts with the program name as it was invoked, so that line is built per
// test and the fixed entries follow it. The result goes to standard error, after a parse error's
// message when there is one.
std::string usageOf(std::string_view program) {
    return "Usage of " + std::string(program) + ":\n" + std::string(usageEntries);
}

// ---- helpers ------------------------------------------------------------------------

class TempDir {
public:
    // mkdtemp overwrites the six X characters in place, so it needs a writable string and not a
    // temporary. When it fails, path_ stays empty, and the tests check for that before they rely
    // on the files.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quorlix-cli-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    // The error_code overload reports a failed removal through `ec`, which is dropped here: a
    // folder that can't be removed neither throws out of the destructor nor fails the test. An
    // empty path means no folder was made and there is nothing to remove.
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    // Empty when the folder could not be made. Tests assert that it is not before going on.
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Binary mode keeps the bytes as given. The stream is closed when the function returns, so the
// command under test can open the complete file straight afterwards.
void writeFile(const fs::path& path, const webp::Bytes& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that can't be opened reads as an empty string, just like a file without content. A test
// that must tell the two apart checks for existence as well.
std::string readFile(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The search goes on behind the text just put in, so a replacement that contains `from` is not
// replaced again and the loop ends. `from` must not be empty: an empty string is found at every
// position and the loop would not finish.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Fills in ${name} placeholders. The closing brace is part of what is searched for, so
// ${clean_error} does not match the start of ${clean_error_json}. Variables are applied in the
// map's order of names, so a value that itself held a placeholder with a later name would be
// expanded too. A name without an entry stays in the text and shows up in the failed comparison.
std::string expand(std::string s, const std::map<std::string, std::string>& vars) {
    for (const auto& [name, value] : vars) replaceAll(s, "${" + name + "}", value);
    return s;
}

using Outcome = ConsoleOutcome;

// The first element is the program name, as in argv, so callers put it before the options.
Outcome runInProcess(const std::vector<std::string>& args) { return runConsole(args); }

// Files for the command-line tests: a WebP with an ICC profile and EXIF (both
// dropped when cleaning) and the smallest WebP the walkers accept.
struct Fixture {
    // Declared first because the paths below lie inside this folder. When the fixture ends, the
    // folder is removed with whatever the test wrote there.
    TempDir dir;
    // `rich` and `minimal` are written by the constructor, while `out` and `missing` are names
    // without a file behind them. The name of `missing` holds spaces and an "&", so errors that
    // mention it also exercise the JSON escape of that character.
    fs::path rich, minimal, out, missing;
    // Taken from the bytes built in the constructor, not from a cleaning run, so the reports are
    // compared with sizes worked out independently of the code under test.
    std::int64_t richBytes = 0, richCleanedBytes = 0;

    Fixture() {
        // The flags announce the ICC and EXIF chunks that are added below. The size given here is
        // 1 by 1, the same as the image chunk's.
        webp::Bytes vp8x = webp::vp8x(webp::FlagICC | webp::FlagEXIF, 1, 1);
        webp::Bytes image = webp::vp8lSolid(1, 1, 0xff336699);
        webp::Bytes iccp = webp::chunk("ICCP", webp::bytes("profile"));
        // A bare big-endian TIFF header and nothing after it: enough to be reported as EXIF, but
        // with no orientation in it. That is why the option tests expect "kept orientation: none"
        // even where the orientation was asked for.
        webp::Bytes exif = webp::chunk("EXIF", webp::bytes("MM\0*\0\0\0\x08"));
        webp::Bytes file = webp::file({vp8x, iccp, image, exif});
        rich = dir.path() / "rich.webp";
        minimal = dir.path() / "minimal.webp";
        out = dir.path() / "out.webp";
        missing = dir.path() / "no such & file.webp";
        writeFile(rich, file);
        // Without chunks the file is the 12-byte RIFF header alone, hence "input bytes: 12" in the
        // expected inspection texts.
        writeFile(minimal, webp::file({}));
        richBytes = static_cast<std::int64_t>(file.size());
        // 12 bytes of RIFF header, then the VP8X chunk and the image. ICCP and EXIF are left out
        // of the sum because cleaning drops them both.
        richCleanedBytes = static_cast<std::int64_t>(12 + vp8x.size() + image.size());
    }

    // The clean report of `rich`.
    std::string reportText() const {
        // The two WebP metadata chunks are the ICCP and EXIF chunks, which also account for the
        // two lines that say true. No lines about options stand here: those appear when -keep or
        // -thorough is given, as the tests of the cleaning options show.
        return "format: webp\ninput bytes: " + std::to_string(richBytes) +
               "\noutput bytes: " + std::to_string(richCleanedBytes) +
               "\nremoved EXIF: true\nremoved XMP: false\nremoved IPTC: false\n"
               "removed comments: false\nremoved C2PA: false\nremoved ICCP: true\n"
               "removed PNG metadata chunks: 0\nremoved WebP metadata chunks: 2\n";
    }
    // The same facts as reportText on one line. The newline is a separate ordinary literal because
    // a raw string would keep the backslash and the n as two characters.
    std::string reportJSON() const {
        return R"({"format":"webp","input_bytes":)" + std::to_string(richBytes) +
               R"(,"output_bytes":)" + std::to_string(richCleanedBytes) +
               R"(,"removed":{"exif":true,"xmp":false,"iptc":false,"comments":false,"c2pa":false,)"
               R"("png_metadata_chunks":0,"webp_metadata_chunks":2,"iccp":true}})" "\n";
    }
};

// JSON text of an error message made only of characters that need no escape
// but "&".
std::string errorJSONOf(std::string message) {
    replaceAll(message, "&", "\\u0026");
    return R"({"error":")" + message + R"(","ok":false})" + "\n";
}

// ---- command line -----------------------------------------------------------------------

TEST(CLI, OutcomeTable) {
    // Each row below is one whole run with the fixture's files: arguments in, then exit code and
    // both streams out, compared in full. Text in the rows is a template that is expanded just
    // before the run, because the folder's name differs each time.
    Fixture fx;
    // An empty path means the temporary folder was not made. The test stops here, since the rows
    // rely on the files inside it.
    ASSERT_FALSE(fx.dir.path().empty());
    // The messages come from calling the library on the same missing file, so the rows check what
    // the command line adds around them: the "error: " prefix and standard error for text, or the
    // JSON object on standard output. The detailed inspection is asked separately because the row
    // that combines -v with a missing file goes by its message.
    const std::string cleanError = CleanFile(Context::Background(), fx.missing, fx.out).error.message();
    const std::string infoError = InfoFile(Context::Background(), fx.missing).error.message();
    const std::string detailedError = InfoFileDetailed(Context::Background(), fx.missing).error.message();
    // The JSON failure rows are meant to cover the escape of "&". If the message stopped naming
    // the file they would still pass while no longer testing that, so the test refuses to go on.
    ASSERT_NE(cleanError.find('&'), std::string::npos);

    // The names the rows may use in ${...}. "min" is the smallest WebP, for which both inspection
    // texts are fixed; "usage" is built for the program name "prog" that the loop below puts
    // first.
    const std::map<std::string, std::string> vars{
        {"in", fx.rich.string()},
        {"min", fx.minimal.string()},
        {"out", fx.out.string()},
        {"missing", fx.missing.string()},
        {"help", std::string(helpText)},
        {"usage", usageOf("prog")},
        {"version", std::string(versionText)},
        {"report_text", fx.reportText()},
        {"report_json", fx.reportJSON()},
        {"info_text", "format: webp\ninput bytes: 12\nhas EXIF: false\nhas XMP: false\nhas IPTC: false\n"
                      "has comments: false\nhas C2PA: false\nhas ICCP: false\nPNG metadata chunks: 0\n"
                      "WebP metadata chunks: 0\n"},
        {"info_json", R"({"format":"webp","input_bytes":12,"has_exif":false,"has_xmp":false,"has_iptc":false,)"
                      R"("has_comments":false,"has_c2pa":false,"has_iccp":false,"png_chunks":0,"webp_chunks":0})"
                      "\n"},
        {"clean_error", cleanError},
        {"clean_error_json", errorJSONOf(cleanError)},
        {"info_error", infoError},
        {"detailed_error_json", errorJSONOf(detailedError)},
    };

    struct Case {
        const char* name;
        std::vector<std::string> args;  // after the program name
        std::string out, err;
        // Through the table 0 stands for success, including help, usage and version requests, 1
        // for a run that failed on its files, and 2 for arguments that were refused.
        int code;
    };
    // A wrong number of file names gives one error line and then the whole help, on standard
    // error. It stays text even with -json, unlike a failure while cleaning or inspecting.
    const std::string inputsRequired = "error: input and output files are required\n${help}";
    const std::string exactlyOne = "error: -info requires exactly one input file\n${help}";
    // The rows pin the parser's order of decisions. Parsing stops at the first argument that is
    // not an option, so a -json behind the files has no effect. A boolean takes a value only with
    // "=": in "-json false" the word is a file name, and a single one is too few. A help request
    // wins over an earlier -version, and its value is not looked at, so --help=0 still prints the
    // usage. Several cleaning rows write to the same output in turn, so an output that already
    // exists must be accepted and replaced.
    const Case cases[] = {
        // Help, version and usage.
        {"no arguments", {}, "", "${help}", 0},
        {"-info alone", {"-info"}, "", "${help}", 0},
        {"-json alone", {"-json"}, "", "${help}", 0},
        {"options but no positionals", {"-i", "-v", "-json"}, "", "${help}", 0},
        {"-version with positionals", {"-version", "${in}", "${out}"}, "", "${version}", 0},
        {"-version with -info", {"-version", "-info", "${min}"}, "", "${version}", 0},
        {"-version=false", {"-version=false"}, "", "${help}", 0},
        {"-h", {"-h"}, "", "${usage}", 0},
        {"--help with value and more", {"--help=0", "${in}", "${out}"}, "", "${usage}", 0},
        {"-h after -version", {"-version", "-h"}, "", "${usage}", 0},
        {"undefined option", {"-x"}, "", "flag provided but not defined: -x\n${usage}", 2},
        {"bad syntax", {"---json", "${in}", "${out}"}, "", "bad flag syntax: ---json\n${usage}", 2},
        {"bad boolean", {"-json=maybe", "${in}", "${out}"}, "",
         "invalid boolean value \"maybe\" for -json: parse error\n${usage}", 2},
        // Wrong number of positionals, text whatever -json says.
        {"one positional", {"${in}"}, "", inputsRequired, 2},
        {"one positional with -json", {"-json", "${in}"}, "", inputsRequired, 2},
        {"false after -json is positional", {"-json", "false"}, "", inputsRequired, 2},
        {"lone dash is positional", {"-"}, "", inputsRequired, 2},
        {"double dash then option-like", {"--", "-x"}, "", inputsRequired, 2},
        {"-info with two positionals", {"-info", "${min}", "${out}"}, "", exactlyOne, 2},
        {"-info with two positionals and -json", {"-json", "-i", "${min}", "${out}"}, "", exactlyOne, 2},
        // Cleaning.
        {"clean", {"${in}", "${out}"}, "${report_text}", "", 0},
        {"clean in JSON", {"-json", "${in}", "${out}"}, "${report_json}", "", 0},
        {"clean in JSON, two dashes", {"--json=true", "${in}", "${out}"}, "${report_json}", "", 0},
        {"-json=false", {"-json=false", "${in}", "${out}"}, "${report_text}", "", 0},
        {"option after positionals ignored", {"${in}", "${out}", "-json"}, "${report_text}", "", 0},
        {"-v while cleaning", {"-v", "${in}", "${out}"}, "${report_text}", "", 0},
        {"double dash before files", {"--", "${in}", "${out}"}, "${report_text}", "", 0},
        {"clean failure", {"${missing}", "${out}"}, "", "error: ${clean_error}\n", 1},
        {"clean failure in JSON", {"-json", "${missing}", "${out}"}, "${clean_error_json}", "", 1},
        {"same path", {"${in}", "${in}"}, "", "error: input and output paths must differ\n", 1},
        // Inspection.
        {"info", {"-info", "${min}"}, "${info_text}", "", 0},
        {"info in JSON", {"-json", "-i", "${min}"}, "${info_json}", "", 0},
        {"verbose info of WebP is the summary", {"-i", "-v", "${min}"}, "${info_text}", "", 0},
        {"verbose info in JSON has ten members", {"-verbose", "-json", "-info", "${min}"}, "${info_json}", "", 0},
        {"info failure", {"-info", "${missing}"}, "", "error: ${info_error}\n", 1},
        {"verbose info failure in JSON", {"-json", "-i", "-v", "${missing}"}, "${detailed_error_json}", "", 1},
    };
    // The trace names the row in a failure message, since the expectations below are the same
    // lines for each row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"prog"};
        // Arguments are expanded like the expected texts, so a row can name a file as ${in}
        // without knowing the temporary folder.
        for (const std::string& a : c.args) args.push_back(expand(a, vars));
        Outcome got = runInProcess(args);
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.out, expand(c.out, vars));
        EXPECT_EQ(got.err, expand(c.err, vars));
    }
}

TEST(CLI, CleaningOptions) {
    // Each case runs cleaning or is refused before it. With -keep or -thorough the report gains
    // what was kept and, with -thorough, what else was removed; the plain report without these
    // parts is covered by the outcome table.
    Fixture fx;
    ASSERT_FALSE(fx.dir.path().empty());
    const std::string in = fx.rich.string(), out = fx.out.string();
    // Eight bytes of chunk header and the seven bytes of "profile" make 15, and RIFF pads chunks
    // to an even size, so keeping the profile adds 16 bytes to the cleaned file.
    const std::string withICC = std::to_string(fx.richCleanedBytes + 16);  // the ICCP chunk, padded
    // The end shared by the refusals of a -keep value. Each case puts the offending value in
    // front, in quotes, so that an empty one can still be seen.
    const std::string keepHelp = "(expected orientation, icc or both, comma-separated)\n" + std::string(helpText);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out, err;
        int code;
    };
    // The value of -keep is taken apart at the commas and each piece has to be a known word.
    // "icc," therefore has a second, empty piece and is refused in the same words as "-keep=",
    // although its first piece is valid. A bad value is reported with exit code 2 and nothing on
    // standard output. In the JSON report an orientation that was not kept is null, where the text
    // says "none".
    const Case cases[] = {
        {"keep ICC, text", {"-keep", "icc", in, out},
         "format: webp\ninput bytes: " + std::to_string(fx.richBytes) + "\noutput bytes: " + withICC +
             "\nremoved EXIF: true\nremoved XMP: false\nremoved IPTC: false\nremoved comments: false\n"
             "removed C2PA: false\nremoved ICCP: false\nremoved PNG metadata chunks: 0\n"
             "removed WebP metadata chunks: 1\nkept orientation: none\nkept ICC: true\n",
         "", 0},
        {"thorough, JSON", {"-json", "-thorough", in, out},
         R"({"format":"webp","input_bytes":)" + std::to_string(fx.richBytes) + R"(,"output_bytes":)" +
             std::to_string(fx.richCleanedBytes) +
             R"(,"removed":{"exif":true,"xmp":false,"iptc":false,"comments":false,"c2pa":false,)"
             R"("png_metadata_chunks":0,"webp_metadata_chunks":2,"iccp":true},)"
             R"("options":{"keep_orientation":false,"keep_icc":false,"thorough":true},)"
             R"("kept":{"orientation":null,"icc":false},"also_removed":[]})" "\n",
         "", 0},
        {"thorough, text", {"-thorough", "-keep=orientation,icc", in, out}, "", "", 0},
        {"unknown -keep value", {"-keep=colour", in, out}, "",
         "error: unknown -keep value \"colour\" " + keepHelp, 2},
        {"empty -keep value", {"-keep=", in, out}, "", "error: unknown -keep value \"\" " + keepHelp, 2},
        {"trailing comma", {"-keep", "icc,", in, out}, "", "error: unknown -keep value \"\" " + keepHelp, 2},
        {"-keep with -info", {"-info", "-keep", "icc", in}, "",
         "error: -keep and -thorough apply to cleaning, not to -info\n" + std::string(helpText), 2},
        {"-keep without a value", {"-keep"}, "", "", 2},
    };
    // Two rows are checked in part, so their `out` and `err` columns are left empty and are not
    // compared. The remaining rows are compared in full.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"prog"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome got = runInProcess(args);
        EXPECT_EQ(got.code, c.code);
        // Both names are string literals held as char pointers; the string_view makes this a
        // comparison of text and not of addresses. For this row just the closing lines matter: the
        // fixture has a profile to keep, no orientation, and nothing further for -thorough to
        // remove.
        if (std::string_view(c.name) == "thorough, text") {
            EXPECT_NE(got.out.find("\nkept orientation: none\nkept ICC: true\nalso removed: nothing\n"),
                      std::string::npos)
                << got.out;
        } else if (std::string_view(c.name) == "-keep without a value") {
            // Standard error is left unchecked for this row. What counts is exit code 2 and that
            // nothing was printed where a report would go.
            EXPECT_TRUE(got.out.empty());
        } else {
            EXPECT_EQ(got.out, c.out);
            EXPECT_EQ(got.err, c.err);
        }
    }
}

// An option after the file names that would change what is removed or what
// is written is refused, naming it, and so is a third file name, which would
// be left as it is; the first options stay ignored there, and "--" makes
// anything after it a file name.
TEST(CLI, ArgumentsAfterTheFileNames) {
    Fixture fx;
    ASSERT_FALSE(fx.dir.path().empty());
    const std::string in = fx.rich.string(), out = fx.out.string();
    // This name gets no file. The refusal has to come from the number of names and not from trying
    // to open the third one, and the loop also checks that the run did not create it.
    const std::string third = (fx.dir.path() / "third.webp").string();
    // The argument is repeated as it was typed, while the advice uses one dash and the bare name.
    // "--keep=icc" thus gives "--keep=icc after the file names would be ignored: put -keep before
    // them".
    const std::string misplaced = " after the file names would be ignored: put -";
    // Used for anything that counts as one more file name, which after "--" includes arguments
    // that look like options.
    const std::string extra = " after the input and output would be ignored: clean several files with -inplace or "
                              "-outdir DIR\n";
    struct Case {
        std::vector<std::string> args;
        std::string refusal;  // the message before the help text, or "" when the run goes on
    };
    // In the row with "-j", "2" the message names the option and not its value. The row with the
    // escape character shows three things at once: the -json before it is passed over, the name
    // behind it is still found, and it is quoted because a terminal would act on it as it stands.
    // The two rows with an empty refusal hold the options that may stand after the files without
    // effect; -version=false is among them, written with a value.
    const Case cases[] = {
        {{in, out, "-thorough"}, "-thorough" + misplaced + "thorough before them\n"},
        {{in, out, "-keep", "icc"}, "-keep" + misplaced + "keep before them\n"},
        {{in, out, "--keep=icc"}, "--keep=icc" + misplaced + "keep before them\n"},
        {{in, out, "-j", "2"}, "-j" + misplaced + "j before them\n"},
        {{"-check", in, "-inplace"}, "-inplace" + misplaced + "inplace before them\n"},
        {{"-inplace", in, "-thorough"}, "-thorough" + misplaced + "thorough before them\n"},
        {{in, out, third}, third + extra},
        {{in, out, "notanoption"}, "notanoption" + extra},
        {{in, out, "-json", "a\x1b[2Jb"}, "\"a\\x1b[2Jb\"" + extra},
        {{"-json", in, out, third}, third + extra},
        {{"--", in, out, "-thorough"}, "-thorough" + extra},
        {{"--", in, out, "-json"}, "-json" + extra},
        {{in, out, "-json"}, ""},
        {{in, out, "-v", "-info", "-version=false"}, ""},
    };
    for (const Case& c : cases) {
        // The rows have no names of their own, so the last argument serves to tell them apart in a
        // failure message.
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args{"prog"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::error_code ec;
        // A row that is allowed to run writes this file. Removing it first makes the size check
        // and the existence check below speak of the current run and not of an earlier one.
        fs::remove(fx.out, ec);
        // Read again for each row, so a change to the input is blamed on the row that made it.
        // This matters most for the rows with -inplace, whose target is the input itself.
        const auto before = readFile(fx.rich);
        Outcome got = runInProcess(args);
        if (c.refusal.empty()) {
            EXPECT_EQ(got.code, 0) << got.err;
            // The size is that of a plain cleaning, which shows that the options behind the file
            // names changed nothing about the result.
            EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(fx.out)), fx.richCleanedBytes);
            continue;
        }
        EXPECT_EQ(got.code, 2);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, "error: " + c.refusal + std::string(helpText));
        EXPECT_EQ(readFile(fx.rich), before) << "nothing written";
        EXPECT_FALSE(fs::exists(fx.out)) << "nothing written";
        EXPECT_FALSE(fs::exists(third)) << "nothing written";
    }
}

// Errors name the files the user gave: the text quotes a name a terminal
// must not print as it is (U+2028 breaks the line), JSON gives it as it is,
// escaped by JSON; a missing output folder is reported for the output
// asked for, not for the temporary file beside it.
TEST(CLI, ErrorsNameTheFilesGiven) {
    Fixture fx;
    ASSERT_FALSE(fx.dir.path().empty());
    // The line separator U+2028 and the angle brackets are harmless to the file system but not to
    // the output: the text form has to quote such a name, and JSON brings escapes of its own.
    const std::string odd = (fx.dir.path() / "x<y>z\u2028.webp").string();
    // The folder between is not created, so opening the output fails although the input is fine.
    // The expected message begins with "open" and the output's own path, where a missing input
    // gives "stat".
    const std::string unmade = (fx.dir.path() / "no folder" / "out.webp").string();
    const std::string oddUnmade = (fx.dir.path() / "no\u2028folder" / "out.webp").string();
    const std::string in = fx.rich.string(), out = fx.out.string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string error;  // the message with its names as given
    };
    // Messages are written out here with the names unquoted. The loop derives both expected forms
    // from this one spelling: the text form by quoting the name inside it, the JSON form by
    // escaping the message as a whole.
    const Case cases[] = {
        {"missing input", {odd, out}, "stat " + odd + ": No such file or directory"},
        {"missing input, inspected", {"-info", odd}, "stat " + odd + ": No such file or directory"},
        {"missing output folder", {in, unmade}, "open " + unmade + ": No such file or directory"},
        {"missing output folder, times kept", {"-preserve-times", in, unmade},
         "open " + unmade + ": No such file or directory"},
        {"missing output folder of an odd name", {in, oddUnmade}, "open " + oddUnmade + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"prog"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string shown = c.error;
        // Picks the odd name that may occur in the message. For the rows with the plain `unmade`
        // path neither occurs, so the replacement finds nothing and the message is expected
        // unquoted, as it should be for an ordinary name.
        const std::string& name = c.error.find(odd) != std::string::npos ? odd : oddUnmade;
        // Just the name is put in quotes, not the words around it: the result reads stat, then the
        // quoted path, then ": No such file or directory".
        replaceAll(shown, name, quoteText(name));
        Outcome got = runInProcess(args);
        EXPECT_EQ(got.code, 1);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, "error: " + shown + "\n");

        // The option goes right behind the program name, since behind the file names it would have
        // no effect and the second run would print text again.
        args.insert(args.begin() + 1, "-json");
        got = runInProcess(args);
        EXPECT_EQ(got.code, 1);
        // The unchanged message is used here, not `shown`. A name already quoted for the terminal
        // would be escaped a second time and no longer be the name the user gave.
        EXPECT_EQ(got.out, R"({"error":)" + jsonQuote(c.error) + R"(,"ok":false})" "\n");
        EXPECT_EQ(got.err, "");
    }
}

// Ties the two constants to the printers on their own. When the help changes, this test points at
// the text directly, while the tests that run whole commands fail as well because they compare
// with the same constants.
TEST(CLI, HelpAndVersionTexts) {
    std::ostringstream help, version;
    printHelp(help);
    printVersion(version);
    EXPECT_EQ(help.str(), helpText);
    EXPECT_EQ(version.str(), versionText);
}

// Every option the parser accepts is in the help (-h and -help only ask
// for it), and so is "-" for the standard streams.
TEST(CLI, HelpNamesEveryOption) {
    // The option names are read from the usage text and then looked for in the help. An option
    // added to the parser's text but forgotten in the help is caught here by its name.
    std::istringstream entries{std::string(usageEntries)};
    int options = 0;
    for (std::string line; std::getline(entries, line);) {
        // Lines that introduce an option have two spaces and a dash. The descriptions start with
        // four spaces, so they are skipped even when they mention an option.
        if (line.rfind("  -", 0) != 0) continue;
        // The name runs from the dash to the first blank: "  -ext LIST" gives "-ext", the four
        // characters from position 2 up to the space at 6. A line such as "  -force" has no blank,
        // and the huge count that results is cut by substr to the rest of the line.
        const std::string name = line.substr(2, line.find_first_of(" \t", 2) - 2);
        ++options;
        bool found = false;
        // A plain search is not enough, because "-i" also stands at the start of "-info" and
        // "-inplace". Each hit is tested until one is a whole word.
        for (std::size_t at = helpText.find(name); at != std::string_view::npos && !found;
             at = helpText.find(name, at + 1)) {
            const std::size_t end = at + name.size();
            // A whole word has no dash before it and ends at a space, a comma, a newline or the
            // end of the text. Looking at the character before is in range because the help does
            // not begin with a dash, so a hit is never at position 0.
            found = helpText[at - 1] != '-' && (end == helpText.size() || helpText[end] == ' ' ||
                                                helpText[end] == ',' || helpText[end] == '\n');
        }
        EXPECT_TRUE(found) << name;
    }
    // Without this the test would pass when the usage text changed its layout and the loop
    // recognised no option in it.
    EXPECT_GT(options, 0);
    EXPECT_NE(helpText.find(" - -\n"), std::string_view::npos);
    EXPECT_NE(helpText.find("An input of - is standard input"), std::string_view::npos);
}

// QUORLIX_SOURCE_DIR comes from the build as a string literal. A file that isn't there gives an
// empty string, which the README check below takes as the sign to skip.
std::string sourceFile(const std::string& relative) {
    std::ifstream f(std::string(QUORLIX_SOURCE_DIR) + "/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

using FormatList = std::vector<std::pair<std::string, std::string>>;  // names, what is removed

// The entries of a list in a document, one per line after `heading` up to a
// line `stop` begins with: `split` gives a line's entry, false when the
// line is none.
template <class Split>
FormatList listIn(const std::string& text, const std::string& heading, std::string_view stop, Split split) {
    FormatList list;
    // The newline on either side makes the heading match as a whole line, which also means it
    // can't be the first line of the text. The 2 added below steps over both newlines. A heading
    // that isn't found gives an empty list, so the comparison fails instead of the document being
    // passed over.
    const std::size_t from = text.find("\n" + heading + "\n");
    if (from == std::string::npos) return list;
    std::istringstream lines{text.substr(from + heading.size() + 2)};
    // `last` is updated after the body has run, so `split` sees the line before the current one,
    // and an empty string at the first. The manual page needs it because name and text stand on
    // separate lines there.
    for (std::string line, last; std::getline(lines, line); last = line) {
        // Every line begins with an empty `stop`, so the second condition narrows that case to a
        // blank line. The help passes "" and ends at the first blank line after its list; the
        // README passes "## " and ends at the next heading, reading on over blank lines.
        if (line.rfind(stop, 0) == 0 && !(stop.empty() && line != "")) break;
        if (auto entry = split(line, last)) list.push_back(*entry);
    }
    return list;
}

std::optional<std::pair<std::string, std::string>> splitAt(std::string_view line, std::string_view prefix,
                                                            std::string_view separator) {
    // With the prefix "  " and the separator " - ", the line "  WebP - removes EXIF, XMP, ICCP"
    // gives "WebP" and "removes EXIF, XMP, ICCP". The first separator decides, so a later one
    // stays in the second part.
    if (line.rfind(prefix, 0) != 0) return std::nullopt;
    line.remove_prefix(prefix.size());
    const std::size_t at = line.find(separator);
    if (at == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(line.substr(0, at)), std::string(line.substr(at + separator.size()))};
}

// The formats the help, the README and the manual page list are the
// library's, in its order: a format added to the registry, or a list edited
// by hand, shows up here.
TEST(CLI, FormatListsFollowTheRegistry) {
    // The list the three documents are compared with, in the order of formatFamilies. FormatList
    // compares element by element, so a swapped pair of lines fails as much as a missing one.
    FormatList families;
    std::string reported;  // every format name a family stands for
    for (const FormatFamily& f : formatFamilies()) {
        families.emplace_back(f.names, f.removes);
        // The spaces around the names let the loop below search for a whole name. A format whose
        // name is part of a longer one would otherwise be taken as covered.
        reported += " " + std::string(f.formats) + " ";
    }
    // The registry's single formats must each belong to some family, so a new format can't be
    // added without a line in the documents that stands for it.
    for (const ImageFormat& row : imageFormats())
        EXPECT_NE(reported.find(" " + std::string(row.name) + " "), std::string::npos) << row.name;

    std::ostringstream help;
    printHelp(help);
    EXPECT_EQ(listIn(help.str(), "Supported formats:", "",
                     [](const std::string& line, const std::string&) { return splitAt(line, "  ", " - "); }),
              families);

    const std::string readme = sourceFile("README.md");
    // Where the documents are not beside the sources, the test ends as skipped. The help has been
    // compared by then; the README and the manual page have not.
    if (readme.empty()) GTEST_SKIP() << "README.md not found beside the sources";
    EXPECT_EQ(listIn(readme, "## Supported formats", "## ",
                     [](const std::string& line, const std::string&) { return splitAt(line, "- ", ": "); }),
              families);

    // The manual page: ".TP", ".B <names>", then what is removed, on as
    // many text lines as keep the source within 80 columns.
    std::string manual;
    {
        std::istringstream in{sourceFile("docs/quorlix.1")};
        // Whether the line before was text. Two text lines in a row belong to one paragraph, which
        // is what allows them to be joined.
        bool text = false;
        for (std::string line; std::getline(in, line);) {
            const bool isText = !line.empty() && line[0] != '.';
            // Puts a wrapped paragraph back on one line. The source lines ".B PNG", "removes one,"
            // and "two" become ".B PNG" and "removes one, two", so the text can be compared with
            // the registry's single string. Lines that begin with a dot and empty lines keep their
            // own place.
            manual += (text && isText) ? " " : (manual.empty() ? "" : "\n");
            manual += line;
            text = isText;
        }
        manual += '\n';
    }
    EXPECT_EQ(listIn(manual, ".SH FORMATS", ".SH ",
                     [](const std::string& line, const std::string& last)
                         -> std::optional<std::pair<std::string, std::string>> {
                         // An entry is a text line directly behind a ".B " line: the names come
                         // from that earlier line without its first three characters, the text
                         // from this one. Requests and empty lines give none.
                         if (last.rfind(".B ", 0) != 0 || line.empty() || line[0] == '.') return std::nullopt;
                         return std::pair{last.substr(3), line};
                     }),
              families);
}

// The path given as the program name appears unshortened in the usage text, folder included.
TEST(CLI, UsageNamesTheProgramAsInvoked) {
    Outcome got = runInProcess({"./bin/quorlix", "-help"});
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.err, usageOf("./bin/quorlix"));
    // The help text names the program by its fixed name instead.
    got = runInProcess({"./bin/quorlix"});
    EXPECT_EQ(got.err, helpText);
}

// ---- inspection printers ------------------------------------------------------------------

constexpr std::string_view summaryJPEG =
    "format: jpeg\n"
    "input bytes: 1234\n"
    "has EXIF: true\n"
    "has XMP: true\n"
    "has IPTC: true\n"
    "has comments: false\n"
    "has C2PA: true\n"
    "has ICCP: false\n"
    "PNG metadata chunks: 0\n"
    "WebP metadata chunks: 0\n";

// The record that goes with summaryJPEG, with flags set but no decoded EXIF, XMP or IPTC. The
// detailed printer then prints the summary alone, and each test adds the sections it is about.
DetailedInfo summaryRecord() {
    DetailedInfo info;
    info.Format = "jpeg";
    info.InputBytes = 1234;
    info.HasEXIF = info.HasXMP = info.HasIPTC = info.HasC2PA = true;
    return info;
}

// Sets the two fields that the expected lines are made of. The others keep their defaults, since
// type, count and offset don't show in the text output.
IFDEntry entry(std::uint16_t tag, std::string value) {
    IFDEntry e;
    e.TagID = tag;
    e.Value = std::move(value);
    return e;
}

// The tag is 0 in each of these because the text shows the key of the map and the value, not the
// tag. Bytes and value hold the same characters.
IPTCRecord dataset(std::string value) { return IPTCRecord{0, Bytes(value.begin(), value.end()), value}; }

// Small tables made to show the lookups. 0x0002 has an empty name and must be printed by number as
// if it were unknown. 0x001F has a name here but none in the GPS table, so the same number in the
// GPS directory has to come out as "GPS Tag 0x001F".
const TagNameTable testEXIFNames{{0x010F, "Make"}, {0x001F, "ExifThirtyOne"}, {0x9003, "DateTimeOriginal"}, {0x0002, ""}};
const TagNameTable testGPSNames{{0x0001, "GPSLatitudeRef"}};

// Passes the tables above, which keeps the expected lines independent of the names the library
// knows. The library's own tables are covered by a separate test.
std::string detailedText(const DetailedInfo& info) {
    std::ostringstream out;
    printDetailedInfo(out, info, TagNames{testEXIFNames, testGPSNames});
    return out.str();
}

TEST(PrintInfo, SummaryLines) {
    Info info;
    info.Format = "png";
    // Larger than 4294967295, the most 32 bits can hold, so a size that is cut on its way to the
    // printer would show.
    info.InputBytes = 5000000000;
    info.HasEXIF = info.HasComments = info.HasICCP = true;
    info.PNGChunks = 4;
    info.WebPChunks = 7;  // printed as given
    std::ostringstream out;
    printInfo(out, info);
    EXPECT_EQ(out.str(),
              "format: png\n"
              "input bytes: 5000000000\n"
              "has EXIF: true\n"
              "has XMP: false\n"
              "has IPTC: false\n"
              "has comments: true\n"
              "has C2PA: false\n"
              "has ICCP: true\n"
              "PNG metadata chunks: 4\n"
              "WebP metadata chunks: 7\n");
}

// JPEG, PNG and WebP keep every line; the other formats show what they can
// carry, in plain words, with the count cleaning goes by.
TEST(PrintInfo, LinesPerFormat) {
    // Sets each flag and list count, whether or not the format can carry such data. A line missing
    // from the output is then the printer's choice for that format and not a false flag. The four
    // counts differ, so a line that took its number from the wrong field is noticed.
    auto record = [](std::string format) {
        Info info;
        info.Format = std::move(format);
        info.InputBytes = 77;
        info.HasEXIF = info.HasXMP = info.HasIPTC = info.HasComments = info.HasC2PA = info.HasICCP = true;
        info.PNGChunks = 2;
        info.WebPChunks = 3;
        info.MetadataItems = 4;
        info.GIFExtensions = 5;
        return info;
    };
    // The lines JPEG, PNG and WebP share. They show both chunk counts even for the format the
    // count is not about, and don't show the other two counts.
    const std::string seed =
        "input bytes: 77\nhas EXIF: true\nhas XMP: true\nhas IPTC: true\nhas comments: true\nhas C2PA: true\n"
        "has ICCP: true\nPNG metadata chunks: 2\nWebP metadata chunks: 3\n";
    struct Case {
        std::string format;
        std::string lines;  // after "format: <format>\n"
        std::string note, movieMetadata;
    };
    // The expected lines also record what is left out on purpose: a GIF has no EXIF line though
    // the flag is set, and JPEG XL has none for the colour profile. MP4, MOV and their relatives
    // end with a "movie metadata" line that says "none" for an empty list, while the remaining
    // formats have no such line.
    const Case cases[] = {
        {"jpeg", seed, "", ""},
        {"png", seed, "", ""},
        {"webp", seed, "a note", ""},
        {"heif", "input bytes: 77\nEXIF: yes\nXMP: yes\nC2PA provenance: yes\ncolour profile: yes\n"
                 "metadata items and boxes cleaning removes: 4\n", "", ""},
        {"avif", "input bytes: 77\nEXIF: yes\nXMP: yes\nC2PA provenance: yes\ncolour profile: yes\n"
                 "metadata items and boxes cleaning removes: 4\n", "", ""},
        {"gif", "input bytes: 77\nXMP: yes\ncomments: yes\nC2PA provenance: yes\ncolour profile: yes\n"
                "extensions cleaning removes: 5\n", "", ""},
        {"jxl", "input bytes: 77\nEXIF: yes\nXMP: yes\nC2PA provenance: yes\nmetadata boxes cleaning removes: 4\n",
         "bare codestream", ""},
        {"tiff", "input bytes: 77\nEXIF: yes\nXMP: yes\nIPTC: yes\ncomments: yes\nC2PA provenance: yes\n"
                 "colour profile: yes\ndirectory entries cleaning removes: 4\n", "", ""},
        {"dng", "input bytes: 77\nEXIF: yes\nXMP: yes\nIPTC: yes\ncomments: yes\nC2PA provenance: yes\n"
                "colour profile: yes\ndirectory entries cleaning removes: 4\n", "", ""},
        {"mp4", "input bytes: 77\nXMP: yes\nC2PA provenance: yes\ncolour profile: yes\n"
                "metadata boxes cleaning blanks: 4\nmovie metadata: none\n", "", ""},
        {"mov", "input bytes: 77\nXMP: yes\nC2PA provenance: yes\ncolour profile: yes\n"
                "metadata boxes cleaning blanks: 4\n", "", "movie user data, header dates"},
        {"3gp", "input bytes: 77\nXMP: yes\nC2PA provenance: yes\ncolour profile: yes\n"
                "metadata boxes cleaning blanks: 4\nmovie metadata: none\n", "", ""},
        {"3g2", "input bytes: 77\nXMP: yes\nC2PA provenance: yes\ncolour profile: yes\n"
                "metadata boxes cleaning blanks: 4\nmovie metadata: none\n", "", ""},
        {"m4v", "input bytes: 77\nXMP: yes\nC2PA provenance: yes\ncolour profile: yes\n"
                "metadata boxes cleaning blanks: 4\nmovie metadata: none\n", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        Info info = record(c.format);
        info.Note = c.note;
        std::string want = "format: " + c.format + "\n" + c.lines;
        // The two entries are joined with a comma and a space in the output. The rows with an
        // empty column leave the list empty, and the movie formats among them have their "none"
        // already in `lines`.
        if (!c.movieMetadata.empty()) {
            info.MovieMetadata = {"movie user data", "header dates"};
            want += "movie metadata: " + c.movieMetadata + "\n";
        }
        // The note comes last, after the movie metadata, and has no line at all when it is empty.
        if (!c.note.empty()) want += "note: " + c.note + "\n";
        std::ostringstream out;
        printInfo(out, info);
        EXPECT_EQ(out.str(), want);

        // Nothing found says no, never leaves a line out.
        Info empty;
        empty.Format = c.format;
        std::ostringstream none;
        printInfo(none, empty);
        // The expectation for an empty record is made from the full one, so the two can't list
        // different lines. The note is cut off first because the empty record has none; where
        // there was none to begin with, the search gives npos and the whole text is kept.
        std::string lines = want.substr(0, want.find("note: "));
        replaceAll(lines, "yes", "no");
        replaceAll(lines, "true", "false");
        // Colon, space and newline are part of the search so that it hits a count and nothing
        // else. In "format: 3g2" the final 2 follows a letter and stays, as does the 4 of "format:
        // mp4". The size of 77 is replaced on its own below.
        for (std::string_view count : {": 2\n", ": 3\n", ": 4\n", ": 5\n"}) replaceAll(lines, count, ": 0\n");
        replaceAll(lines, "77", "0");
        replaceAll(lines, "movie metadata: movie user data, header dates", "movie metadata: none");
        EXPECT_EQ(none.str(), lines);
    }
}

// The directories and IPTC records are filled in another order than they are printed. GPS is set
// before the Exif directory but comes after it in the output, and record 632 is added before 537
// but follows it.
TEST(PrintDetailedInfo, AllSections) {
    DetailedInfo info = summaryRecord();
    EXIFData exif;
    exif.IFDs = {IFD{{entry(0x010F, "Canon"), entry(0x001F, "x")}}, IFD{{entry(0xABCD, "y")}}};
    exif.GPSInfo = IFD{{entry(0x0001, "N"), entry(0x001F, "z")}};
    // The percent sign and the backslash must come out as they went in, which would fail if a
    // value were used as a format string or unescaped on the way. The tag is the one with an empty
    // name.
    exif.ExifIFD = IFD{{entry(0x9003, "2024:01:01 00:00:00"), entry(0x0002, "%s\\t")}};
    // Number 1 has a name in the GPS table. Here it has to be printed as "Tag 0x0001", since that
    // table applies to the GPS directory alone.
    exif.InteropIFD = IFD{{entry(0x0001, "R98")}};
    info.EXIFData = exif;
    info.XMPData = XMPData{"<x:xmpmeta/>"};
    IPTCData iptc;
    iptc.Records[632] = {dataset("caption")};
    iptc.Records[537] = {dataset("kw1"), dataset("kw2")};
    info.IPTCData = iptc;

    EXPECT_EQ(detailedText(info), std::string(summaryJPEG) +
                                      "\n=== EXIF Data ===\n"
                                      "  Make: Canon\n"
                                      "  ExifThirtyOne: x\n"
                                      "  Tag 0xABCD: y\n"
                                      "  --- Exif IFD ---\n"
                                      "  DateTimeOriginal: 2024:01:01 00:00:00\n"
                                      "  Tag 0x0002: %s\\t\n"
                                      "  --- GPS Info ---\n"
                                      "  GPSLatitudeRef: N\n"
                                      "  GPS Tag 0x001F: z\n"
                                      "  --- Interoperability IFD ---\n"
                                      "  Tag 0x0001: R98\n"
                                      "\n=== XMP Data ===\n"
                                      "<x:xmpmeta/>\n"
                                      "\n=== IPTC Data ===\n"
                                      "  Record 537:\n"
                                      "  kw1\n"
                                      "  kw2\n"
                                      "  Record 632:\n"
                                      "  caption\n");
}

TEST(PrintDetailedInfo, SectionEdges) {
    struct Case {
        const char* name;
        DetailedInfo info;
        std::string tail;  // what follows the summary lines
    };
    // Starts from a fresh summary record each time, applies the change a row is about and returns
    // the result, so no row sees another's data.
    auto with = [](auto set) {
        DetailedInfo info = summaryRecord();
        set(info);
        return info;
    };
    // The length of the limit on printed XMP. The rows around it add one byte to show where the
    // cut begins.
    const std::string a2000(2000, 'a');
    // The limit counts bytes and not characters: 1999 letters and a two-byte "é" make 2001, so the
    // first byte of the character is printed and the second dropped. The cut comes before the
    // quoting, as the row with the escape shows: four bytes of escape sequence and 1996 letters
    // fill the 2000, and the marker follows outside the quotes. Quoting goes line by line, so the
    // harmless lines around a quoted one stay as they are. An absent section and one that is
    // present but empty differ for EXIF and for a directory, while empty XMP and an empty IPTC map
    // print nothing.
    const Case cases[] = {
        {"no decoded records", summaryRecord(), ""},
        {"EXIF without directories", with([](DetailedInfo& i) { i.EXIFData = EXIFData{}; }), "\n=== EXIF Data ===\n"},
        {"present directory without entries", with([](DetailedInfo& i) { i.EXIFData.emplace().GPSInfo = IFD{}; }),
         "\n=== EXIF Data ===\n  --- GPS Info ---\n"},
        {"GPS number outside GPS directory", with([](DetailedInfo& i) { i.EXIFData.emplace().IFDs = {IFD{{entry(1, "v")}}}; }),
         "\n=== EXIF Data ===\n  Tag 0x0001: v\n"},
        {"empty XMP prints nothing", with([](DetailedInfo& i) { i.XMPData = XMPData{}; }), ""},
        {"XMP of exactly 2000 bytes is whole", with([&](DetailedInfo& i) { i.XMPData = XMPData{a2000}; }),
         "\n=== XMP Data ===\n" + a2000 + "\n"},
        {"XMP of 2001 bytes is cut", with([&](DetailedInfo& i) { i.XMPData = XMPData{a2000 + "b"}; }),
         "\n=== XMP Data ===\n" + a2000 + "... (truncated)\n"},
        {"cut may split a character",
         with([&](DetailedInfo& i) { i.XMPData = XMPData{std::string(1999, 'a') + "\xC3\xA9"}; }),
         "\n=== XMP Data ===\n" + std::string(1999, 'a') + "\xC3... (truncated)\n"},
        {"empty IPTC map prints nothing", with([](DetailedInfo& i) { i.IPTCData = IPTCData{}; }), ""},
        {"IPTC key with empty list", with([](DetailedInfo& i) { i.IPTCData.emplace().Records[537] = {}; }),
         "\n=== IPTC Data ===\n  Record 537:\n"},
        // Values from the file never reach the terminal as control characters.
        {"XMP line with a clipboard escape is quoted",
         with([](DetailedInfo& i) { i.XMPData = XMPData{"<x>\n<t>\x1b]52;c;aGk=\a</t>\n</x>"}; }),
         "\n=== XMP Data ===\n<x>\n\"<t>\\x1b]52;c;aGk=\\a</t>\"\n</x>\n"},
        {"cut XMP with an escape before the cut",
         with([&](DetailedInfo& i) { i.XMPData = XMPData{"\x1b[2J" + a2000}; }),
         "\n=== XMP Data ===\n\"\\x1b[2J" + std::string(1996, 'a') + "\"... (truncated)\n"},
        {"IPTC value with a title escape is quoted",
         with([](DetailedInfo& i) { i.IPTCData.emplace().Records[632] = {dataset("cap\x1b]0;x\ation")}; }),
         "\n=== IPTC Data ===\n  Record 632:\n  \"cap\\x1b]0;x\\ation\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detailedText(c.info), std::string(summaryJPEG) + c.tail);
    }
}

// Calls the printer without tables of its own, so the names must come from exifTagNames and
// gpsTagNames. The expected names are looked up in the same tables, which keeps the test valid if
// their wording changes.
TEST(PrintDetailedInfo, UsesTheLibraryTagTables) {
    auto make = exifTagNames.find(0x010F);
    auto latRef = gpsTagNames.find(0x0001);
    // Both entries have to exist before their names are read below. A library without them skips
    // the test instead of failing it.
    if (make == exifTagNames.end() || latRef == gpsTagNames.end()) GTEST_SKIP() << "tag tables not filled";
    DetailedInfo info = summaryRecord();
    info.EXIFData.emplace();
    info.EXIFData->IFDs = {IFD{{entry(0x010F, "Canon")}}};
    info.EXIFData->GPSInfo = IFD{{entry(0x0001, "N")}};
    std::ostringstream out;
    printDetailedInfo(out, info);
    EXPECT_EQ(out.str(), std::string(summaryJPEG) + "\n=== EXIF Data ===\n  " + std::string(make->second) +
                             ": Canon\n  --- GPS Info ---\n  " + std::string(latRef->second) + ": N\n");
}

// ---- the built program ----------------------------------------------------------------------

// Runs the program with stdout and stderr sent to files (stdout to
// `stdoutPath` when given).
Outcome runBinary(const std::vector<std::string>& args, const fs::path& dir, const char* stdoutPath = nullptr) {
    // Both files are reused by the next run in the same folder. They are opened with O_TRUNC, so
    // the text of an earlier, longer run does not remain behind the new one.
    const fs::path outFile = dir / "stdout.txt", errFile = dir / "stderr.txt";
    // The binary's path serves as argv[0] too, which is why the usage text expected from it names
    // QUORLIX_BINARY.
    std::vector<std::string> argvText{QUORLIX_BINARY};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of argvText, so that vector must not grow or change from
    // here until the child has been started.
    for (std::string& a : argvText) argv.push_back(a.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 are opened in the child, so the test's own output is left alone.
    // Standard input is not redirected and stays the one the test was started with.
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath ? stdoutPath : outFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    Outcome o;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The actions are needed for the start alone, so they are released before the result is looked
    // at and neither return below has to do it.
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return o;
    int status = 0;
    // Waiting for the end of the child comes before the files are read, as they are complete only
    // then. The code is set for a normal exit alone; a child ended by a signal leaves it as
    // ConsoleOutcome starts out.
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) o.code = WEXITSTATUS(status);
    // With a path of the caller's choice nothing is read back and `out` stays empty. For /dev/full
    // this is needed, because reading from it delivers zero bytes without end.
    if (!stdoutPath) o.out = readFile(outFile);
    o.err = readFile(errFile);
    return o;
}

// Repeats a few rows of the outcome table with the real program, to see that text reaches the
// right descriptor and that the code arrives as the process's exit status. Both runs name the same
// missing file, so the message asked of the library here can be compared with the one the program
// prints.
TEST(Program, StreamsAndExitCodes) {
    Fixture fx;
    ASSERT_FALSE(fx.dir.path().empty());
    // The binary may not exist when the tests are built alone, and the test is then skipped.
    if (!fs::exists(QUORLIX_BINARY)) GTEST_SKIP() << "program not built";
    const std::string cleanError = CleanFile(Context::Background(), fx.missing, fx.out).error.message();

    Outcome got = runBinary({}, fx.dir.path());
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, helpText);

    got = runBinary({"-x"}, fx.dir.path());
    EXPECT_EQ(got.code, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "flag provided but not defined: -x\n" + usageOf(QUORLIX_BINARY));

    got = runBinary({"-version", "-info", fx.minimal.string()}, fx.dir.path());
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, versionText);

    got = runBinary({"-json", fx.rich.string(), fx.out.string()}, fx.dir.path());
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, fx.reportJSON());
    EXPECT_EQ(got.err, "");

    got = runBinary({"-json", fx.missing.string(), fx.out.string()}, fx.dir.path());
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.out, errorJSONOf(cleanError));
    EXPECT_EQ(got.err, "");

    got = runBinary({fx.missing.string(), fx.out.string()}, fx.dir.path());
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "error: " + cleanError + "\n");
}

TEST(Program, FailedReportWriteKeepsTheExitCode) {
    Fixture fx;
    ASSERT_FALSE(fx.dir.path().empty());
    if (!fs::exists(QUORLIX_BINARY)) GTEST_SKIP() << "program not built";
    // Writing to this Linux device fails as if the disk were full, which stands in for a report
    // that can't be delivered. Systems without it skip the test.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    Outcome got = runBinary({fx.rich.string(), fx.out.string()}, fx.dir.path(), "/dev/full");
    // The cleaned file is already there when the report is lost, so the run still counts as a
    // success: the code tells about the file, not about the printing.
    EXPECT_EQ(got.code, 0);
    EXPECT_TRUE(fs::exists(fx.out));
}

// ---- the reports of one rich JPEG, every decoder and both printers ---------------

// The sample carries EXIF with Exif and GPS directories, XMP, IPTC in a
// Photoshop resource block, and a comment.
constexpr std::string_view verboseText =
    "format: jpeg\n"
    "input bytes: 1032\n"
    "has EXIF: true\n"
    "has XMP: true\n"
    "has IPTC: true\n"
    "has comments: true\n"
    "has C2PA: false\n"
    "has ICCP: false\n"
    "PNG metadata chunks: 0\n"
    "WebP metadata chunks: 0\n"
    "\n"
    "=== EXIF Data ===\n"
    "  Make: \"Quorlix Sample Camera\"\n"
    "  Model: \"QS-1\"\n"
    "  DateTime: \"2026:12:16 09:30:00\"\n"
    "  Artist: \"Sample Author\"\n"
    "  ExifOffset: 147\n"
    "  GPSInfo: 230\n"
    "  --- Exif IFD ---\n"
    "  DateTimeOriginal: \"2026:12:16 09:30:00\"\n"
    "  BodySerialNumber: \"SN-0042-7731\"\n"
    "  ExposureTime: 0.0040\n"
    "  --- GPS Info ---\n"
    "  GPSLatitudeRef: \"N\"\n"
    "  GPSLatitude: 48.0000, 51.0000, 29.0400\n"
    "  GPSLongitudeRef: \"E\"\n"
    "  GPSLongitude: 2.0000, 17.0000, 40.1200\n"
    "\n"
    "=== XMP Data ===\n"
    "<?xpacket begin=\"\xEF\xBB\xBF""\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:me"
    "ta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description xmlns:dc=\""
    "http://purl.org/dc/elements/1.1/\"><dc:creator><rdf:Seq><rdf:li>Sample Author</rdf:li></rdf:Seq></dc"
    ":creator></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>\n"
    "\n"
    "=== IPTC Data ===\n"
    "  Record 592:\n"
    "  Sample Author\n"
    "  Record 602:\n"
    "  Sampleton\n"
    "  Record 632:\n"
    "  A sample picture with a location in it\n";

// The JSON form of the same inspection as verboseText. Directories carry their entries with type,
// count and offset, a directory the file does not have is null, and angle brackets in the XMP are
// written as escapes. Sizes and offsets follow from the layout of the sample, so a change to
// samples::sampleJPEG has to be carried into both constants.
constexpr std::string_view verboseJSON =
    "{\"format\":\"jpeg\",\"input_bytes\":1032,\"has_exif\":true,\"has_xmp\":true,\"has_iptc\":true,\"has"
    "_comments\":true,\"has_c2pa\":false,\"has_iccp\":false,\"png_chunks\":0,\"webp_chunks\":0,\"exif_dat"
    "a\":{\"ByteOrder\":{},\"IFDs\":[{\"Entries\":[{\"TagID\":271,\"Type\":2,\"Count\":22,\"Offset\":86,\""
    "Value\":\"\\\"Quorlix Sample Camera\\\"\",\"RawData\":\"AQ8AAgAAABYAAABW\"},{\"TagID\":272,\"Type\":"
    "2,\"Count\":5,\"Offset\":108,\"Value\":\"\\\"QS-1\\\"\",\"RawData\":\"ARAAAgAAAAUAAABs\"},{\"TagID\""
    ":306,\"Type\":2,\"Count\":20,\"Offset\":113,\"Value\":\"\\\"2026:12:16 09:30:00\\\"\",\"RawData\":\""
    "ATIAAgAAABQAAABx\"},{\"TagID\":315,\"Type\":2,\"Count\":14,\"Offset\":133,\"Value\":\"\\\"Sample Aut"
    "hor\\\"\",\"RawData\":\"ATsAAgAAAA4AAACF\"},{\"TagID\":34665,\"Type\":4,\"Count\":1,\"Offset\":147,\""
    "Value\":\"147\",\"RawData\":\"h2kABAAAAAEAAACT\"},{\"TagID\":34853,\"Type\":4,\"Count\":1,\"Offset\""
    ":230,\"Value\":\"230\",\"RawData\":\"iCUABAAAAAEAAADm\"}]}],\"GPSInfo\":{\"Entries\":[{\"TagID\":1,\""
    "Type\":2,\"Count\":2,\"Offset\":1308622848,\"Value\":\"\\\"N\\\"\",\"RawData\":\"AAEAAgAAAAJOAAAA\"}"
    ",{\"TagID\":2,\"Type\":5,\"Count\":3,\"Offset\":284,\"Value\":\"48.0000, 51.0000, 29.0400\",\"RawDat"
    "a\":\"AAIABQAAAAMAAAEc\"},{\"TagID\":3,\"Type\":2,\"Count\":2,\"Offset\":1157627904,\"Value\":\"\\\""
    "E\\\"\",\"RawData\":\"AAMAAgAAAAJFAAAA\"},{\"TagID\":4,\"Type\":5,\"Count\":3,\"Offset\":308,\"Value"
    "\":\"2.0000, 17.0000, 40.1200\",\"RawData\":\"AAQABQAAAAMAAAE0\"}]},\"ExifIFD\":{\"Entries\":[{\"Tag"
    "ID\":36867,\"Type\":2,\"Count\":20,\"Offset\":189,\"Value\":\"\\\"2026:12:16 09:30:00\\\"\",\"RawDat"
    "a\":\"kAMAAgAAABQAAAC9\"},{\"TagID\":42033,\"Type\":2,\"Count\":13,\"Offset\":209,\"Value\":\"\\\"SN"
    "-0042-7731\\\"\",\"RawData\":\"pDEAAgAAAA0AAADR\"},{\"TagID\":33434,\"Type\":5,\"Count\":1,\"Offset\""
    ":222,\"Value\":\"0.0040\",\"RawData\":\"gpoABQAAAAEAAADe\"}]},\"InteropIFD\":null},\"xmp_data\":{\"R"
    "awXML\":\"\\u003c?xpacket begin=\\\"\xEF\xBB\xBF""\\\" id=\\\"W5M0MpCehiHzreSzNTczkc9d\\\"?\\u003e\\"
    "u003cx:xmpmeta xmlns:x=\\\"adobe:ns:meta/\\\"\\u003e\\u003crdf:RDF xmlns:rdf=\\\"http://www.w3.org/1"
    "999/02/22-rdf-syntax-ns#\\\"\\u003e\\u003crdf:Description xmlns:dc=\\\"http://purl.org/dc/elements/1"
    ".1/\\\"\\u003e\\u003cdc:creator\\u003e\\u003crdf:Seq\\u003e\\u003crdf:li\\u003eSample Author\\u003c/"
    "rdf:li\\u003e\\u003c/rdf:Seq\\u003e\\u003c/dc:creator\\u003e\\u003c/rdf:Description\\u003e\\u003c/rd"
    "f:RDF\\u003e\\u003c/x:xmpmeta\\u003e\\u003c?xpacket end=\\\"w\\\"?\\u003e\"},\"iptc_data\":{\"Record"
    "s\":{\"592\":[{\"Tag\":80,\"Data\":\"U2FtcGxlIEF1dGhvcg==\",\"Value\":\"Sample Author\"}],\"602\":[{"
    "\"Tag\":90,\"Data\":\"U2FtcGxldG9u\",\"Value\":\"Sampleton\"}],\"632\":[{\"Tag\":120,\"Data\":\"QSBz"
    "YW1wbGUgcGljdHVyZSB3aXRoIGEgbG9jYXRpb24gaW4gaXQ=\",\"Value\":\"A sample picture with a location in i"
    "t\"}]}}}"
    "\n";

// Takes one file through reading, decoding and both printers, where the printer tests start from
// records made by hand. The second run also uses the long spelling -verbose in place of -v.
TEST(Reports, VerboseInspectionOfARichJPEG) {
    testfs::TempDir dir;
    const std::string path = (dir.path() / "sample.jpg").string();
    testfs::writeFile(path, samples::sampleJPEG());

    Outcome text = runInProcess({"quorlix", "-info", "-v", path});
    EXPECT_EQ(text.code, ExitOK);
    EXPECT_EQ(text.out, verboseText);
    EXPECT_EQ(text.err, "");

    Outcome json = runInProcess({"quorlix", "-info", "-verbose", "-json", path});
    EXPECT_EQ(json.code, ExitOK);
    EXPECT_EQ(json.out, verboseJSON);
    EXPECT_EQ(json.err, "");
}

// After cleaning, the same verbose inspection shows the summary alone.
TEST(Reports, CleanedSampleHasNothingLeftToShow) {
    testfs::TempDir dir;
    const std::string input = (dir.path() / "sample.jpg").string();
    const std::string output = (dir.path() / "clean.jpg").string();
    testfs::writeFile(input, samples::sampleJPEG());

    Outcome cleaned = runInProcess({"quorlix", "-json", input, output});
    // An assertion and not an expectation, because the rest reads the output file, which a failed
    // cleaning may not have left. Both streams are shown, as a failure in JSON is reported on
    // standard output.
    ASSERT_EQ(cleaned.code, ExitOK) << cleaned.out << cleaned.err;
    EXPECT_NE(cleaned.out.find("\"removed\":{\"exif\":true,\"xmp\":true,\"iptc\":true,\"comments\":true"),
              std::string::npos)
        << cleaned.out;

    Outcome text = runInProcess({"quorlix", "-info", "-v", output});
    EXPECT_EQ(text.code, ExitOK);
    // Points at the newline that ends the last summary line. Taking one character more keeps that
    // newline and drops the blank line and the sections behind it.
    const std::size_t summaryEnd = verboseText.find("\n\n=== EXIF");
    std::string expected(verboseText.substr(0, summaryEnd + 1));
    for (const char* flag : {"EXIF", "XMP", "IPTC", "comments"}) {
        const std::string line = std::string("has ") + flag + ": ";
        // Turns the four flags of the removed data to false. The length covers the label and the
        // four letters of "true", so "has EXIF: true" becomes "has EXIF: false" and the newline
        // stays. The other lines were false or 0 before and are expected unchanged.
        expected.replace(expected.find(line + "true"), line.size() + 4, line + "false");
    }
    const std::string size = std::to_string(testfs::readFile(output).size());
    // The first "1032" in the summary is the size of the sample on its "input bytes" line. The
    // cleaned file is inspected as an input of its own, so its actual size takes that place.
    expected.replace(expected.find("1032"), 4, size);
    EXPECT_EQ(text.out, expected);
}

}  // namespace
}  // namespace quorlix::cli
