// Boost.Asio's compiled part (scheduler, reactor, socket operations, error
// categories), built once here instead of in every unit that includes Asio:
// the whole build defines BOOST_ASIO_SEPARATE_COMPILATION.
#include <boost/asio/impl/src.hpp>
