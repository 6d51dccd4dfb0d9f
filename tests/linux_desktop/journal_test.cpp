/*
 * Tests the JSON form and the file handling of the desktop notification journal. write_journal and
 * read_journal are checked against exact compact bytes with sorted keys, against a range of
 * accepted object and array forms, and against rejections whose messages give a cause plus a line
 * and column. The file tests drive save_journal and load_journal in temporary folders. A missing
 * file reads as an empty journal, and saves go through a .json.tmp file and then a rename. Each
 * kind of failure must leave the earlier file and the in-memory journal as they were, and the read
 * size cap, owner-only permissions and path-naming error chains are checked too.
 */
#include "linux_desktop/journal.hpp"

#include "common/test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace korvex {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

const std::string US = "\x1f";

Journal sample_journal()
{
    Journal journal;
    journal.clock = 42;
    // Inserted out of order: the written form must follow byte order.
    journal.sessions["codex" + US + "line\nfeed"] = {.replyable = true, .last_notified_marker = "waiting:5", .last_seen = 42};
    journal.sessions["claude-code" + US + "caf\xC3\xA9"] = {
        .replyable = false, .last_notified_marker = std::nullopt, .last_seen = 7};
    journal.sessions["codex" + US + "line"] = {.replyable = true, .last_notified_marker = "q\"\\/\x7f\x01", .last_seen = 0};
    return journal;
}

TEST(JournalWrite, ExactCompactBytes)
{
    const auto written = write_journal(sample_journal());
    ASSERT_TRUE(written) << written.error().message();
    // Keys appear sorted bytewise, and a key comes before any longer key it prefixes. Fields
    // follow the order replyable, last_notified_marker, last_seen, with no white space, and a
    // missing marker is written as null.
    EXPECT_EQ(*written,
              "{\"clock\":42,\"sessions\":{"
              "\"claude-code\\u001fcaf\xC3\xA9\":{\"replyable\":false,\"last_notified_marker\":null,\"last_seen\":7},"
              "\"codex\\u001fline\":{\"replyable\":true,\"last_notified_marker\":\"q\\\"\\\\/\x7f\\u0001\",\"last_seen\":0},"
              "\"codex\\u001fline\\nfeed\":{\"replyable\":true,\"last_notified_marker\":\"waiting:5\",\"last_seen\":42}}}");
}

TEST(JournalWrite, EmptyJournalAndEntry)
{
    EXPECT_EQ(write_journal(Journal{}).value(), "{\"clock\":0,\"sessions\":{}}");
    // The largest uint64 is written in full, and these four control characters use their short
    // escapes.
    const JournalEntry entry{.replyable = true, .last_notified_marker = "\b\t\f\r", .last_seen = 18446744073709551615u};
    EXPECT_EQ(write_journal_entry(entry).value(),
              "{\"replyable\":true,\"last_notified_marker\":\"\\b\\t\\f\\r\",\"last_seen\":18446744073709551615}");
}

TEST(JournalWrite, InvalidUtf8CannotBeEncoded)
{
    Journal journal;
    journal.sessions["codex" + US + "\xFF"] = {};
    // A key holding 0xFF, which is never valid in UTF-8, makes the write return an error.
    EXPECT_FALSE(write_journal(journal));
}

TEST(JournalRead, RoundTripGivesAnEqualJournal)
{
    Journal journal = sample_journal();
    // The maximum clock must survive a write and a read without loss.
    journal.clock = std::numeric_limits<std::uint64_t>::max();
    const auto read = read_journal(write_journal(journal).value());
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, journal);
}

struct ReadCase {
    std::string name;
    std::string json;
    Journal expected;
};

