/*
 * Checks the SHA-256 wrapper against known digests, in one call, in pieces and across moves, and
 * checks hex output. The fork test looks at something else: whether libcrypto still works while
 * the process is exiting. Several tests pick rows of kCases by index, so the order of its first
 * three rows matters.
 */
#include "base/util/sha256.h"

#include <string>
#include <string_view>
#include <utility>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

namespace zelvor::base::util {
namespace {

// input owns its bytes because some rows are built at run time and may contain NUL; hex only views
// a literal.
struct DigestCase {
    std::string input;
    std::string_view hex;
};

// The third message is 56 bytes long, so the padding byte and the eight-byte length no longer fit
// in its first 64-byte block and a second one is needed.
const DigestCase kCases[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {std::string("\x00\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
};

// Run at the very end of the child's exit: libcrypto must still work there.
void exit_with_crypto_state() { ::_exit(OPENSSL_init_crypto(0, nullptr) == 1 ? 0 : 3); }

// The check runs in a child because it needs a real process exit. OPENSSL_init_crypto fails once
// libcrypto has been cleaned up, so the handler's exit status, 0 or 3, carries the answer to the
// parent.
TEST(Sha256, LibcryptoIsNotCleanedUpAtExitUnderThreadsStillUsingIt) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Registered first, so it runs after any exit handler the library's initialisation adds.
        std::atexit(&exit_with_crypto_state);
        (void)sha256_hex("abc");
        // exit runs the registered handlers and keeps the child from going on with the remaining
        // tests.
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status to read, so that case is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "libcrypto cleaned itself up at exit";
}

TEST(Sha256, OneShotMatchesKnownDigests) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.input.substr(0, 16));
        EXPECT_EQ(sha256_hex(c.input), c.hex);
        EXPECT_EQ(to_hex(Sha256::digest(c.input)), c.hex);
    }
}

TEST(Sha256, StreamingInAnySplitMatchesOneShot) {
    const std::string input = kCases[2].input + kCases[2].input;  // crosses a 64-byte block
    const std::string expected = sha256_hex(input);
    // The first and last cuts pass an empty piece to one of the two updates, which must not change
    // the digest.
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
        Sha256 h;
        h.update(std::string_view(input).substr(0, cut));
        h.update(std::string_view(input).substr(cut));
        EXPECT_EQ(h.finish_hex(), expected) << "cut at " << cut;
    }
    Sha256 bytewise;
    for (char c : input) bytewise.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&c), 1));
    EXPECT_EQ(bytewise.finish_hex(), expected);
}

TEST(Sha256, FinishStartsOverAndMovesKeepState) {
    Sha256 h;
    h.update("ab");
    Sha256 moved = std::move(h);
    moved.update("c");
    EXPECT_EQ(moved.finish_hex(), kCases[1].hex);
    EXPECT_EQ(moved.finish_hex(), kCases[0].hex);  // nothing written since the last finish
    moved.update("abc");
    Sha256 assigned;
    assigned.update("leftover");
    // The "leftover" already written to the target must vanish, leaving just the "abc" carried
    // over from moved.
    assigned = std::move(moved);
    EXPECT_EQ(assigned.finish_hex(), kCases[1].hex);
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(to_hex(bytes), "000fa0ff");
    EXPECT_EQ(to_hex({}), "");
}

}  // namespace
}  // namespace zelvor::base::util
