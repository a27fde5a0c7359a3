// Boost.Beast's and Asio's TLS compiled parts, built once here instead of in
// every unit that includes them: the whole build defines
// BOOST_BEAST_SEPARATE_COMPILATION and BOOST_ASIO_SEPARATE_COMPILATION.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
