// Operations on many threads at once while another thread cancels some of
// their contexts (run under ThreadSanitizer by the tsan preset), and deadlines
// seen to pass through a clock the test drives.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/context_clock.hpp"
#include "jpeg_builder.hpp"
#include "png_builder.hpp"
#include "quorlix/quorlix.hpp"
#include "sample_images.hpp"
#include "test_files.hpp"
#include "webp_builder.hpp"

namespace quorlix {
namespace {

TEST(Threads, CleanAndInspectWhileContextsAreCancelled) {
    const std::vector<Bytes> inputs = {samples::sampleJPEG(), samples::samplePNG(), samples::sampleWebP()};
    std::vector<CleanResult> expected;
    std::vector<InfoResult> expectedInfo;
    for (const Bytes& in : inputs) {
        expected.push_back(Clean(Context::Background(), in));
        expectedInfo.push_back(InfoBytes(Context::Background(), in));
        ASSERT_FALSE(expected.back().error) << expected.back().error.message();
    }
    testfs::TempDir dir;
    for (std::size_t i = 0; i < inputs.size(); ++i) testfs::writeFile(dir / ("in" + std::to_string(i)), inputs[i]);

    constexpr int Workers = 8;
    constexpr int Rounds = 40;
    // One cancellable context per worker and round, made up front so the
    // cancelling thread can reach them while the workers use them.
    std::vector<Context> contexts;
    std::vector<Context::CancelFunc> cancels;
    for (int i = 0; i < Workers * Rounds; ++i) {
        auto [ctx, cancel] = Context::WithCancel(Context::Background());
        contexts.push_back(ctx);
        cancels.push_back(cancel);
    }

    std::atomic<int> failures{0}, cancelled{0};
    std::thread canceller([&] {
        for (int i = 0; i < Workers * Rounds; i += 3) {
            cancels[static_cast<std::size_t>(i)]();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < Workers; ++w) {
        workers.emplace_back([&, w] {
            for (int r = 0; r < Rounds; ++r) {
                const std::size_t which = static_cast<std::size_t>((w + r) % 3);
                const Context& ctx = contexts[static_cast<std::size_t>(w * Rounds + r)];
                CleanResult c = Clean(ctx, inputs[which]);
                InfoResult info = InfoBytes(ctx, inputs[which]);
                const std::string out = "out" + std::to_string(w);
                CleanFileResult file = CleanFile(ctx, dir / ("in" + std::to_string(which)), dir / out);
                // Each operation either finishes as it would alone or ends
                // with the cancellation (as such, or inside the verification
                // pass's error) and an empty record.
                auto ok = [&](const Error& err, bool sameAsAlone, bool empty) {
                    if (!err) return sameAsAlone;
                    cancelled.fetch_add(1, std::memory_order_relaxed);
                    return err.is(ErrCanceled) && empty;
                };
                if (!ok(c.error, c.output == expected[which].output && c.report == expected[which].report,
                        c.output.empty() && c.report == Report{}) ||
                    !ok(info.error, info.info == expectedInfo[which].info, info.info == Info{}) ||
                    !ok(file.error, file.report == expected[which].report, file.report == Report{}))
                    failures.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (auto& t : workers) t.join();
    canceller.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(cancelled.load(), 0);
    EXPECT_TRUE(dir.namesStartingWith(".quorlix-").empty());
}

// A clock that moves one second forward each time it is read.
std::atomic<std::int64_t> tickingSeconds{0};
Context::Clock::time_point tickingClock() noexcept {
    return Context::Clock::time_point(std::chrono::seconds(tickingSeconds.fetch_add(1)));
}

// A clock that stands still until the test moves it.
std::atomic<std::int64_t> manualSeconds{0};
Context::Clock::time_point manualClock() noexcept {
    return Context::Clock::time_point(std::chrono::seconds(manualSeconds.load()));
}

class ClockOverride {
public:
    explicit ClockOverride(ClockSource source) { setContextClock(source); }
    ~ClockOverride() { setContextClock(nullptr); }
};

TEST(Deadlines, ExpireWhenTheClockPassesThem) {
    ClockOverride clock(manualClock);
    auto [ctx, release] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    EXPECT_FALSE(ctx.err());
    manualSeconds += 4;
    EXPECT_FALSE(ctx.err());
    manualSeconds += 1;
    EXPECT_EQ(ctx.err(), ErrDeadlineExceeded);
    release();
}

// Every walker derives its own 30-second deadline and checks it at each
// container, reading the clock at one check in 16: with a clock that moves a
// second per reading, a file of a thousand containers outlives it.
TEST(Deadlines, WalkersStopAtTheirOwnDeadline) {
    constexpr int containers = 1000;
    std::vector<Bytes> app0(containers, jpeg::segment(jpeg::APP0, "x"));
    std::vector<Bytes> chunks{png::ihdr(1, 1)};
    for (int i = 0; i < containers; ++i) chunks.push_back(png::phys());
    chunks.push_back(png::idatGray(1, 1, 0));
    chunks.push_back(png::iend());
    std::vector<Bytes> webpChunks{webp::vp8lSolid(1, 1, 0xff000000)};
    for (int i = 0; i < containers; ++i) webpChunks.push_back(webp::chunk("ANMF", jpeg::bytes("abcd")));
    const std::vector<std::pair<const char*, Bytes>> inputs = {
        {"jpeg", jpeg::file(app0)}, {"png", png::file(chunks)}, {"webp", webp::file(webpChunks)}};

    for (const auto& [name, input] : inputs) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(Clean(Context::Background(), input).error);
        ClockOverride clock(tickingClock);
        CleanResult c = Clean(Context::Background(), input);
        EXPECT_TRUE(c.error.is(ErrDeadlineExceeded));
        EXPECT_TRUE(c.output.empty());
        EXPECT_TRUE(InfoBytes(Context::Background(), input).error.is(ErrDeadlineExceeded));
        EXPECT_TRUE(InfoBytesDetailed(Context::Background(), input).error.is(ErrDeadlineExceeded));
        // The walker's own limit says so; the caller's deadline keeps its
        // plain message.
        EXPECT_EQ(c.error.message(), "the input took longer than the 30 s walker limit (context deadline exceeded)");
        auto [timed, release] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
        EXPECT_EQ(Clean(timed, input).error, ErrDeadlineExceeded);
        release();
    }
}

// A timeout too long for the clock saturates instead of overflowing into a
// deadline in the past.
TEST(Deadlines, TimeoutsSaturate) {
    ClockOverride clock(manualClock);
    manualSeconds = 1000;
    auto [forever, releaseForever] = Context::WithTimeout(Context::Background(), Context::Clock::duration::max());
    EXPECT_FALSE(forever.err());
    auto [almost, releaseAlmost] =
        Context::WithTimeout(forever, Context::Clock::duration::max() - std::chrono::seconds(1));
    EXPECT_FALSE(almost.err());
    auto [past, releasePast] = Context::WithTimeout(forever, Context::Clock::duration::min());
    EXPECT_EQ(past.err(), ErrDeadlineExceeded);
    releasePast();
    releaseAlmost();
    releaseForever();
}

}  // namespace
}  // namespace quorlix
