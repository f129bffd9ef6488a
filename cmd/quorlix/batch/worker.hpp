// Processing the files of a batch: what one file goes through, and the
// plain thread pool that runs it, fed through a short bounded queue so no
// more than a few paths wait and each worker holds at most one file.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io/barrier.hpp"
#include "outcome.hpp"
#include "walk.hpp"

namespace quorlix::cli::batch {

// Folders looked through for the temporary files of runs that died, each
// once per batch before the batch writes into it.
class Leftovers {
public:
    // `dirFd` is the folder, open.
    void visit(int dirFd);
    std::size_t removed() const;

private:
    mutable std::mutex mutex_;
    std::set<std::pair<dev_t, ino_t>> seen_;
    std::size_t removed_ = 0;
};

// What to do with every file.
struct Job {
    Mode mode = Mode::InPlace;
    std::filesystem::path outdir;
    int outdirFd = -1;  // the output folder held open (outputs are made below it by descriptor); -1: opened per file
    bool force = false;
    bool preserveTimes = false;
    quorlix::CleanOptions clean;
    // Where written files wait for their replacement, and where their
    // outcomes go once it is done (the replacement's error included).
    io::Barrier* barrier = nullptr;
    std::function<void(const FileOutcome&)> report;
    Leftovers* leftovers = nullptr;
    bool findings = false;  // check mode: name the categories of findings per file
};

// Output paths being written right now, so two inputs that map onto one
// output in the same run do not both write it.
class OutputClaims {
public:
    bool claim(const std::string& path);
    void release(const std::string& path);

private:
    std::mutex mutex_;
    std::set<std::string> busy_;
};

// What a run has taken. Checking, a file (device and inode) reached again,
// by the same name or through another hard link, is checked and counted
// once. In place, a name (folder and entry) met again, or the cleaned file
// met again, is processed once; another hard link of a file cleaned in this
// run still holds the old content, so it is cleaned in turn, and a warning
// is due only for the old files whose links were not all cleaned.
class FileClaims {
public:
    // True the first time `id` is claimed.
    bool claim(const FileID& id);
    bool taken(const FileID& id);
    // True the first time the entry `name` of the folder `folder` is claimed.
    bool claimName(const FileID& folder, const std::string& name);

    // The file `id`, with `links` names, was cleaned in place under `path`.
    void cleaned(const FileID& id, nlink_t links, const std::string& path);
    // For each file cleaned in place of which some names were not cleaned
    // in this run: its first cleaned name and how many names keep it.
    std::vector<std::pair<std::string, nlink_t>> linksLeft();

private:
    struct Links {
        std::string path;
        nlink_t links = 0, cleaned = 0;
    };
    std::mutex mutex_;
    std::set<FileID> taken_;
    std::set<std::pair<FileID, std::string>> names_;
    std::map<FileID, Links> links_;
};

// Turns for the work that keeps a processor busy (reading, cleaning,
// checking), so that more files than there are turns can wait for the disk
// at once: on many small files the wait for each file's sync, not the
// cleaning, is what a batch spends its time on.
class Turns {
public:
    explicit Turns(std::size_t count) : free_(count) {}
    void take();
    void give();

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t free_;
};

// Processes one file; nothing when `ctx` ended before the file was done
// (the file is then untouched), or when `files` says the file was already
// taken (see FileClaims). With `turns`,
// the file holds a turn while it is read and cleaned, and gives it back
// before a small cleaned file is written in place.
std::optional<FileOutcome> processFile(const Context& ctx, const Job& job, OutputClaims& claims, const Item& item,
                                       Turns* turns = nullptr, FileClaims* files = nullptr);

class Pool {
public:
    using Sink = std::function<void(const FileOutcome&)>;

    // `workers` files are read and cleaned at once; writing in place, a few
    // times as many small files may wait for the disk besides (one worker
    // keeps the order of the files).
    Pool(Context ctx, const Job& job, std::size_t workers, Sink sink);
    // Closes the queue and waits for the workers.
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Waits while the queue is full. Items pushed after the context ended
    // are dropped.
    void push(Item item);
    void finish();

    // How many threads were asked for and started; when fewer started (a
    // process limit), why the next one could not.
    std::size_t wanted() const noexcept { return wanted_; }
    std::size_t started() const noexcept { return threads_.size(); }
    const std::string& startFailure() const noexcept { return startFailure_; }
    // After finish(): see FileClaims::linksLeft.
    std::vector<std::pair<std::string, nlink_t>> linksLeft() { return files_.linksLeft(); }

private:
    void work();
    std::optional<Item> pop();

    Context ctx_;
    const Job& job_;
    Sink sink_;
    OutputClaims claims_;
    FileClaims files_;
    Turns turns_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<Item> queue_;
    bool closed_ = false;
    std::vector<std::thread> threads_;
    std::size_t wanted_ = 0;
    std::string startFailure_;
};

}  // namespace quorlix::cli::batch