TEST(JournalRead, AcceptedForms)
{
    const JournalEntry entry{.replyable = true, .last_notified_marker = "m", .last_seen = 4};
    const JournalEntry unmarked{.replyable = false, .last_notified_marker = std::nullopt, .last_seen = 9};
    // Beyond the written form, these inputs are accepted. A missing clock or sessions defaults to
    // zero or empty, white space is allowed, and a marker may be null or absent. Unknown members
    // of any type, even numbers too large for a double, are skipped. A repeated session key keeps
    // the later value. Journals and entries may be arrays in field order.
    const std::vector<ReadCase> cases = {
        {"empty object", "{}", {}},
        {"clock only", "{\"clock\":3}", {.clock = 3, .sessions = {}}},
        {"white space around", " \n\t{ \"clock\" : 3 }\r\n ", {.clock = 3, .sessions = {}}},
        {"largest clock", "{\"clock\":18446744073709551615}", {.clock = 18446744073709551615u, .sessions = {}}},
        {"marker null or absent",
         R"({"sessions":{"a":{"replyable":false,"last_notified_marker":null,"last_seen":9},"b":{"last_seen":9,"replyable":false}}})",
         {.clock = 0, .sessions = {{"a", unmarked}, {"b", unmarked}}}},
        {"unknown members skipped at both levels",
         R"({"x":[1,{"clock":[]}],"sessions":{"k":{"y":{"replyable":[true]},"replyable":true,"last_notified_marker":"m","last_seen":4,"z":null}},"clock":2})",
         {.clock = 2, .sessions = {{"k", entry}}}},
        {"skipped members may hold numbers beyond a double",
         R"({"x":1e400,"sessions":{"k":{"y":[-1e999],"replyable":true,"last_notified_marker":"m","last_seen":4}},"clock":2})",
         {.clock = 2, .sessions = {{"k", entry}}}},
        {"later duplicate key wins",
         R"({"sessions":{"k":{"replyable":false,"last_seen":9},"k":{"replyable":true,"last_notified_marker":"m","last_seen":4}}})",
         {.clock = 0, .sessions = {{"k", entry}}}},
        {"positional journal, empty", "[]", {}},
        {"positional journal, clock only", "[5]", {.clock = 5, .sessions = {}}},
        {"positional journal and entry", R"([5,{"k":[true,"m",4]}])", {.clock = 5, .sessions = {{"k", entry}}}},
        {"positional entry with null marker",
         R"({"sessions":{"k":[false,null,9]}})",
         {.clock = 0, .sessions = {{"k", unmarked}}}},
    };
    for (const auto& c : cases) {
        const auto read = read_journal(c.json);
        ASSERT_TRUE(read) << c.name << ": " << read.error().message();
        EXPECT_EQ(*read, c.expected) << c.name;
    }
}

struct ErrorCase {
    std::string json;
    std::string message;
};

