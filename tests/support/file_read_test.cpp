#include "support/file_read.hpp"

#include "common/test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace korvex {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(ReadWholeFile, EveryByteOrTheErrno)
{
    TempDir dir;
    std::string large(3 * 8192 + 5, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 7);
    }
    write_file(dir / "large", large);
    write_file(dir / "empty", "");
    std::filesystem::create_directory(dir / "folder");
    EXPECT_EQ(read_whole_file(dir / "large"), large);
    EXPECT_EQ(read_whole_file(dir / "empty"), "");
    EXPECT_EQ(read_whole_file(dir / "missing"), std::unexpected(ENOENT));
    EXPECT_EQ(read_whole_file(dir / "folder"), std::unexpected(EISDIR));
}

TEST(ReadWholeFile, AFileLargerThanItsSizeSaysIsReadToItsEnd)
{
    // Files of /proc report a size of 0.
    const std::expected<std::string, int> status = read_whole_file("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->starts_with("Name:"));
    EXPECT_TRUE(status->ends_with("\n"));
    EXPECT_GT(status->size(), 200u);
}

} // namespace
} // namespace korvex
