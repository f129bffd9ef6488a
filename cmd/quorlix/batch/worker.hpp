// Processing the files of a batch: what one file goes through, and the
// plain thread pool that runs it, fed through a short bounded queue so no
// more than a few paths wait and each worker holds at most one file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "outcome.hpp"
#include "walk.hpp"

namespace quorlix::cli::batch {

// What to do with every file.
struct Job {
    Mode mode = Mode::InPlace;
    std::filesystem::path outdir;
    bool force = false;
    quorlix::CleanOptions clean;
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
// (the file is then untouched). With `turns`, the file holds a turn while
// it is read and cleaned, and gives it back before a small cleaned file
// is written in place.
std::optional<FileOutcome> processFile(const Context& ctx, const Job& job, OutputClaims& claims, const Item& item,
                                       Turns* turns = nullptr);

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

private:
    void work();
    std::optional<Item> pop();

    Context ctx_;
    const Job& job_;
    Sink sink_;
    OutputClaims claims_;
    Turns turns_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<Item> queue_;
    bool closed_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace quorlix::cli::batch
