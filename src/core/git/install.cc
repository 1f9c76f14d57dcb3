/*
 * Turns an InstallPlan into an executable at install_dir/bin/git. install_git returns at once when
 * that file exists; otherwise it runs download, verify and unpack, in that order, on one archive
 * in a temporary directory and stops at the first error. verify has to come before unpack, because
 * it alone ties the bytes to a pinned digest. curl, wget, tar and bash do the outside work through
 * run_helper, while hashing runs on the blocking pool.
 */
#include "core/git/install.h"

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log/log.h"
#include "base/process/process.h"
#include "base/rt/blocking.h"
#include "base/util/sha256.h"

namespace zelvor::core::git {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using base::process::Command;
using base::process::Stdio;

constexpr std::string_view kInstallLog = "zelvor_code_core::git::install";
// Used only in the archive name, so changing the version also calls for new digests in the table
// below.
constexpr std::string_view kGitVersion = "2.39.3";
// A slow mirror gets time; a stalled one does not hang the caller for ever.
constexpr std::chrono::minutes kDownloadTimeout{10};
constexpr std::chrono::minutes kUnpackTimeout{5};

// Official macOS builds whose SHA-256 digest has been checked against the published archive. An
// entry goes here only with a digest verified by hand; a build missing from this table is never
// downloaded.
struct PinnedBuild {
    std::string_view arch;  // "arm64" or "x86_64"
    std::string_view sha256_hex;
};
// The size is part of the type, so a new entry means raising the count too. While it is 0,
// pinned_archive_for_host gives nullopt on macOS as well.
constexpr std::array<PinnedBuild, 0> kPinnedMacBuilds{};

// Fixed at compile time by the build target, not read from the running processor. The text must
// equal PinnedBuild::arch exactly for an entry to be found.
std::string host_arch() {
#if defined(__aarch64__) || defined(__arm64__)
    return "arm64";
#else
    return "x86_64";
#endif
}

// Starts a helper program (curl, wget, tar, bash) and waits for it within `timeout`. An error only
// when it cannot start (the system's text); a time-out counts as a failed exit.
rt::Task<Result<bool>> run_helper(Command command, std::chrono::milliseconds timeout) {
    auto executor = co_await boost::asio::this_coro::executor;
    // Without input a helper cannot wait at a prompt, and with its output discarded no pipe can
    // fill up and block it.
    command.stdin_mode(Stdio::null).stdout_mode(Stdio::null).stderr_mode(Stdio::null);
    Result<base::process::Child> child = command.spawn(executor);
    if (!child) co_return std::move(child).error();
    Result<base::process::ExitStatus> status = co_await child->wait_with_timeout(timeout);
    // A failed wait also gives false, so an error means "could not start" and false means "did not
    // succeed".
    co_return status && status->success();
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// A directory only this process can enter, for the download.
Result<fs::path> private_temp_dir() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    // mkdtemp needs the six trailing X characters and overwrites them in place, so this is a
    // writable string that holds the real directory name afterwards.
    std::string pattern = (base / "zelvor-git-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return Error::from_errno(errno);
    return fs::path(pattern);
}

// Deletes the tree when it goes out of scope, which covers each early co_return in install_git
// after the directory is made. Copying is barred because two owners would delete the same path.
class RemoveTree {
public:
    explicit RemoveTree(fs::path path) : path_(std::move(path)) {}
    ~RemoveTree() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    RemoveTree(const RemoveTree&) = delete;
    RemoveTree& operator=(const RemoveTree&) = delete;

private:
    fs::path path_;
};

Result<std::string> file_sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error(fmt::format("cannot open {}", path.string()));
    base::util::Sha256 hasher;
    std::vector<char> buffer(1 << 16);
    while (in) {
        // The last read usually comes up short and sets the fail state, yet its bytes still count:
        // a file of 70000 bytes gives 65536, then 4464, and the loop ends. An empty file gives the
        // digest of no bytes.
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0) hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (in.bad()) return Error(fmt::format("cannot read {}", path.string()));
    return hasher.finish_hex();
}

// Compares hexadecimal digits without regard to case, so AB12 equals ab12. The size check also
// keeps b[i] in range.
bool same_digest(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Tries curl, then wget, each for up to kDownloadTimeout. The reference parameters point into
// install_git's frame, so this task has to be awaited there, not detached.
rt::Task<Result<void>> download(const GitArchive& archive, const fs::path& local) {
    Command curl("curl");
    // Without --fail, curl would save an HTTP error page as the archive and still exit with 0.
    curl.args({"-L", "--fail", "--retry", "3", "--retry-delay", "2", "-o", local.string(), archive.url});
    Result<bool> fetched = co_await run_helper(std::move(curl), kDownloadTimeout);
    if (!fetched) co_return std::move(fetched).error();
    if (*fetched && path_exists(local)) co_return base::ok();

    Command wget("wget");
    wget.args({"-O", local.string(), archive.url});
    fetched = co_await run_helper(std::move(wget), kDownloadTimeout);
    if (!fetched) co_return std::move(fetched).error();
    if (*fetched && path_exists(local)) co_return base::ok();
    co_return Error(fmt::format("Failed to download git from {}.\nPlease check your internet connection and try "
                                "again.\nOr download manually from {}",
                                archive.url, kGitDownloadSite));
}

rt::Task<Result<void>> verify(const GitArchive& archive, const fs::path& local) {
    fs::path path = local;
    // Hashing a large file would hold up the executor's thread, so it runs elsewhere, with its own
    // copy of the path.
    auto hashing = rt::spawn_blocking([path] { return file_sha256(path); });
    Result<std::string> digest = co_await std::move(hashing);
    if (digest && same_digest(*digest, archive.sha256_hex)) co_return base::ok();
    std::error_code ec;
    fs::remove(local, ec);
    co_return Error(fmt::format("Failed to verify the downloaded git archive {}: its SHA-256 digest {} does not "
                                "match the pinned digest; nothing was installed",
                                archive.name, digest ? *digest : digest.error().message()));
}

// Unpacks into the bin directory, then, for archives laid out as usr/bin/..., into the install
// directory with the programs moved over.
rt::Task<Result<void>> unpack(const fs::path& local, const fs::path& install_dir, const fs::path& bin_dir,
                              const fs::path& executable) {
    Command tar("tar");
    tar.args({"-xzf", local.string(), "-C", bin_dir.string()});
    Result<bool> unpacked = co_await run_helper(std::move(tar), kUnpackTimeout);
    if (!unpacked) co_return std::move(unpacked).error();
    if (!*unpacked) {
        // The paths travel as positional arguments, never inside the script's text.
        Command bash("bash");
        bash.args({"-c", "cd \"$1\" && tar -xzf \"$2\"", "bash", bin_dir.string(), local.string()});
        unpacked = co_await run_helper(std::move(bash), kUnpackTimeout);
        if (!unpacked) co_return std::move(unpacked).error();
        if (!*unpacked) co_return Error("Failed to extract git tarball");
    }
    // tar succeeds for either layout, so the presence of the executable decides: an archive with
    // git at its top has just put it at bin_dir/git.
    if (path_exists(executable)) co_return base::ok();

    // Run from install_dir, an entry usr/bin/git lands in install_dir/usr/bin and is then renamed
    // to install_dir/bin/git. An entry bin/git falls into place without a move.
    Command tar_usr("tar");
    tar_usr.args({"-xzf", local.string()}).current_dir(install_dir);
    unpacked = co_await run_helper(std::move(tar_usr), kUnpackTimeout);
    if (!unpacked) co_return std::move(unpacked).error();
    const fs::path usr_bin = install_dir / "usr" / "bin";
    std::error_code ec;
    if (*unpacked && fs::is_directory(usr_bin, ec)) {
        fs::directory_iterator it(usr_bin, ec);
        if (ec) co_return Error::from_error_code(ec);
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code move_ec;
            fs::rename(it->path(), bin_dir / it->path().filename(), move_ec);  // a failed move is skipped
        }
    }
    // Success here does not prove that git was in the archive; install_git looks for the
    // executable afterwards.
    co_return base::ok();
}

}  // namespace

