// Processing the files of a batch; see worker.hpp.
#include "worker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "front.hpp"

namespace quorlix::cli::batch {

namespace fs = std::filesystem;

namespace {

// The message may be built from the record's own fields, so the record is
// taken by reference and moved out only once the message is complete.
FileOutcome failed(FileOutcome& file, std::string message) {
    file.outcome = Outcome::Failed;
    file.message = std::move(message);
    return std::move(file);
}

std::string systemMessage(std::string_view op, const fs::path& path, int errnum) {
    return std::string(op) + " " + path.string() + ": " + std::strerror(errnum);
}

bool ended(const Context& ctx) { return static_cast<bool>(ctx.err()); }

// In place: the cleaned bytes pass the check CleanFile makes of what it
// wrote (cleaned again, as a plan only, they come back unchanged), then
// replace the file through a temporary file beside it, with the file's own
// permission bits (and owner, where allowed). The check runs before the
// replacement, so a file that fails it is left as it was.
FileOutcome replaceInPlace(FileOutcome file, const Job& job, const fs::path& target, const struct stat& st,
                           const Bytes& cleaned) {
    if (Error err = verifyCleaned(Context::Background(), cleaned, job.clean)) return failed(file, err.message());
    if (Error err = writeAtomic(target, cleaned, static_cast<unsigned>(st.st_mode & 07777)))
        return failed(file, err.message());
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
        // Only root may give the file back to another user; anyone else
        // keeps the file as their own, as any editor would.
        [[maybe_unused]] int ignored = ::chown(target.c_str(), st.st_uid, st.st_gid);
    }
    if (st.st_nlink > 1)
        file.warning = "the file has " + std::to_string(st.st_nlink - 1) +
                       " other hard link(s); they keep the old content with its metadata";
    file.outcome = Outcome::Cleaned;
    return file;
}

FileOutcome copyToOutdir(const Context& ctx, FileOutcome file, const Job& job, OutputClaims& claims,
                         const Item& item, bool changed) {
    const fs::path output = job.outdir / item.mirror;
    file.output = output.string();
    if (!claims.claim(file.output))
        return failed(file, "another input of this run is written to " + file.output);
    struct Release {
        OutputClaims& claims;
        const std::string& path;
        ~Release() { claims.release(path); }
    } release{claims, file.output};

    struct stat st {};
    if (!job.force && ::lstat(output.c_str(), &st) == 0)
        return failed(file, "output " + file.output + " exists (-force replaces it)");
    std::error_code ec;
    fs::create_directories(output.parent_path(), ec);
    if (ec) return failed(file, "create folder " + output.parent_path().string() + ": " + ec.message());

    CleanFileResult result = CleanFile(ctx, item.path, output, job.clean);
    if (result.error) return failed(file, result.error.message());
    file.report = result.report;
    file.outcome = changed ? Outcome::Cleaned : Outcome::Clean;
    return file;
}

// Movies are planned from their headers and written by the file entry
// points, never read whole: a video of many gigabytes costs its movie box.
// In place, the cleaned movie is written beside the file and renamed over
// it with the file's permission bits (and owner, where allowed).
std::optional<FileOutcome> processMovie(const Context& ctx, FileOutcome file, const Job& job, OutputClaims& claims,
                                        const Item& item, const fs::path& target, const struct stat& st) {
    CleanFileResult planned = planFile(ctx, target, job.clean);
    if (planned.error) {
        if (ended(ctx)) return std::nullopt;
        if (!item.named && planned.error.is(ErrUnsupportedImage)) {
            file.outcome = Outcome::Skipped;
            file.message = planned.error.message();
            return file;
        }
        return failed(file, planned.error.message());
    }
    const Report& r = planned.report;
    const bool changed = r.Removed != Removed{} || (r.Kept && !r.Kept->AlsoRemoved.empty());
    file.report = r;
    switch (job.mode) {
        case Mode::Check: file.outcome = changed ? Outcome::Found : Outcome::Clean; return file;
        case Mode::InPlace: {
            if (!changed) {
                file.outcome = Outcome::Clean;
                return file;
            }
            if (ended(ctx)) return std::nullopt;
            const fs::path temp = target.parent_path() / (".quorlix-movie-" + target.filename().string());
            CleanFileResult result = CleanFile(ctx, target, temp, job.clean);
            std::error_code ec;
            if (result.error) {
                fs::remove(temp, ec);
                if (ended(ctx)) return std::nullopt;
                return failed(file, result.error.message());
            }
            if (::chmod(temp.c_str(), st.st_mode & 07777) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
                const int errnum = errno;
                fs::remove(temp, ec);
                return failed(file, systemMessage("replace", target, errnum));
            }
            if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
                [[maybe_unused]] int ignored = ::chown(target.c_str(), st.st_uid, st.st_gid);
            }
            // The new entry survives a power cut once its folder is synced.
            const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
            if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
                ::fsync(dir);
                ::close(dir);
            }
            if (st.st_nlink > 1)
                file.warning = "the file has " + std::to_string(st.st_nlink - 1) +
                               " other hard link(s); they keep the old content with its metadata";
            file.report = result.report;
            file.outcome = Outcome::Cleaned;
            return file;
        }
        case Mode::OutDir: break;
    }
    if (ended(ctx)) return std::nullopt;
    return copyToOutdir(ctx, std::move(file), job, claims, item, changed);
}

