// The compiled part of Boost.Asio's TLS streams, built once beside the TLS client that uses them (see
// KelvarinPlatform/AsioImplementation.cpp for the rest of Asio).
#include <boost/asio/ssl/impl/src.hpp>