fs::path default_install_dir() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset; joined as it is, it would give the relative path .local/git.
    const fs::path base = home != nullptr && *home != '\0' ? fs::path(home) : fs::path("/usr/local");
    return base / ".local" / "git";
}

std::optional<GitArchive> pinned_archive_for_host() {
#if defined(__APPLE__)
    const std::string arch = host_arch();
    for (const PinnedBuild& build : kPinnedMacBuilds) {
        if (build.arch != arch) continue;
        GitArchive archive;
        // For arm64 this gives git-2.39.3-arm64-bin.tar.gz. The site constant ends in a slash, so
        // the URL is a plain concatenation.
        archive.name = fmt::format("git-{}-{}-bin.tar.gz", kGitVersion, arch);
        archive.url = fmt::format("{}{}", kGitDownloadSite, archive.name);
        archive.sha256_hex = std::string(build.sha256_hex);
        return archive;
    }
#else
    (void)host_arch;
    (void)kGitVersion;
#endif
    return std::nullopt;
}

InstallPlan default_install_plan() { return InstallPlan{default_install_dir(), pinned_archive_for_host()}; }

rt::Task<Result<fs::path>> install_git(InstallPlan plan) {
    const fs::path executable = installed_git_path(plan);
    // Comes before the archive check, so an existing git is accepted even without a pinned build.
    // Neither its version nor its digest is looked at.
    if (path_exists(executable)) co_return executable;
    if (!plan.archive) {
        co_return Error(fmt::format("git is not installed, and no verified git build is available to install on "
                                    "this system. Please install git (see {})",
                                    kGitDownloadPage));
    }
    const GitArchive& archive = *plan.archive;
    const fs::path bin_dir = executable.parent_path();
    std::error_code ec;
    fs::create_directories(bin_dir, ec);
    if (ec) co_return Error::from_error_code(ec);

    Result<fs::path> temp = private_temp_dir();
    if (!temp) co_return std::move(temp).error();
    RemoveTree cleanup(*temp);
    const fs::path local = *temp / archive.name;

    base::log::info(kInstallLog, "Downloading git from {}", archive.url);
    if (Result<void> step = co_await download(archive, local); !step) co_return std::move(step).error();
    if (Result<void> step = co_await verify(archive, local); !step) co_return std::move(step).error();
    if (Result<void> step = co_await unpack(local, plan.install_dir, bin_dir, executable); !step) co_return std::move(step).error();
    if (path_exists(executable)) co_return executable;
    co_return Error(fmt::format("Failed to install git. Please download from {}", kGitDownloadPage));
}

}  // namespace zelvor::core::git