TEST(JournalRead, RejectedFormsSayWhyAndWhere)
{
    // The column is that of the last character read: in {"clock":-1} the value ends at column 11.
    // Repeated struct fields are errors, unlike repeated session keys. -0 and integers above the
    // u64 range are reported as floating point.
    const std::vector<ErrorCase> cases = {
        {R"({"sessions":{"k":{}}})", "missing field `replyable` at line 1 column 19"},
        {R"({"sessions":{"k":{"replyable":true}}})", "missing field `last_seen` at line 1 column 35"},
        {R"({"sessions":{"k":{"last_seen":1}}})", "missing field `replyable` at line 1 column 32"},
        {R"({"clock":1,"clock":2})", "duplicate field `clock` at line 1 column 18"},
        {R"({"sessions":{},"sessions":{}})", "duplicate field `sessions` at line 1 column 25"},
        {R"({"sessions":{"k":{"replyable":true,"replyable":true,"last_seen":1}}})",
         "duplicate field `replyable` at line 1 column 46"},
        {R"({"sessions":{"k":{"last_notified_marker":null,"last_notified_marker":"m"}}})",
         "duplicate field `last_notified_marker` at line 1 column 68"},
        {R"({"clock":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
        {R"({"clock":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 11"},
        {R"({"clock":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
        {R"({"clock":1e2})", "invalid type: floating point `1e2`, expected u64 at line 1 column 12"},
        {R"({"clock":18446744073709551616})",
         "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 29"},
        {R"({"clock":1e400})", "invalid type: floating point `1e400`, expected u64 at line 1 column 14"},
        {R"({"clock":"3"})", "invalid type: string \"3\", expected u64 at line 1 column 12"},
        {R"({"clock":null})", "invalid type: null, expected u64 at line 1 column 13"},
        {R"({"sessions":null})", "invalid type: null, expected a map at line 1 column 16"},
        {R"({"sessions":[]})", "invalid type: sequence, expected a map at line 1 column 13"},
        {R"({"sessions":{"k":{"replyable":1,"last_seen":1}}})",
         "invalid type: integer `1`, expected a boolean at line 1 column 31"},
        {R"({"sessions":{"k":{"replyable":null,"last_seen":1}}})", "invalid type: null, expected a boolean at line 1 column 34"},
        {R"({"sessions":{"k":{"replyable":true,"last_seen":-2}}})",
         "invalid value: integer `-2`, expected u64 at line 1 column 49"},
        {R"({"sessions":{"k":{"replyable":true,"last_notified_marker":7,"last_seen":1}}})",
         "invalid type: integer `7`, expected a string at line 1 column 59"},
        {R"("x")", "invalid type: string \"x\", expected struct Journal at line 1 column 3"},
        {"null", "invalid type: null, expected struct Journal at line 1 column 4"},
        {"7", "invalid type: integer `7`, expected struct Journal at line 1 column 1"},
        {"true", "invalid type: boolean `true`, expected struct Journal at line 1 column 4"},
        {R"({"sessions":{"k":5}})", "invalid type: integer `5`, expected struct JournalEntry at line 1 column 18"},
        {R"({"sessions":{"k":"e"}})", "invalid type: string \"e\", expected struct JournalEntry at line 1 column 20"},
        {R"({"sessions":{"k":[]}})", "invalid length 0, expected struct JournalEntry with 3 elements at line 1 column 19"},
        {R"({"sessions":{"k":[true]}})", "invalid length 1, expected struct JournalEntry with 3 elements at line 1 column 23"},
        {R"({"sessions":{"k":[true,null]}})",
         "invalid length 2, expected struct JournalEntry with 3 elements at line 1 column 28"},
        {R"({"sessions":{"k":[true,null,1,2]}})", "trailing characters at line 1 column 31"},
        {R"([1,{},3])", "trailing characters at line 1 column 7"},
        {"{\n\"clock\":\n  -1}", "invalid value: integer `-1`, expected u64 at line 3 column 4"},
    };
    for (const auto& c : cases) {
        const auto read = read_journal(c.json);
        ASSERT_FALSE(read) << c.json;
        EXPECT_EQ(read.error().message(), c.message) << c.json;
    }
}

TEST(JournalRead, MalformedJsonFailsWithPosition)
{
    // Empty or blank input, unclosed or doubled objects, bytes before the object, a leading zero,
    // a trailing comma, a comment and an invalid byte in a key all fail with a position.
    for (const std::string json : {"", "   ", "{", "{} x", "{}{}", "\xEF\xBB\xBF{}", "{\"clock\":01}", "{\"clock\":1,}",
                                   "{\"sessions\":{\"\xFF\":[true,null,1]}}", "// c\n{}"}) {
        const auto read = read_journal(json);
        ASSERT_FALSE(read) << json;
        EXPECT_NE(read.error().message().find(" at line "), std::string::npos) << read.error().message();
    }
    // Empty input fails at column 0, since no character was read.
    EXPECT_EQ(read_journal("").error().message().substr(read_journal("").error().message().rfind(" at ")), " at line 1 column 0");
}

TEST(JournalRead, SingleEntry)
{
    // A single entry accepts surrounding white space and any field order, and an absent marker
    // reads as nullopt.
    const auto entry = read_journal_entry(R"( {"last_seen":3,"replyable":true} )");
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(*entry, (JournalEntry{.replyable = true, .last_notified_marker = std::nullopt, .last_seen = 3}));
    EXPECT_EQ(read_journal_entry("[true]").error().message(),
              "invalid length 1, expected struct JournalEntry with 3 elements at line 1 column 6");
    EXPECT_EQ(read_journal_entry("{}").error().message(), "missing field `replyable` at line 1 column 2");
    EXPECT_EQ(read_journal_entry("null").error().message(),
              "invalid type: null, expected struct JournalEntry at line 1 column 4");
}

// --- Files ---

TEST(JournalFile, MissingFileIsAnEmptyJournal)
{
    TempDir dir;
    // Neither the folder nor the file exists, and the result is still an empty journal rather than
    // an error.
    const auto journal = load_journal(dir / "nothing" / "here.json");
    ASSERT_TRUE(journal) << journal.error().report();
    EXPECT_EQ(*journal, Journal{});
}

TEST(JournalFile, SaveCreatesFoldersAndLoadReadsItBack)
{
    TempDir dir;
    const fs::path path = dir / "state" / "korvex" / "desktop-notifications.json";
    const Journal journal = sample_journal();
    const auto saved = save_journal(journal, path);
    ASSERT_TRUE(saved) << saved.error().report();
    EXPECT_EQ(testing::read_file(path), write_journal(journal).value());
    // The temporary file is gone once the rename has replaced the journal.
    EXPECT_FALSE(fs::exists(dir / "state" / "korvex" / "desktop-notifications.json.tmp"));
    const auto loaded = load_journal(path);
    ASSERT_TRUE(loaded) << loaded.error().report();
    EXPECT_EQ(*loaded, journal);

    // A second save replaces the first.
    ASSERT_TRUE(save_journal(Journal{}, path));
    EXPECT_EQ(testing::read_file(path), "{\"clock\":0,\"sessions\":{}}");
}

TEST(JournalFile, TemporaryNameReplacesTheExtension)
{
    // The last extension is replaced by .json.tmp, or .json.tmp is appended when there is none. A
    // leading dot names a hidden file, not an extension, and dots in folder names are ignored. A
    // path with no file name gives nullopt.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/s/korvex/desktop-notifications.json", "/s/korvex/desktop-notifications.json.tmp"},
        {"dir/journal", "dir/journal.json.tmp"},
        {"journal.txt", "journal.json.tmp"},
        {"/x/a.b.c", "/x/a.b.json.tmp"},
        {"/x/.hidden", "/x/.hidden.json.tmp"},
        {"/x.d/name", "/x.d/name.json.tmp"},
        {"a.", "a.json.tmp"},
    };
    for (const auto& [path, temporary] : cases) {
        EXPECT_EQ(journal_temporary_path(path), fs::path(temporary)) << path;
    }
    EXPECT_EQ(journal_temporary_path("/"), std::nullopt);
    EXPECT_EQ(journal_temporary_path(""), std::nullopt);
}

TEST(JournalFile, PathsWithoutParentAreRefused)
{
    // Root, empty and double slash have no parent folder to write into, so the save is refused.
    for (const std::string path : {"/", "", "//"}) {
        const auto saved = save_journal(Journal{}, path);
        ASSERT_FALSE(saved) << path;
        EXPECT_EQ(saved.error().message(), "dedupe journal path has no parent");
    }
}

TEST(JournalFile, BareFileNameIsSavedInTheCurrentFolder)
{
    TempDir dir;
    const fs::path before = fs::current_path();
    // The working folder is switched and then restored before the asserts, so that a failing
    // assert cannot leave it changed for later tests.
    fs::current_path(dir.path());
    const auto saved = save_journal(Journal{.clock = 1, .sessions = {}}, "journal.txt");
    fs::current_path(before);
    ASSERT_TRUE(saved) << saved.error().report();
    EXPECT_EQ(testing::read_file(dir / "journal.txt"), "{\"clock\":1,\"sessions\":{}}");
}

// Saves a first journal, then makes the next save fail in the given way; the first journal
// must survive byte for byte, in memory and on disk.
class FailingSave : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The first save must succeed, and its bytes are kept to compare against after the failing
        // save.
        ASSERT_TRUE(save_journal(first_, path_));
        first_bytes_ = testing::read_file(path_);
    }
    void expect_failure(const std::string& message)
    {
        // The second save uses the sample journal. The copy checks that the save did not alter its
        // input, and both the file bytes and a fresh load must still match the first journal.
        const Journal second = sample_journal();
        const Journal copy = second;
        const auto saved = save_journal(second, path_);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message(), message);
        EXPECT_GE(saved.error().chain().size(), 2u); // the system's reason below the context
        EXPECT_EQ(second, copy);
        EXPECT_EQ(testing::read_file(path_), first_bytes_);
        const auto loaded = load_journal(path_);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(*loaded, first_);
    }

    TempDir dir_;
    fs::path path_ = dir_ / "journal.json";
    Journal first_{.clock = 9,
                   .sessions = {{"zed" + US + "t", {.replyable = true, .last_notified_marker = "idle", .last_seen = 9}}}};
    std::string first_bytes_;
};

