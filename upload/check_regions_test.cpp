// The regions of a file that --check shares among threads: where they begin,
// that together they are the whole file once and in order, and that the
// threads can be stopped at any point.
#include "check_regions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "handles.h"
#include "scratch_dir.h"

namespace {

class RegionsTest : public ::testing::Test {
protected:
    UniqueFd open_with(const std::string& content) {
        EXPECT_TRUE(write_file(dir_.file("list"), content));
        return UniqueFd(::open(dir_.file("list").c_str(), O_RDONLY | O_CLOEXEC));
    }
    ScratchDir dir_;
};

TEST_F(RegionsTest, BoundaryIsJustAfterTheFirstNewlineFromTheByteBefore) {
    const std::string text = "ab\ncd\r\nef\n\n" + std::string(9000, 'x') + "\nlast";
    const UniqueFd fd = open_with(text);
    ASSERT_GE(fd.get(), 0);
    const struct {
        std::int64_t nominal, boundary;
    } cases[] = {
        {1, 3},    // within the first line
        {3, 3},    // right after a newline: a line begins there
        {4, 7},    // a carriage return and a newline end one line
        {10, 10},  // an empty line begins there
        {11, 11},
        {12, 9012},                                      // a line longer than one read
        {9013, static_cast<std::int64_t>(text.size())},  // no newline follows: the end
        {100000, 100000 - 1},                            // past the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nominal);
        EXPECT_EQ(region_boundary(fd.get(), c.nominal), c.boundary);
    }
    const UniqueFd folder(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(region_boundary(folder.get(), 5), -1);  // a read error
}

// Every region is looked at once; one after the other, they begin where the
// one before ends, the first where the reading began and the last at the
// end of the file.
TEST_F(RegionsTest, RegionsTileTheFileInOrder) {
    std::string text = "head\n";
    for (int i = 0; i < 300; ++i) {
        text +=
            std::string(static_cast<std::size_t>(i % 37), static_cast<char>('a' + i % 26)) + "\n";
    }
    const UniqueFd fd = open_with(text);
    ASSERT_GE(fd.get(), 0);
    for (const std::int64_t bytes : {1, 10, 64, 1000, 100000}) {
        SCOPED_TRACE(bytes);
        RegionChecks checks(fd.get(), 5, static_cast<std::int64_t>(text.size()), bytes, 4,
                            [](std::int64_t, std::int64_t, bool first, const std::atomic<bool>&) {
                                RegionVerdict v;
                                v.plain = true;
                                v.lines = first ? 1 : 0;
                                return v;
                            });
        ASSERT_TRUE(checks.started());
        std::int64_t at = 5;
        std::int64_t firsts = 0;
        for (std::size_t k = 0; k < checks.count(); ++k) {
            const auto v = checks.wait(k, nullptr);
            ASSERT_TRUE(v);
            EXPECT_TRUE(v->found);
            EXPECT_EQ(v->begin, at);
            ASSERT_TRUE(v->begin == 5 || text[static_cast<std::size_t>(v->begin) - 1] == '\n');
            firsts += v->lines;
            at = v->end;
            if (k + 1 == checks.count()) {
                EXPECT_EQ(v->end, -1);
            } else {
                EXPECT_GE(v->end, v->begin);
            }
        }
        EXPECT_EQ(firsts, 1);
    }
}

// A stop is seen while waiting; the threads then end at once, whatever
// they were doing.
TEST_F(RegionsTest, StopEndsTheWaitAndTheThreads) {
    const UniqueFd fd = open_with(std::string(5000, 'x') + "\n");
    ASSERT_GE(fd.get(), 0);
    std::atomic<int> looked{0};
    RegionChecks checks(
        fd.get(), 0, 5001, 10, 2,
        [&looked](std::int64_t, std::int64_t, bool, const std::atomic<bool>& cancel) {
            ++looked;
            while (!cancel) {
                ::usleep(1000);
            }
            return RegionVerdict{};
        });
    ASSERT_TRUE(checks.started());
    EXPECT_FALSE(checks.wait(0, [] { return true; }));
    checks.stop();
    EXPECT_LE(looked.load(), 2);
}

}  // namespace
