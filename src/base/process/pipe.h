// base/process — the parent's ends of a child's standard streams.
#pragma once
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/rt/task.h"

namespace zelvor::base::process {

class Child;
class Command;

// The readable end of a child's stdout or stderr.
//
// A read that is cancelled (for example raced against a timer and losing) kills the child's
// whole process group: giving up on a child's output means giving up on the child.
class PipeReader {
public:
    PipeReader(PipeReader&&) noexcept;
    PipeReader& operator=(PipeReader&&) noexcept;
    ~PipeReader();

    // Reads at least one byte into `buffer`, as many as are ready; 0 at the end of the stream.
    rt::Task<Result<std::size_t>> read_some(std::span<char> buffer);
    // The next chunk of at most `max_bytes` bytes; an empty string at the end of the stream.
    rt::Task<Result<std::string>> read_chunk(std::size_t max_bytes = 64 * 1024);

    struct Impl;

private:
    friend class Command;
    friend class LineReader;
    explicit PipeReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The writable end of a child's stdin. Dropping it (or close()) gives the child end of input.
class PipeWriter {
public:
    PipeWriter(PipeWriter&&) noexcept;
    PipeWriter& operator=(PipeWriter&&) noexcept;
    ~PipeWriter();

    // Writes all of `data`, waiting while the pipe is full. `data` must stay alive until the
    // write completes. A child that closed its stdin gives "Broken pipe (os error 32)". A
    // cancelled write kills the child's process group, as a cancelled read does.
    rt::Task<Result<void>> write_all(std::string_view data);
    void close();

    struct Impl;

private:
    friend class Command;
    explicit PipeWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelvor::base::process