TEST_F(FailingSave, TemporaryFileCannotBeWritten)
{
    // A folder where the temporary file belongs: opening it for writing fails (even as root).
    fs::create_directory(dir_ / "journal.json.tmp");
    expect_failure("write dedupe journal " + (dir_ / "journal.json.tmp").string());
}

TEST_F(FailingSave, APlantedLinkAtTheTemporaryNameIsNotFollowed)
{
    testing::write_file(dir_ / "elsewhere", "keep");
    // The link at the temporary name points at a real file. The save must fail rather than write
    // through the link, and that file must keep its content.
    fs::create_symlink(dir_ / "elsewhere", dir_ / "journal.json.tmp");
    expect_failure("write dedupe journal " + (dir_ / "journal.json.tmp").string());
    EXPECT_EQ(testing::read_file(dir_ / "elsewhere"), "keep");
}

// The journal holds session ids: for its owner only, whatever the umask, also when a temporary
// file left behind by an earlier run was readable by others.
TEST(JournalFile, OnlyItsOwnerMayReadIt)
{
    TempDir dir;
    // Under umask 022 a plainly created file would get 0644. Both saves must still end at 0600,
    // the second despite a stale 0644 temporary file. The umask is restored before the asserts.
    const mode_t saved_umask = ::umask(022);
    const auto first = save_journal(sample_journal(), dir / "journal.json");
    const fs::perms first_mode = fs::status(dir / "journal.json").permissions();
    testing::write_file(dir / "journal.json.tmp", "left behind");
    fs::permissions(dir / "journal.json.tmp", fs::perms(0644));
    const auto second = save_journal(sample_journal(), dir / "journal.json");
    ::umask(saved_umask);
    ASSERT_TRUE(first) << first.error().report();
    ASSERT_TRUE(second) << second.error().report();
    EXPECT_EQ(first_mode, fs::perms(0600));
    EXPECT_EQ(fs::status(dir / "journal.json").permissions(), fs::perms(0600));
}

