#pragma once
// Ending a loopback connection whose request was refused before its body was read.

#include <boost/asio/awaitable.hpp>

namespace tallowby::core {

// Closing a socket over request bytes it never read resets the connection, and the reset can
// take the answer still on its way to the client with it. So the answer is ended with a FIN
// first, and what the client still sends is read and dropped until it closes, for a short while
// and a bounded amount; past either bound the connection is closed all the same (by the caller).
// `Stream` is Beast's tcp_stream, the one type it is built for (in the .cpp).
template <class Stream>
boost::asio::awaitable<void> drain_before_close(Stream& stream);

}  // namespace tallowby::core
