// file_replace_test.cpp -- the atomic rewrite of the platform layer: a
// committed replacement puts the new bytes in place in one step; a failure at
// any step (planned through the fault plan, or a real one) leaves the old
// file byte for byte and no temporary file behind, and says so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/platform/file.h"
#include "base/util/fault_injection.h"
#include "test_files.h"

namespace qvtest {
namespace {

namespace fault = qv::fault;

class FileReplace : public ::testing::Test {
  protected:
    fs::path dir;
    fs::path target;

    void SetUp() override {
        dir = fs::temp_directory_path() / ("qvreplace-" + unique_suffix());
        fs::remove_all(dir);
        fs::create_directories(dir);
        target = dir / "settings.cfg";
    }
    void TearDown() override {
        fault::disarm();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string path_text() const { return client_style(dir) + "settings.cfg"; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        return out;
    }
    // Writes two lines through the helper; the result of the commit.
    bool rewrite(const std::string& path) {
        qv::File f;
        if (!qv::file_begin_replace(f, path.c_str())) return false;
        qv::file_print(f, "first %d\r\n", 1);
        qv::file_write(f, "second\r\n", 8);
        return qv::file_commit_replace(f);
    }
};

TEST_F(FileReplace, CommitPutsTheNewFileInPlace) {
    write_file(target, "old content\r\n");
    EXPECT_TRUE(rewrite(path_text()));
    EXPECT_EQ(read_file(target), "first 1\r\nsecond\r\n");
    EXPECT_EQ(names(), std::vector<std::string>{"settings.cfg"});
    // Where there was no file, the same makes one.
    fs::remove(target);
    EXPECT_TRUE(rewrite(path_text()));
    EXPECT_EQ(read_file(target), "first 1\r\nsecond\r\n");
}

// Every step that can fail, one at a time: the old file stays, the
// temporary one goes, the caller hears of it.
TEST_F(FileReplace, AnyFailedStepKeepsTheOldFile) {
    struct Case {
        const char* what;
        fault::Op op;
        uint32_t at;
    };
    const Case cases[] = {
        {"temporary file cannot be created", fault::kOpen, 1},
        {"first write refused", fault::kWrite, 1},
        {"second write short", fault::kWrite, 2},
        {"flush to the disk fails", fault::kWrite, 3},
        {"move over the old file fails", fault::kRename, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(target, "old content\r\n");
        fault::Plan plan;
        plan.ops = fault::bit(c.op);
        plan.fail_at = c.at;
        fault::arm(plan);
        EXPECT_FALSE(rewrite(path_text()));
        EXPECT_EQ(fault::injected(), 1u);
        fault::disarm();
        EXPECT_EQ(read_file(target), "old content\r\n");
        EXPECT_EQ(names(), std::vector<std::string>{"settings.cfg"});
    }
    // Counting only: three writes (two and the flush), one open, one move.
    fault::Plan count;
    count.ops = fault::bit(fault::kWrite) | fault::bit(fault::kOpen) | fault::bit(fault::kRename);
    fault::arm(count);
    EXPECT_TRUE(rewrite(path_text()));
    EXPECT_EQ(fault::counted(), 5u);
}

TEST_F(FileReplace, AbandonAndCloseDropTheNewBytes) {
    write_file(target, "old content\r\n");
    qv::File f;
    ASSERT_TRUE(qv::file_begin_replace(f, path_text().c_str()));
    qv::file_print(f, "half a file");
    EXPECT_EQ(names().size(), 2u);  // the temporary file beside the old one
    qv::file_abandon_replace(f);
    EXPECT_EQ(read_file(target), "old content\r\n");
    EXPECT_EQ(names(), std::vector<std::string>{"settings.cfg"});
    // Closing a replacement that was never committed is the same.
    qv::File g;
    ASSERT_TRUE(qv::file_begin_replace(g, path_text().c_str()));
    qv::file_print(g, "other half");
    qv::file_close(g);
    EXPECT_EQ(read_file(target), "old content\r\n");
    EXPECT_EQ(names(), std::vector<std::string>{"settings.cfg"});
    EXPECT_FALSE(qv::file_commit_replace(g));  // nothing left to commit
    EXPECT_EQ(read_file(target), "old content\r\n");
}

// After a failed start nothing is written anywhere, in particular not into
// the old file in place.
TEST_F(FileReplace, FailedStartWritesNothing) {
    write_file(target, "old content\r\n");
    fault::Plan plan;
    plan.ops = fault::bit(fault::kOpen);
    plan.fail_at = 1;
    fault::arm(plan);
    qv::File f;
    EXPECT_FALSE(qv::file_begin_replace(f, path_text().c_str()));
    fault::disarm();
    EXPECT_FALSE(qv::file_print(f, "new content"));
    EXPECT_EQ(qv::file_write(f, "x", 1), 0u);
    EXPECT_FALSE(qv::file_commit_replace(f));
    EXPECT_EQ(read_file(target), "old content\r\n");
    EXPECT_EQ(names(), std::vector<std::string>{"settings.cfg"});
}

// Failures the system itself reports, without a plan.
TEST_F(FileReplace, RealFailuresAreReported) {
    // The directory does not exist: the temporary file cannot be created.
    EXPECT_FALSE(rewrite(client_style(dir / "missing") + "settings.cfg"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
    // The target is a directory: the move fails and the temporary file goes.
    fs::create_directories(target);
    EXPECT_FALSE(rewrite(path_text()));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(names(), std::vector<std::string>{"settings.cfg"});
}

// A path that would have to be cut names another file: refused before
// anything is created.
TEST_F(FileReplace, OverlongPathIsRefused) {
    const std::string base = client_style(dir);
    for (size_t length : {size_t{256}, size_t{300}}) {
        SCOPED_TRACE(length);
        ASSERT_LT(base.size() + 4, length);
        const std::string path = base + std::string(length - base.size(), 'n');
        qv::File f;
        EXPECT_FALSE(qv::file_begin_replace(f, path.c_str()));
        EXPECT_TRUE(names().empty());
    }
    // The longest path that the file object holds (its temporary name is
    // four characters longer).
    const std::string longest = base + std::string(255 - base.size(), 'n');
    EXPECT_TRUE(rewrite(longest));
    EXPECT_EQ(names().size(), 1u);
}

}  // namespace
}  // namespace qvtest
