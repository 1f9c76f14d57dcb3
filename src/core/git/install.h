// core/git — installing a git build when none can run.
// Owns: the table of git builds whose SHA-256 digest is pinned here, the install directory, and the
//       installer (download, digest check, unpack).
// Not here: deciding when to install (GitLocator in git.h).
// Uses: base/process (curl, wget, tar), base/util (SHA-256).
//
// Only an archive whose digest is pinned in this source (or, in tests, in the plan) is ever unpacked
// and run: a digest fetched from the same place as the archive proves nothing. A host with no pinned
// build (Linux) downloads nothing and is told that git is not installed.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "base/error/result.h"
#include "base/rt/task.h"

namespace zelvor::core::git {

// Where official macOS builds are published, and the page shown in messages: the one for this system.
inline constexpr std::string_view kGitDownloadSite = "https://git-scm.com/download/mac/";
#if defined(__APPLE__)
inline constexpr std::string_view kGitDownloadPage = "https://git-scm.com/download/mac";
#else
inline constexpr std::string_view kGitDownloadPage = "https://git-scm.com/download/linux";
#endif

// One downloadable build and the digest it must have.
struct GitArchive {
    std::string name;        // file name, e.g. "git-2.39.3-arm64-bin.tar.gz"
    std::string url;         // where to download it
    std::string sha256_hex;  // 64 lower-case hexadecimal digits
};

struct InstallPlan {
    std::filesystem::path install_dir;    // the executable goes to install_dir/bin/git
    std::optional<GitArchive> archive;    // nullopt: no verified build for this host
};

// "$HOME/.local/git", or "/usr/local/git" without a home directory.
std::filesystem::path default_install_dir();
// The pinned build for this operating system and processor, if any.
std::optional<GitArchive> pinned_archive_for_host();
InstallPlan default_install_plan();

inline std::filesystem::path installed_git_path(const InstallPlan& plan) { return plan.install_dir / "bin" / "git"; }

// Makes install_dir/bin/git exist: at once when it already does, otherwise by downloading the
// plan's archive, checking its digest and unpacking it. Gives the executable's path. Without an
// archive in the plan nothing is downloaded and the error says git is not installed.
rt::Task<base::Result<std::filesystem::path>> install_git(InstallPlan plan);

}  // namespace zelvor::core::git
