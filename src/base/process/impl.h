// base/process — internal: the state behind the public handles, shared by the files that
// build them (command.cc) and use them (child.cc, pipe.cc).
#pragma once
#include <memory>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include "base/error/result.h"
#include "base/process/child.h"
#include "base/process/group.h"
#include "base/process/pipe.h"
#include "base/process/platform.h"

namespace zelvor::base::process {

struct PipeReader::Impl {
    boost::asio::posix::stream_descriptor descriptor;
    std::shared_ptr<ProcessGroup> group;  // killed when a read is cancelled
    bool at_end = false;
};

struct PipeWriter::Impl {
    boost::asio::posix::stream_descriptor descriptor;
    std::shared_ptr<ProcessGroup> group;
};

struct Child::Impl {
    rt::Executor executor;
    std::shared_ptr<ProcessGroup> group;
    platform::ExitWatch exit_watch;
    std::optional<PipeWriter> stdin_pipe;
    std::optional<PipeReader> stdout_pipe;
    std::optional<PipeReader> stderr_pipe;
    bool group_released = false;  // see Child::release_group()
};

// An Asio error as the system's Error ("... (os error N)" for operating-system errors).
inline Error error_from(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
        return Error::from_errno(ec.value());
    }
    return Error(ec.message(), ErrorKind::io);
}

inline bool is_cancellation(const boost::system::error_code& ec) {
    return ec == boost::asio::error::operation_aborted;
}

}  // namespace zelvor::base::process
