// The Boost.Asio stream over our end of a child's pipe (platform::ChildPipe):
// a descriptor stream on POSIX systems, an overlapped handle stream on
// Windows. This header is the seam's only Boost.Asio part.
#pragma once
#include <boost/asio/io_context.hpp>

#include "platform/platform.h"

#if defined(_WIN32)
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace nimbra::platform {

#if defined(_WIN32)
using PipeStream = boost::asio::windows::stream_handle;
#else
using PipeStream = boost::asio::posix::stream_descriptor;
#endif

// Hands the handle to the stream, which closes it from then on.
inline void assignPipe(PipeStream& stream, OwnedHandle end) {
#if defined(_WIN32)
    stream.assign(reinterpret_cast<PipeStream::native_handle_type>(end.release()));
#else
    stream.assign(static_cast<PipeStream::native_handle_type>(end.release()));
#endif
}

}  // namespace nimbra::platform
