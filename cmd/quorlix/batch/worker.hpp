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

// Processes one file; nothing when `ctx` ended before the file was done
// (the file is then untouched).
std::optional<FileOutcome> processFile(const Context& ctx, const Job& job, OutputClaims& claims, const Item& item);

class Pool {
public:
    using Sink = std::function<void(const FileOutcome&)>;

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
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<Item> queue_;
    bool closed_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace quorlix::cli::batch