TEST(JournalFile, FolderThatCannotBeCreated)
{
    TempDir dir;
    // A regular file where a folder must go blocks the folder creation, and the file must be left
    // unchanged.
    testing::write_file(dir / "blocker", "not a folder");
    const auto saved = save_journal(Journal{}, dir / "blocker" / "sub" / "journal.json");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "create dedupe journal directory " + (dir / "blocker" / "sub").string());
    EXPECT_EQ(testing::read_file(dir / "blocker"), "not a folder");
}

TEST(JournalFile, RenameOntoAFolderFails)
{
    TempDir dir;
    // A non-empty folder at the journal's name makes the final rename fail, and the folder
    // survives.
    fs::create_directories(dir / "journal.json" / "inside");
    const auto saved = save_journal(Journal{}, dir / "journal.json");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "replace dedupe journal " + (dir / "journal.json").string());
    EXPECT_TRUE(fs::is_directory(dir / "journal.json" / "inside"));
}

// Only a regular file within the cap is read: nothing at the path may hold the start up or fill
// memory. Each failure names the path, then its cause.
TEST(JournalFile, OnlyARegularFileWithinTheCapIsRead)
{
    TempDir dir;
    const fs::path path = dir / "journal.json";
    const std::string written = write_journal(sample_journal()).value();
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string cause; // empty: the sample journal loads
    };
    // A folder fails with the system's EISDIR text. A FIFO or a link to a device is refused as not
    // regular, and a sparse file one byte over the cap is refused by size. A file of exactly the
    // cap, padded with spaces, and a link to a real journal both load.
    const std::vector<Case> cases = {
        {"folder", [&] { fs::create_directory(path); }, os_error_text(EISDIR)},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); }, "not a regular file"},
        {"sparse file one byte beyond 64 MiB",
         [&] {
             testing::write_file(path, written);
             fs::resize_file(path, MAX_JOURNAL_BYTES + 1);
         },
         "larger than 64 MiB"},
        {"journal of exactly 64 MiB",
         [&] { testing::write_file(path, written + std::string(MAX_JOURNAL_BYTES - written.size(), ' ')); }, ""},
        {"link to a journal",
         [&] {
             testing::write_file(dir / "real.json", written);
             fs::create_symlink(dir / "real.json", path);
         },
         ""},
    };
    for (const Case& row : cases) {
        // Clears whatever the previous case left at both names before making the next one.
        fs::remove_all(path);
        fs::remove_all(dir / "real.json");
        row.make();
        // Starts as a failure, so a case whose load never runs cannot pass as a success.
        Result<Journal> loaded = fail("not read");
        testing::call_unblocking_fifo(path, [&] { loaded = load_journal(path); });
        if (row.cause.empty()) {
            ASSERT_TRUE(loaded) << row.name << ": " << loaded.error().report();
            EXPECT_EQ(*loaded, sample_journal()) << row.name;
            continue;
        }
        ASSERT_FALSE(loaded) << row.name;
        EXPECT_EQ(loaded.error().chain(), (std::vector<std::string>{"read dedupe journal at " + path.string(), row.cause}))
            << row.name;
    }
}

TEST(JournalFile, LoadFailuresNameThePath)
{
    TempDir dir;

    // Invalid bytes in the path are shown as U+FFFD.
    const fs::path bad = dir / "bad\xFF.json";
    testing::write_file(bad, "{\"clock\":-1}");
    const auto decoded = load_journal(bad);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), "decode dedupe journal at " + (dir / "bad\xEF\xBF\xBD.json").string());
    EXPECT_EQ(decoded.error().chain().back(), "invalid value: integer `-1`, expected u64 at line 1 column 11");

    // Empty or blank content is a decode error, unlike a missing file, which reads as an empty
    // journal.
    for (const std::string content : {"", " \n"}) {
        testing::write_file(dir / "empty.json", content);
        const auto empty = load_journal(dir / "empty.json");
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error().message(), "decode dedupe journal at " + (dir / "empty.json").string());
    }
}

} // namespace
} // namespace korvex
