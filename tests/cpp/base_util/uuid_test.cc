/*
 * Exercises the UUID helpers from three sides: the text that new_uuid_v4 produces, the uniqueness
 * of ids across threads and a fork, and the inputs that Uuid::parse accepts. The first test ties
 * generator and parser together by parsing each new id and printing it back. The second collects
 * ids from a child process through a pipe and from five threads of the parent, then checks them
 * against one set. The third walks a table in which a row without a canonical text must be
 * refused.
 */
#include "base/util/uuid.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelvor::base::util {
namespace {

// Upper-case A to F fail here, so the generator test also fixes the letter case of its output.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(Uuid, NewV4HasTheVersionVariantAndTextForm) {
    std::set<std::string> seen;
    // Which values each hex digit position took: positions fed by random bits must vary.
    std::set<char> digits_at[36];
    for (int i = 0; i < 200; ++i) {
        const std::string text = new_uuid_v4();
        SCOPED_TRACE(text);
        // A wrong length ends the test here, because p below indexes digits_at, which has 36
        // slots.
        ASSERT_EQ(text.size(), 36u);
        for (std::size_t p = 0; p < text.size(); ++p) {
            if (p == 8 || p == 13 || p == 18 || p == 23) {
                EXPECT_EQ(text[p], '-');
            } else {
                EXPECT_TRUE(is_lower_hex(text[p]));
                digits_at[p].insert(text[p]);
            }
        }
        EXPECT_EQ(text[14], '4');
        // Position 19 opens the fourth group and starts with the variant bits 10, so the digit
        // runs from 8 (1000) to b (1011).
        EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos);
        auto parsed = Uuid::parse(text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->version(), 4);
        EXPECT_EQ(parsed->to_string(), text);
        EXPECT_TRUE(seen.insert(text).second) << "repeated id";
    }
    for (std::size_t p = 0; p < 36; ++p) {
        // Position 14 is skipped because it is fixed at 4. Position 19 stays in: it can take four
        // digits, and 200 draws that all agree have a chance of 1 in 4^199.
        if (p == 8 || p == 13 || p == 14 || p == 18 || p == 23) continue;
        EXPECT_GT(digits_at[p].size(), 1u) << "position " << p << " never changes";
    }
}

// Ids are drawn from random bytes handed out by each thread: no two threads, and no parent and its
// forked child (which starts with a copy of the parent's bytes), ever make the same id.
TEST(Uuid, ThreadsAndAForkedChildNeverMakeTheSameIds) {
    constexpr int kEach = 500;
    (void)new_uuid_v4();  // this thread now holds bytes that a forked child inherits
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string out;
        for (int i = 0; i < kEach; ++i) out += new_uuid_v4() + "\n";
        // write may take fewer bytes than offered, so the loop advances by what was taken. The
        // whole text is 500 * 37 = 18500 bytes.
        for (std::size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(pipe_fds[1], out.data() + done, out.size() - done);
            if (n <= 0) ::_exit(1);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::vector<std::vector<std::string>> made(4);
    std::vector<std::thread> threads;
    for (auto& ids : made) {
        threads.emplace_back([&ids] {
            for (int i = 0; i < kEach; ++i) ids.push_back(new_uuid_v4());
        });
    }
    for (auto& t : threads) t.join();
    // Growing made can move its vectors, so this waits until the threads holding references into
    // it are joined.
    made.emplace_back();
    for (int i = 0; i < kEach; ++i) made.back().push_back(new_uuid_v4());
    std::string text;
    char buf[4096];
    // read returns 0 once no write end is open, which is why the parent closed its own copy first.
    // Reading comes before waitpid because a child blocked on a full pipe could not exit.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    made.emplace_back();
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        made.back().push_back(text.substr(at, end - at));
    }
    ASSERT_EQ(made.back().size(), static_cast<std::size_t>(kEach));
    std::set<std::string> seen;
    // Four threads, this thread and the child give 6 * 500 = 3000 ids for one set.
    for (const auto& ids : made) {
        for (const auto& id : ids) EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
    }
}

TEST(Uuid, ParsesTheHyphenatedFormOnly) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> canonical;
    };
    const Case cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-426614174000"},
        {"123E4567-E89B-12D3-A456-426614174000", "123e4567-e89b-12d3-a456-426614174000"},
        {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
        {"", std::nullopt},
        {"123e4567e89b12d3a456426614174000", std::nullopt},
        {"123e4567-e89b-12d3-a456-42661417400", std::nullopt},
        {"123e4567-e89b-12d3-a456-4266141740000", std::nullopt},
        {"123e456-7e89b-12d3-a456-426614174000", std::nullopt},
        {"123e4567-e89b-12d3-a456-42661417400g", std::nullopt},
        {"{23e4567-e89b-12d3-a456-426614174000}", std::nullopt},
        {" 23e4567-e89b-12d3-a456-426614174000", std::nullopt},
        {"123e4567+e89b-12d3-a456-426614174000", std::nullopt},
        {"urn:uuid:123e4567-e89b-12d3-a456-426614174000", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = Uuid::parse(c.text);
        EXPECT_EQ(is_valid_uuid(c.text), c.canonical.has_value());
        ASSERT_EQ(got.has_value(), c.canonical.has_value());
        if (got) {
            EXPECT_EQ(got->to_string(), *c.canonical);
        } else {
            EXPECT_EQ(got.error().kind(), ErrorKind::invalid_input);
            // rfind with start 0 can match at the front alone, so this is a prefix test.
            EXPECT_EQ(got.error().message().rfind("invalid UUID \"", 0), 0u);
        }
    }
    EXPECT_EQ(Uuid::parse("123e4567-e89b-12d3-a456-426614174000")->version(), 1);
    EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace zelvor::base::util