// Files up to this size give their turn back before they are written in
// place; larger ones keep it, so the memory held stays that of one file per
// turn plus a few small ones.
constexpr std::size_t SmallFile = std::size_t{4} << 20;

// A turn held for one scope, or given back early.
class Turn {
public:
    explicit Turn(Turns* turns) : turns_(turns) {
        if (turns_ != nullptr) turns_->take();
    }
    ~Turn() { give(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    void give() {
        if (turns_ != nullptr) turns_->give();
        turns_ = nullptr;
    }

private:
    Turns* turns_;
};

std::optional<FileOutcome> process(const Context& ctx, const Job& job, OutputClaims& claims, const Item& item,
                                   Turns* turns) {
    Turn turn(turns);
    FileOutcome file;
    file.path = item.path.string();
    if (ended(ctx)) return std::nullopt;
    if (!item.failure.empty()) return failed(file, item.failure);

    // A link named by the user is cleaned through to its target and stays a
    // link; walked links never get here.
    fs::path target = item.path;
    struct stat lst {};
    if (job.mode == Mode::InPlace && ::lstat(item.path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        std::error_code ec;
        target = fs::canonical(item.path, ec);
        if (ec) return failed(file, "resolve " + file.path + ": " + ec.message());
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return failed(file, systemMessage("stat", target, errno));

    if (movieFile(target)) return processMovie(ctx, std::move(file), job, claims, item, target, st);

    bool changed = false;
    {
        Bytes input;
        if (Error err = readLimited(target, input)) return failed(file, err.message());
        CleanResult cleaned = Clean(ctx, input, job.clean);
        if (cleaned.error) {
            if (ended(ctx)) return std::nullopt;
            // A walked file that is no image is passed over; a file the user
            // named is expected to be one.
            if (!item.named && (input.empty() || cleaned.error.is(ErrUnsupportedImage))) {
                file.outcome = Outcome::Skipped;
                file.message = input.empty() ? "empty file" : cleaned.error.message();
                return file;
            }
            return failed(file, cleaned.error.message());
        }
        changed = cleaned.output != input;
        file.report = cleaned.report;
        switch (job.mode) {
            case Mode::Check: file.outcome = changed ? Outcome::Found : Outcome::Clean; return file;
            case Mode::InPlace:
                // A clean file is left alone: same bytes, same modification time.
                if (!changed) {
                    file.outcome = Outcome::Clean;
                    return file;
                }
                if (ended(ctx)) return std::nullopt;
                if (cleaned.output.size() <= SmallFile) {
                    Bytes().swap(input);
                    turn.give();
                }
                return replaceInPlace(std::move(file), job, target, st, cleaned.output);
            case Mode::OutDir: break;
        }
    }
    // The buffers are gone before the library reads the file again to write it.
    if (ended(ctx)) return std::nullopt;
    return copyToOutdir(ctx, std::move(file), job, claims, item, changed);
}

}  // namespace

bool OutputClaims::claim(const std::string& path) {
    std::lock_guard lock(mutex_);
    return busy_.insert(path).second;
}

void OutputClaims::release(const std::string& path) {
    std::lock_guard lock(mutex_);
    busy_.erase(path);
}

void Turns::take() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return free_ > 0; });
    --free_;
}

void Turns::give() {
    {
        std::lock_guard lock(mutex_);
        ++free_;
    }
    freed_.notify_one();
}

std::optional<FileOutcome> processFile(const Context& ctx, const Job& job, OutputClaims& claims, const Item& item,
                                       Turns* turns) {
    FileOutcome file;
    try {
        file.path = item.path.string();
        return process(ctx, job, claims, item, turns);
    } catch (const std::bad_alloc&) {
        return failed(file, "out of memory");
    } catch (const std::exception& e) {
        return failed(file, e.what());
    }
}

// Writing in place, this many files per turn may be under way at once.
constexpr std::size_t FilesPerTurn = 4;

Pool::Pool(Context ctx, const Job& job, std::size_t workers, Sink sink)
    : ctx_(std::move(ctx)), job_(job), sink_(std::move(sink)), turns_(workers) {
    const std::size_t threads = job.mode == Mode::InPlace && workers > 1 ? FilesPerTurn * workers : workers;
    capacity_ = 2 * threads;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

Pool::~Pool() { finish(); }

void Pool::push(Item item) {
    std::unique_lock lock(mutex_);
    notFull_.wait(lock, [this] { return queue_.size() < capacity_ || closed_; });
    if (closed_ || ended(ctx_)) return;
    queue_.push_back(std::move(item));
    notEmpty_.notify_one();
}

void Pool::finish() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
}

std::optional<Item> Pool::pop() {
    std::unique_lock lock(mutex_);
    notEmpty_.wait(lock, [this] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    notFull_.notify_one();
    return item;
}

void Pool::work() {
    while (std::optional<Item> item = pop()) {
        if (ended(ctx_)) continue;  // the rest of the queue is dropped
        std::optional<FileOutcome> outcome = processFile(ctx_, job_, claims_, *item, &turns_);
        if (outcome) sink_(*outcome);
    }
}

}  // namespace quorlix::cli::batch
