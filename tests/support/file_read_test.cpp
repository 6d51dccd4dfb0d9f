/*
 * Checks the file readers: read_whole_file gives back every byte or the errno, and
 * read_small_regular_file gives back a Result that fails above a byte limit. A variant with "if
 * present" turns a missing target into nullopt. Files under /proc show that the reading does not
 * trust the size the file reports.
 */
#include "support/file_read.hpp"

#include "common/test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

namespace korvex {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(ReadWholeFile, EveryByteOrTheErrno)
{
    TempDir dir;
    // The size is not a multiple of 8192, and i * 7 wraps through every byte value, zero included,
    // so both a short final block and embedded NULs must come back intact.
    std::string large(3 * 8192 + 5, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 7);
    }
    write_file(dir / "large", large);
    write_file(dir / "empty", "");
    std::filesystem::create_directory(dir / "folder");
    EXPECT_EQ(read_whole_file(dir / "large"), large);
    EXPECT_EQ(read_whole_file(dir / "empty"), "");
    // Failures carry the bare errno in std::unexpected: ENOENT for a missing path and EISDIR for a
    // directory.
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

TEST(ReadSmallRegularFile, AFileLargerThanItsSizeSaysIsReadUpToTheLimit)
{
    // Files of /proc report a size of 0: the room grows as they are read, never beyond the limit.
    const Result<std::string> status = read_small_regular_file("/proc/self/status", 64 * 1024);
    ASSERT_TRUE(status) << status.error().report();
    EXPECT_TRUE(status->starts_with("Name:"));
    EXPECT_TRUE(status->ends_with("\n"));
    const Result<std::string> cut = read_small_regular_file("/proc/self/status", 100);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "larger than 100 bytes");
}

TEST(ReadSmallRegularFile, NoFileIsNoneOnlyWhenAskedSo)
{
    TempDir dir;
    // The symlink points at a name that never exists, so following it fails just as a missing file
    // does.
    std::filesystem::create_symlink(dir / "gone", dir / "dangling");
    for (const char* name : {"missing", "dangling"}) {
        const Result<std::optional<std::string>> present = read_small_regular_file_if_present(dir / name, 16);
        ASSERT_TRUE(present) << name;
        EXPECT_EQ(*present, std::nullopt) << name;
        // The required variant turns the same absence into a failure whose message is the OS text
        // for ENOENT.
        const Result<std::string> required = read_small_regular_file(dir / name, 16);
        ASSERT_FALSE(required) << name;
        EXPECT_EQ(required.error().message(), os_error_text(ENOENT)) << name;
    }
    write_file(dir / "small", "abc");
    // The limit includes its own value: a 3-byte file passes with a limit of 3 and fails with a
    // limit of 2.
    const Result<std::optional<std::string>> small = read_small_regular_file_if_present(dir / "small", 3);
    ASSERT_TRUE(small);
    EXPECT_EQ(*small, "abc");
    const Result<std::string> large = read_small_regular_file(dir / "small", 2);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().message(), "larger than 2 bytes");
}

} // namespace
} // namespace korvex
