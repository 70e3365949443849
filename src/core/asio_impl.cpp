// Asio's non-template functions (the scheduler, reactor, socket and TLS internals), compiled
// once here: the program builds with BOOST_ASIO_SEPARATE_COMPILATION, so no other unit compiles
// its own inline copy of them or the templates they use.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
