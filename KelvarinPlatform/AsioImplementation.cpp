// The compiled part of Boost.Asio (its reactor, scheduler, socket and timer internals), built once here
// rather than inline in every file that includes an Asio header: BOOST_ASIO_SEPARATE_COMPILATION is set for
// every target that links this library.
#include <boost/asio/impl/src.hpp>
